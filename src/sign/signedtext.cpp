/*
 * Writes and reads signature blocks of the signed text format, working on raw Windows-1251 bytes
 * with int byte positions. writeSignedBlock lays out the begin-signed line, body, CR LF and
 * extra-data lines in one buffer. It passes everything after the begin line to the caller's sign
 * function, then appends the end line and the base64 value between signature markers.
 * readSignatureBlocks reverses this: it collects every marker line, pairs begin and end lines per
 * identifier like brackets, then looks for extra-data markers just inside each end line and
 * signature markers just after it. The remaining functions format and parse the extra-data lines,
 * hex serials and signature byte order.
 */
#include "sign/signedtext.h"

#include "common/cp1251.h"

#include <QHash>
#include <QLocale>

#include <algorithm>
#include <climits>
#include <vector>

namespace qv::sign {

namespace {

// Every marker line written ends in CR LF; the reader also accepts a bare LF.
constexpr QByteArrayView kCrLf = "\r\n";
// Each marker line starts with these 21 hyphens and ends with kMarkerEnd, which is a space and the
// same 21 hyphens.
constexpr QByteArrayView kHyphens = "---------------------";
constexpr QByteArrayView kMarkerEnd = " ---------------------";

// What follows the 21 hyphens of each marker, up to the identifier.
constexpr QByteArrayView kBeginSignedTag = " {{ BEGIN SIGNED TEXT   : ";
// All six tags are 26 bytes long, so parseMarker can take a fixed-width slice after the hyphens
// and compare it with each tag.
constexpr QByteArrayView kBeginExtraTag = "     {{ BEGIN EXTRA DATA: ";
constexpr QByteArrayView kEndExtraTag = "     }} END EXTRA DATA  : ";
constexpr QByteArrayView kEndSignedTag = " }} END SIGNED TEXT     : ";
constexpr QByteArrayView kBeginSignatureTag = " {{ BEGIN SIGNATURE     : ";
constexpr QByteArrayView kEndSignatureTag = " }} END SIGNATURE       : ";

// For id "X" and kBeginSignedTag the line is 21 hyphens, the tag, "X", a space, 21 hyphens and CR
// LF; the identifier bytes go in unchanged.
QByteArray markerLine(QByteArrayView tag, const QByteArray& id) {
    QByteArray line;
    line.reserve(kHyphens.size() + tag.size() + id.size() + kMarkerEnd.size() + 2);
    line.append(kHyphens).append(tag).append(id).append(kMarkerEnd).append(kCrLf);
    return line;
}

// The six marker lines, in the order the writer emits them.
enum class MarkerKind { BeginSigned, BeginExtra, EndExtra, EndSigned, BeginSignature, EndSignature };

// A marker line found by readSignatureBlocks; every position is a byte offset into the document.
struct Marker {
    MarkerKind kind;
    int lineStart;
    int lineEnd; // after the line break (or the document's end)
    int idBegin;
    int idEnd;
    int key; // index of the case-folded identifier
};

// Recognises a marker line at `start`; the line's text runs to `textEnd` (before CR LF).
bool parseMarker(QByteArrayView doc, int start, int textEnd, Marker& m) {
    const QByteArrayView line = doc.sliced(start, textEnd - start);
    // The shared width of all six tags.
    constexpr qsizetype tagLen = 26;
    // A marker line is at least 21 + 26 + 22 = 69 bytes, which keeps the hyphen prefix and suffix
    // from overlapping; exactly 69 bytes means an empty identifier.
    if (line.size() < kHyphens.size() + tagLen + kMarkerEnd.size() || !line.startsWith(kHyphens) ||
        !line.endsWith(kMarkerEnd))
        return false;
    const QByteArrayView tag = line.sliced(kHyphens.size(), tagLen);
    static const std::pair<QByteArrayView, MarkerKind> tags[] = {
        {kBeginSignedTag, MarkerKind::BeginSigned},
        {kBeginExtraTag, MarkerKind::BeginExtra},
        {kEndExtraTag, MarkerKind::EndExtra},
        {kEndSignedTag, MarkerKind::EndSigned},
        {kBeginSignatureTag, MarkerKind::BeginSignature},
        {kEndSignatureTag, MarkerKind::EndSignature},
    };
    for (const auto& [text, kind] : tags) {
        if (tag == text) {
            m.kind = kind;
            // The identifier is whatever lies between the tag and the trailing hyphens, spaces
            // included.
            m.idBegin = start + int(kHyphens.size() + tagLen);
            m.idEnd = textEnd - int(kMarkerEnd.size());
            return true;
        }
    }
    return false;
}

// Length of the line break that ends just before `pos`, not reaching back before `floor`.
int breakBefore(QByteArrayView doc, int pos, int floor) {
    // Either CR LF or a lone LF counts. `floor` keeps the look-back inside the section, so the
    // break that ends a marker line is never taken. For example, with extra "ab", the writer's CR
    // LF before the end-extra line is found and extraData ends two bytes before that line.
    if (pos - 2 >= floor && doc[pos - 2] == '\r' && doc[pos - 1] == '\n') return 2;
    if (pos - 1 >= floor && doc[pos - 1] == '\n') return 1;
    return 0;
}

// True for an empty gap as well; only CR and LF bytes may separate an end-signed line from its
// begin-signature line.
bool onlyLineBreaks(QByteArrayView doc, int from, int to) {
    for (int i = from; i < to; ++i)
        if (doc[i] != '\r' && doc[i] != '\n') return false;
    return true;
}

// The standard base64 alphabet; each character's index is its digit value.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// Delegates to the const overload and casts the const away, so the index-to-field mapping is
// written only once.
TextRange& QRTSignatureInfo::range(int i) {
    return const_cast<TextRange&>(static_cast<const QRTSignatureInfo*>(this)->range(i));
}

// Indices 0 to 8 follow the format's order; 8 and every other index, negative ones too, give
// endSignatureLine.
const TextRange& QRTSignatureInfo::range(int i) const {
    switch (i) {
    case 0:
        return beginSignedLine;
    case 1:
        return signedText;
    case 2:
        return endSignedLine;
    case 3:
        return beginExtraLine;
    case 4:
        return extraData;
    case 5:
        return endExtraLine;
    case 6:
        return beginSignatureLine;
    case 7:
        return signatureValue;
    default:
        return endSignatureLine;
    }
}

QByteArray signerIdBytes(const QString& signerId) {
    return cp1251::encode(signerId);
}

// The end-extra, begin-signature and end-signature lines carry a leading CR LF, so the text before
// them ends its own line. The reader drops that break from extraData and signatureValue, and
// tolerates it between the end-signed and begin-signature lines.
SignatureMarkers::SignatureMarkers(const QByteArray& id)
    : beginSigned(markerLine(kBeginSignedTag, id)), beginExtra(markerLine(kBeginExtraTag, id)),
      endExtra(kCrLf.toByteArray() + markerLine(kEndExtraTag, id)), endSigned(markerLine(kEndSignedTag, id)),
      beginSignature(kCrLf.toByteArray() + markerLine(kBeginSignatureTag, id)),
      endSignature(kCrLf.toByteArray() + markerLine(kEndSignatureTag, id)) {}

// These are the same bytes writeSignedBlock hands to its sign function, so a signature can be
// checked against this text; the extra 2 reserved is the CR LF after the body.
QByteArray composeSignedText(const SignatureMarkers& markers, QByteArrayView body, QByteArrayView extra) {
    QByteArray text;
    text.reserve(body.size() + extra.size() + markers.beginExtra.size() + markers.endExtra.size() + 2);
    text.append(body).append(kCrLf).append(markers.beginExtra).append(extra).append(markers.endExtra);
    return text;
}

// Example: a 100-byte signature gives 136 base64 characters, written as 76 characters and CR LF,
// then the last 60 characters without a break.
QByteArray encodeSignatureValue(QByteArrayView signature) {
    const QByteArray plain = signature.toByteArray().toBase64();
    QByteArray out;
    out.reserve(plain.size() + plain.size() / 76 * 2 + 2);
    for (qsizetype i = 0; i < plain.size(); i += 76) {
        const qsizetype n = std::min<qsizetype>(76, plain.size() - i);
        out.append(plain.constData() + i, n);
        if (n == 76) out.append(kCrLf);
    }
    return out;
}

// Example: "QQ==" reads Q (16) twice; after 12 bits, (1040 >> 4) & 0xFF = 65 is emitted, then '='
// ends the loop. Leftover bits under eight are dropped, and line breaks are skipped because they
// are outside the table.
QByteArray decodeSignatureValue(QByteArrayView text) {
    // Built once: -1 for every byte outside the alphabet, otherwise the digit value.
    static const auto table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    QByteArray out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=') break;
        const int v = table[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        // High bits may shift out of acc; only bits below bits + 8 are read, and bits stays under
        // 8 after each emitted byte.
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(char((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The signed bytes are everything between the begin-signed line and the end-signed line. So sign
// must run after endExtra is appended and before endSigned is, and its input matches
// composeSignedText for the same body and extra.
QByteArray writeSignedBlock(const QString& signerId, QByteArrayView body, QByteArrayView extra,
                            const SignFunction& sign) {
    const SignatureMarkers markers(signerIdBytes(signerId));
    // One buffer for the whole block; the signed text is signed where it lies in it.
    QByteArray block;
    // 512 is room reserved for the encoded signature value; a longer value only makes the buffer
    // grow.
    block.reserve(markers.beginSigned.size() + body.size() + 2 + markers.beginExtra.size() + extra.size() +
                  markers.endExtra.size() + markers.endSigned.size() + markers.beginSignature.size() + 512 +
                  markers.endSignature.size());
    block.append(markers.beginSigned)
        .append(body)
        .append(kCrLf)
        .append(markers.beginExtra)
        .append(extra)
        .append(markers.endExtra);
    const qsizetype signedBegin = markers.beginSigned.size();
    // sign's result is base64-encoded here; if sign throws, the exception leaves this function and
    // no block is returned.
    const QByteArray value = encodeSignatureValue(sign(QByteArrayView(block).sliced(signedBegin)));
    block.append(markers.endSigned).append(markers.beginSignature).append(value).append(markers.endSignature);
    return block;
}

QList<QRTSignatureInfo> readSignatureBlocks(QByteArrayView doc) {
    QList<QRTSignatureInfo> result;
    // Positions are int, so a document of INT_MAX bytes or more gives an empty list.
    if (doc.size() >= INT_MAX) return result;
    const int size = int(doc.size());

    // All marker lines, in document order; identifiers folded to one key per spelling.
    std::vector<Marker> markers;
    QHash<QString, int> keys;
    std::vector<QString> keyNames;
    for (int start = 0; start < size;) {
        const qsizetype nl = doc.indexOf('\n', start);
        // lineEnd is after the LF, or the document's end for a last line without one; textEnd also
        // leaves out a CR before the LF.
        const int lineEnd = nl < 0 ? size : int(nl) + 1;
        int textEnd = nl < 0 ? size : int(nl);
        if (textEnd > start && doc[textEnd - 1] == '\r') --textEnd;
        Marker m{};
        // The '-' test skips most lines before parseMarker; start < size keeps doc[start] in
        // range.
        if (doc[start] == '-' && parseMarker(doc, start, textEnd, m)) {
            m.lineStart = start;
            m.lineEnd = lineEnd;
            // Identifiers that differ only in case share one key; keyNames keeps the first
            // spelling seen and is used here only for the number of keys.
            const QString id = cp1251::decode(doc.sliced(m.idBegin, m.idEnd - m.idBegin));
            const QString folded = id.toCaseFolded();
            auto it = keys.find(folded);
            if (it == keys.end()) {
                it = keys.insert(folded, int(keyNames.size()));
                keyNames.push_back(id);
            }
            m.key = it.value();
            markers.push_back(m);
        }
        start = lineEnd;
    }
    if (markers.empty()) return result;

    // Begin-extra-data markers of each identifier, by marker index, for the search from the end.
    std::vector<std::vector<int>> beginExtraByKey(keyNames.size());
    // Indices are pushed in ascending order, which the lower_bound search below relies on.
    for (int i = 0; i < int(markers.size()); ++i)
        if (markers[i].kind == MarkerKind::BeginExtra) beginExtraByKey[markers[i].key].push_back(i);

    // Pair begin and end lines of signed texts as nested brackets; an end line closes the innermost
    // open block of its identifier, and blocks opened inside it without an end are dropped.
    std::vector<int> open;
    // openCount makes an end line with no open block of its identifier a no-op, so the loop below
    // never pops an empty stack.
    std::vector<int> openCount(keyNames.size(), 0);
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < int(markers.size()); ++i) {
        const Marker& m = markers[i];
        if (m.kind == MarkerKind::BeginSigned) {
            open.push_back(i);
            ++openCount[m.key];
        } else if (m.kind == MarkerKind::EndSigned && openCount[m.key] > 0) {
            // Example: begin A, begin B, end A pops begin B (dropped, no pair) and pairs begin A
            // with end A; a later end B then finds no open B and is ignored.
            while (true) {
                const int b = open.back();
                open.pop_back();
                --openCount[markers[b].key];
                if (markers[b].key == m.key) {
                    pairs.emplace_back(b, i);
                    break;
                }
            }
        }
    }
    // Sorting by begin index puts outer blocks before the blocks nested inside them.
    std::sort(pairs.begin(), pairs.end());

    for (const auto& [bi, ei] : pairs) {
        const Marker& b = markers[bi];
        const Marker& e = markers[ei];
        QRTSignatureInfo info;
        // The spelling of this very block, not of the first block with an equal identifier.
        info.signerId = cp1251::decode(doc.sliced(b.idBegin, b.idEnd - b.idBegin));
        info.beginSignedLine = {b.lineStart, b.lineEnd};
        // signedText runs from after the begin line to the start of the end line, exactly the
        // bytes the writer signed.
        info.signedText = {b.lineEnd, e.lineStart};
        info.endSignedLine = {e.lineStart, e.lineEnd};

        // Without extra data, the three extra ranges are empty and sit at the start of the
        // end-signed line.
        const TextRange noExtra{e.lineStart, e.lineStart};
        info.beginExtraLine = info.extraData = info.endExtraLine = noExtra;
        // Extra data counts only when an end-extra marker of the same identifier is the marker
        // right before the end-signed line and its line ends where that line starts.
        if (ei - 1 > bi && markers[ei - 1].kind == MarkerKind::EndExtra && markers[ei - 1].key == b.key &&
            markers[ei - 1].lineEnd == e.lineStart) {
            const int ee = ei - 1;
            const auto& candidates = beginExtraByKey[b.key];
            // lower_bound finds the first begin-extra at or after ee; the one before it is the
            // latest before the end-extra, and it must lie inside this block, after bi.
            auto it = std::lower_bound(candidates.begin(), candidates.end(), ee);
            if (it != candidates.begin() && *(it - 1) > bi) {
                const Marker& bx = markers[*(it - 1)];
                const Marker& ex = markers[ee];
                info.beginExtraLine = {bx.lineStart, bx.lineEnd};
                // The CR LF the writer puts before the end-extra line is not part of extraData;
                // std::max keeps the range from inverting.
                const int extraEnd = ex.lineStart - breakBefore(doc, ex.lineStart, bx.lineEnd);
                info.extraData = {bx.lineEnd, std::max(bx.lineEnd, extraEnd)};
                info.endExtraLine = {ex.lineStart, ex.lineEnd};
                // A begin/end extra pair with nothing between them still fills the line ranges but
                // leaves hasExtraData false.
                info.hasExtraData = !info.extraData.empty();
            }
        }

        // Without a signature, the three signature ranges are empty at the end of the end-signed
        // line, and the block is still returned.
        const TextRange noSignature{e.lineEnd, e.lineEnd};
        info.beginSignatureLine = info.signatureValue = info.endSignatureLine = noSignature;
        // The signature markers must be the next two markers in the document, both of this
        // identifier, separated from the end line by line breaks only.
        if (ei + 2 < int(markers.size())) {
            const Marker& bs = markers[ei + 1];
            const Marker& es = markers[ei + 2];
            if (bs.kind == MarkerKind::BeginSignature && bs.key == b.key &&
                es.kind == MarkerKind::EndSignature && es.key == b.key &&
                onlyLineBreaks(doc, e.lineEnd, bs.lineStart)) {
                info.beginSignatureLine = {bs.lineStart, bs.lineEnd};
                // As with extraData, one break before the end-signature line is dropped; a base64
                // value whose last line was full keeps that line's own CR LF.
                const int valueEnd = es.lineStart - breakBefore(doc, es.lineStart, bs.lineEnd);
                info.signatureValue = {bs.lineEnd, std::max(bs.lineEnd, valueEnd)};
                info.endSignatureLine = {es.lineStart, es.lineEnd};
            }
        }
        result.append(info);
    }
    return result;
}

// Builds four lines separated by CR LF, with no trailing break, and encodes them to Windows-1251;
// the date and time follow the system locale.
QByteArray composeSignatureLines(const QDateTime& when, const QString& subject, const QString& issuer,
                                 QByteArrayView serial) {
    const QLocale locale = QLocale::system();
    // The long time format without the time zone, as the lines were always written.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // Removes every 't', the time-zone field in Qt's format; trimmed() then drops the spaces this
    // leaves at either end.
    timeFormat.remove(QLatin1Char('t'));
    const QString stamp = locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                          locale.toString(when.time(), timeFormat.trimmed());
    const QString lines = QStringLiteral("Signature Date: ") + stamp +
                          QStringLiteral("\r\nSignature Certificate: ") + subject +
                          QStringLiteral("\r\nCertificate Issuer: ") + issuer +
                          QStringLiteral("\r\nCertificate Serial Number: ") + hexWithColons(serial);
    return cp1251::encode(lines);
}

// Scans line by line. A line holding the serial label is not checked for the issuer label, and a
// later matching line overwrites an earlier one. A label may sit anywhere in its line, and the
// value is the rest of that line.
DeclaredCertificate readDeclaredCertificate(QByteArrayView extra) {
    static constexpr QByteArrayView serialLabel = "Certificate Serial Number: ";
    static constexpr QByteArrayView issuerLabel = "Certificate Issuer: ";
    DeclaredCertificate out;
    bool haveSerial = false;
    bool haveIssuer = false;
    for (qsizetype start = 0; start < extra.size();) {
        qsizetype nl = extra.indexOf('\n', start);
        const qsizetype next = nl < 0 ? extra.size() : nl + 1;
        qsizetype end = nl < 0 ? extra.size() : nl;
        if (end > start && extra[end - 1] == '\r') --end;
        const QByteArrayView line = extra.sliced(start, end - start);
        if (qsizetype at = line.indexOf(serialLabel); at >= 0) {
            // The serial text is read as Latin-1 and decoded by bytesFromHexWithColons, so a
            // malformed value gives zero bytes rather than a failure.
            out.serial = bytesFromHexWithColons(QString::fromLatin1(line.sliced(at + serialLabel.size())));
            haveSerial = true;
        } else if (qsizetype at2 = line.indexOf(issuerLabel); at2 >= 0) {
            out.issuer = cp1251::decode(line.sliced(at2 + issuerLabel.size()));
            haveIssuer = true;
        }
        start = next;
    }
    out.found = haveSerial && haveIssuer;
    return out;
}

// Reverses the byte order, so applying it twice restores the input and fromCryptoApiOrder reuses
// it; for example, 01 02 03 becomes 03 02 01.
QByteArray toCryptoApiOrder(QByteArrayView signature) {
    QByteArray out(signature.size(), Qt::Uninitialized);
    std::reverse_copy(signature.begin(), signature.end(), out.begin());
    return out;
}

// Empty input gives an empty string; each byte is split into its high and low nibble.
QString hexWithColons(QByteArrayView bytes) {
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i) out += QLatin1Char(':');
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += QLatin1Char(hex[b >> 4]);
        out += QLatin1Char(hex[b & 15]);
    }
    return out;
}

QByteArray bytesFromHexWithColons(QStringView text) {
    // Any shorter text, the empty one included, gives three zero bytes.
    if (text.size() < 3) return QByteArray(3, '\0');
    // Example: "7C:00:1A" has 8 characters, so (8 + 1) / 3 = 3 bytes: 0x7C, 0x00, 0x1A. The
    // separator at every third position is never checked.
    const qsizetype count = (text.size() + 1) / 3;
    QByteArray out(count, '\0');
    auto digit = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9') return u - '0';
        if (u >= 'A' && u <= 'F') return u - 'A' + 10;
        if (u >= 'a' && u <= 'f') return u - 'a' + 10;
        return -1;
    };
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype at = i * 3;
        const int hi = digit(text[at]);
        const int lo = at + 1 < text.size() ? digit(text[at + 1]) : -1;
        out[i] = hi < 0 || lo < 0 ? '\0' : char(hi * 16 + lo);
    }
    return out;
}

} // namespace qv::sign
