// The signed text format byte for byte, and the reader on good and broken documents.
#include "sign/signedtext.h"

#include <gtest/gtest.h>

#include <QLocale>

using namespace qv::sign;

namespace {

// Yields the bytes 0, 1, ..., n-1 in order, so a signature of known length has a predictable
// Base64 text: for n = 4 the bytes are 00 01 02 03, which encode as AAECAw==. The same call gives
// the expected result when a value is decoded again.
QByteArray fixedSignature(int n) {
    QByteArray s;
    for (int i = 0; i < n; ++i)
        s.append(char(i));
    return s;
}

// The signer callback ignores the text it is handed and always returns fixedSignature(sigLen), so
// blocks built here are well formed but carry no real signature; the reader tests check structure
// only.
QByteArray sample(const QString& id, const QByteArray& body, const QByteArray& extra, int sigLen = 64) {
    return writeSignedBlock(id, body, extra, [sigLen](QByteArrayView) { return fixedSignature(sigLen); });
}

// Copies the bytes a reader range covers, so a range can be compared with the marker or body it
// should hold.
QByteArray slice(const QByteArray& doc, TextRange r) {
    return doc.mid(r.begin, r.length());
}

} // namespace

// The callback records the exact bytes the writer passes for signing, so the test pins both the
// whole block and the part that gets signed.
TEST(SignedTextFormat, WritesTheBlockByteForByte) {
    QByteArray hashed;
    const QByteArray block = writeSignedBlock(kClientSignerId, "abc", "x", [&](QByteArrayView signedText) {
        hashed = signedText.toByteArray();
        return fixedSignature(64);
    });
    // 64 bytes make 22 groups of up to three bytes, that is 88 Base64 characters, which the writer
    // breaks after 76 into one line of 76 and one of 12. The empty line separates the end of the
    // signed text from the signature part.
    const QByteArray expected =
        "--------------------- {{ BEGIN SIGNED TEXT   : BKI Client ---------------------\r\n"
        "abc\r\n"
        "---------------------     {{ BEGIN EXTRA DATA: BKI Client ---------------------\r\n"
        "x\r\n"
        "---------------------     }} END EXTRA DATA  : BKI Client ---------------------\r\n"
        "--------------------- }} END SIGNED TEXT     : BKI Client ---------------------\r\n"
        "\r\n"
        "--------------------- {{ BEGIN SIGNATURE     : BKI Client ---------------------\r\n"
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n"
        "OTo7PD0+Pw==\r\n"
        "--------------------- }} END SIGNATURE       : BKI Client ---------------------\r\n";
    EXPECT_EQ(block, expected);
    // The signed bytes are the body with its added CR LF plus the whole extra-data section; the
    // begin and end signed-text lines are not part of them.
    EXPECT_EQ(
        hashed,
        QByteArray("abc\r\n"
                   "---------------------     {{ BEGIN EXTRA DATA: BKI Client ---------------------\r\n"
                   "x\r\n"
                   "---------------------     }} END EXTRA DATA  : BKI Client ---------------------\r\n"));
    // The colons of all six markers stand in one column.
    for (const QByteArray& line : block.split('\n'))
        if (line.startsWith("-----")) {
            // Index 45 is counted from the start of the line, so changing the label or the padding
            // of one marker breaks this check.
            EXPECT_EQ(line.indexOf(':'), 45) << line.constData();
        }
}

// Base64 turns every three bytes into four characters; the cases cover a short last line, exact
// multiples of 57 bytes (76 characters) and a value shorter than one line.
TEST(SignedTextFormat, WrapsBase64After76Characters) {
    struct Case {
        int bytes;
        QList<int> lineLengths; // lengths of the CRLF-separated pieces of the value
    };
    // For 128 bytes, 43 groups give 172 characters, split as 76 + 76 + 20. A single byte gives
    // four characters, two of them padding, with no line break, hence one piece.
    const Case cases[] = {
        {64, {76, 12}},      // the usual GOST 2012-256 signature
        {57, {76, 0}},       // exactly one full line: ends with a CR LF of its own
        {114, {76, 76, 0}},  // two full lines
        {128, {76, 76, 20}}, // a 512-bit signature
        {1, {4}},
    };
    for (const Case& c : cases) {
        const QByteArray value = encodeSignatureValue(fixedSignature(c.bytes));
        QList<int> lengths;
        for (const QByteArray& piece : value.split('\n'))
            lengths << int(piece.endsWith('\r') ? piece.size() - 1 : piece.size());
        EXPECT_EQ(lengths, c.lineLengths) << c.bytes;
        // Decoding has to undo the wrapping and give back the original bytes for every length.
        EXPECT_EQ(decodeSignatureValue(value), fixedSignature(c.bytes)) << c.bytes;
    }
}

// Spaces, CR, LF and the star are dropped before decoding, and the Q after the padding adds no
// byte, so the result is still the four bytes 00 01 02 03.
TEST(SignedTextFormat, DecodingSkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(decodeSignatureValue("AA EC\r\nAw*==Q"), fixedSignature(4));
    // Padding may be missing: seven characters carry 42 bits, enough for the five whole bytes 00
    // 01 02 03 04, and the two leftover bits are discarded.
    EXPECT_EQ(decodeSignatureValue("AAECAwQ"), fixedSignature(5));
    // Input made only of line breaks decodes to an empty array.
    EXPECT_EQ(decodeSignatureValue("\r\n\r\n"), QByteArray());
}

// The single block is checked range by range against the marker texts and against the signed text
// composed from the same body and extra data.
TEST(SignedTextReader, ReportsTheNineRangesOfOneBlock) {
    const QByteArray doc = sample(kClientSignerId, "abc", "x");
    const auto blocks = readSignatureBlocks(doc);
    ASSERT_EQ(blocks.size(), 1);
    const QRTSignatureInfo& b = blocks[0];
    EXPECT_EQ(b.signerId, kClientSignerId);
    EXPECT_TRUE(b.hasExtraData);
    const SignatureMarkers m("BKI Client");
    EXPECT_EQ(slice(doc, b.beginSignedLine), m.beginSigned);
    // composeSignedText gives the same bytes the writer handed to the signer, so this range is
    // exactly what was signed.
    EXPECT_EQ(slice(doc, b.signedText), composeSignedText(m, "abc", "x"));
    EXPECT_EQ(slice(doc, b.endSignedLine), m.endSigned);
    EXPECT_EQ(slice(doc, b.beginExtraLine), m.beginExtra);
    EXPECT_EQ(slice(doc, b.extraData), QByteArray("x"));
    // These last three marker constants start with two bytes that the reported line ranges leave
    // out, hence mid(2); the first three markers are compared whole.
    EXPECT_EQ(slice(doc, b.endExtraLine), m.endExtra.mid(2));
    EXPECT_EQ(slice(doc, b.beginSignatureLine), m.beginSignature.mid(2));
    EXPECT_EQ(decodeSignatureValue(slice(doc, b.signatureValue)), fixedSignature(64));
    EXPECT_EQ(slice(doc, b.endSignatureLine), m.endSignature.mid(2));
    // The end-signature range runs to the last byte of the document, taking in the closing line
    // break.
    EXPECT_EQ(b.endSignatureLine.end, doc.size());
}

// A client block whose body is a whole bureau block; the reader returns both, ordered by where
// their begin lines stand.
TEST(SignedTextReader, ReportsNestedBlocksOuterFirst) {
    const QByteArray inner = sample(kBureauSignerId, "record text\r\n", "Certificate Issuer: CN=B");
    const QByteArray doc = sample(kClientSignerId, inner, "Certificate Issuer: CN=C");
    const auto blocks = readSignatureBlocks(doc);
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0].signerId, kClientSignerId);
    EXPECT_EQ(blocks[1].signerId, kBureauSignerId);
    EXPECT_LT(blocks[0].beginSignedLine.begin, blocks[1].beginSignedLine.begin);
    // The inner block lies in the outer body unchanged, with an empty line after it.
    EXPECT_EQ(doc.mid(blocks[0].signedText.begin, inner.size()), inner);
    // The writer puts a CR LF after any body, as after abc in the first test, so the inner block
    // is followed by an empty line inside the outer text.
    EXPECT_EQ(doc.mid(blocks[0].signedText.begin + inner.size(), 2), QByteArray("\r\n"));
    EXPECT_EQ(slice(doc, blocks[1].extraData), QByteArray("Certificate Issuer: CN=B"));
    EXPECT_EQ(slice(doc, blocks[0].extraData), QByteArray("Certificate Issuer: CN=C"));
    // Nested blocks of one identifier pair up as brackets.
    const QByteArray same = sample(kClientSignerId, sample(kClientSignerId, "a", "inner"), "outer");
    const auto twice = readSignatureBlocks(same);
    ASSERT_EQ(twice.size(), 2);
    EXPECT_EQ(slice(same, twice[0].extraData), QByteArray("outer"));
    EXPECT_EQ(slice(same, twice[1].extraData), QByteArray("inner"));
    // The outer block ending at the document end shows that pairing held.
    EXPECT_EQ(twice[0].endSignatureLine.end, same.size());
}

// The document is written with the bureau identifier in lower case; the reader accepts it yet
// reports the identifier as written.
TEST(SignedTextReader, MatchesIdentifiersWithoutRegardToCase) {
    const QByteArray doc = sample(QStringLiteral("bki server"), "a", "b");
    const auto blocks = readSignatureBlocks(doc);
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks[0].signerId.compare(kBureauSignerId, Qt::CaseInsensitive), 0);
    EXPECT_EQ(blocks[0].signerId, QStringLiteral("bki server"));
}

TEST(SignedTextReader, AcceptsLineFeedOnlyDocuments) {
    QByteArray doc = sample(kClientSignerId, "abc", "x");
    // Turning every CR LF into LF shifts all offsets, yet the reader still finds the extra data
    // and the whole signature.
    doc.replace("\r\n", "\n");
    const auto blocks = readSignatureBlocks(doc);
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(slice(doc, blocks[0].extraData), QByteArray("x"));
    EXPECT_EQ(decodeSignatureValue(slice(doc, blocks[0].signatureValue)), fixedSignature(64));
}

// Each case damages the good block in one way; the test checks how many blocks survive, which
// optional parts are reported, and that every range stays inside the document.
TEST(SignedTextReader, BrokenDocuments) {
    const QByteArray good = sample(kClientSignerId, "abc", "x");
    const SignatureMarkers m("BKI Client");
    struct Case {
        const char* name;
        QByteArray doc;
        int blocks;
        bool hasExtra;
        bool hasSignature;
    };
    // Cuts just before the signature marker, keeping the signed text and the empty line after it.
    QByteArray noSignature = good.left(good.indexOf(m.beginSignature));
    QByteArray noExtra = good;
    // Only the begin-extra-data line goes; its end line stays in the body.
    noExtra.replace(m.beginExtra, "");
    QByteArray wrongEndId = good;
    // The end line now names another identifier, so the begin line has no partner.
    wrongEndId.replace(m.endSigned, SignatureMarkers("BKI Server").endSigned);
    QByteArray spaceAfterMarker = good;
    // One space before the CR LF of the begin line is enough to make it no longer a marker.
    spaceAfterMarker.replace("BKI Client ---------------------\r\nabc",
                             "BKI Client --------------------- \r\nabc");
    // Cutting 40 bytes from the end lands inside the end-signature line, so the block is still
    // found but its signature range is empty; dropping only the final CR LF leaves every part
    // readable.
    const Case cases[] = {
        {"plain text", "just text\r\nwithout markers\r\n", 0, false, false},
        {"empty", "", 0, false, false},
        {"only the begin line", m.beginSigned, 0, false, false},
        {"no end of signed text", good.left(good.indexOf(m.endSigned)), 0, false, false},
        {"end line of another identifier", wrongEndId, 0, false, false},
        {"damaged begin line", spaceAfterMarker, 0, false, false},
        {"no signature part", noSignature, 1, true, false},
        {"no begin-extra-data line", noExtra, 1, false, true},
        {"cut in the signature", good.left(good.size() - 40), 1, true, false},
        {"without the final line break", good.chopped(2), 1, true, true},
    };
    for (const Case& c : cases) {
        const auto blocks = readSignatureBlocks(c.doc);
        ASSERT_EQ(blocks.size(), c.blocks) << c.name;
        // A case with no block has nothing more to check.
        if (!c.blocks) continue;
        EXPECT_EQ(blocks[0].hasExtraData, c.hasExtra) << c.name;
        // An absent signature shows as an empty range, not as a separate flag.
        EXPECT_EQ(!blocks[0].signatureValue.empty(), c.hasSignature) << c.name;
        // Even for absent or cut parts each range must have begin <= end within the document, so
        // slicing any of the ranges stays in bounds.
        for (int i = 0; i < QRTSignatureInfo::kRangeCount; ++i) {
            const TextRange r = blocks[0].range(i);
            EXPECT_TRUE(r.begin >= 0 && r.begin <= r.end && r.end <= c.doc.size())
                << c.name << " range " << i;
        }
    }
}

// Every prefix, from the empty one to the whole document, is read; whatever blocks are found must
// have ordered ranges inside that prefix.
TEST(SignedTextReader, EveryPrefixOfADoublySignedDocumentIsSafe) {
    const QByteArray doc = sample(kClientSignerId, sample(kBureauSignerId, "body\r\n", "e1"), "e2");
    for (qsizetype n = 0; n <= doc.size(); ++n) {
        const QByteArray part = doc.left(n);
        for (const auto& b : readSignatureBlocks(part))
            for (int i = 0; i < QRTSignatureInfo::kRangeCount; ++i)
                ASSERT_TRUE(b.range(i).begin <= b.range(i).end && b.range(i).end <= part.size()) << n;
    }
}

TEST(SignedTextReader, DeepNestingAndManyStrayMarkersStayFast) {
    // Thousands of nested blocks of one identifier pair up properly.
    QByteArray doc = "core";
    // Odd i wraps with the client identifier and even i with the bureau's, so the last wrap, i =
    // 999, is a client block that covers the whole document.
    for (int i = 0; i < 1000; ++i)
        doc = sample(i % 2 ? kClientSignerId : kBureauSignerId, doc, "e");
    const auto blocks = readSignatureBlocks(doc);
    ASSERT_EQ(blocks.size(), 1000);
    // Outer blocks come first, so the front element is that last wrap.
    EXPECT_EQ(blocks.front().beginSignedLine.begin, 0);
    EXPECT_EQ(blocks.front().endSignatureLine.end, doc.size());
    // Unmatched begin lines followed by end lines of other identifiers are passed over.
    QByteArray stray;
    // Twenty thousand begin lines, each with its own identifier from 0 to 19999, then as many end
    // lines for an identifier none of them has, so no begin line finds a partner.
    for (int i = 0; i < 20000; ++i)
        stray += SignatureMarkers(QByteArray::number(i)).beginSigned;
    for (int i = 0; i < 20000; ++i)
        stray += SignatureMarkers("other").endSigned;
    EXPECT_TRUE(readSignatureBlocks(stray).isEmpty());
}

// composeSignatureLines joins four lines with CR LF and no trailing line break; the serial is
// written as colon-separated upper-case hex, the form hexWithColons gives.
TEST(SignatureLines, DeclaredCertificateIsReadFromAnyLine) {
    const QByteArray lines =
        composeSignatureLines(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)), QStringLiteral("CN=Иванов"),
                              QStringLiteral("CN=Демо УЦ, O=Демо"), QByteArray::fromHex("7C001A"));
    EXPECT_TRUE(lines.startsWith("Signature Date: "));
    EXPECT_FALSE(lines.endsWith("\r\n"));
    EXPECT_EQ(lines.count("\r\n"), 3);
    EXPECT_TRUE(lines.endsWith("\r\nCertificate Serial Number: 7C:00:1A"));
    // readDeclaredCertificate finds the issuer and serial lines among the others and turns the
    // serial text back into bytes.
    const DeclaredCertificate d = readDeclaredCertificate(lines);
    EXPECT_TRUE(d.found);
    EXPECT_EQ(d.serial, QByteArray::fromHex("7C001A"));
    EXPECT_EQ(d.issuer, QStringLiteral("CN=Демо УЦ, O=Демо"));
    // found needs both lines: a serial line alone or an issuer line alone does not count.
    EXPECT_FALSE(readDeclaredCertificate("Certificate Serial Number: 01:02").found);
    EXPECT_FALSE(readDeclaredCertificate("Certificate Issuer: CN=X").found);
}

// hexWithColons writes each byte as two upper-case digits joined by colons, and an empty array as
// an empty string.
TEST(HexWithColons, BothDirections) {
    EXPECT_EQ(hexWithColons(QByteArray::fromHex("7c001a")), QStringLiteral("7C:00:1A"));
    EXPECT_EQ(hexWithColons(QByteArray()), QString());
    struct Case {
        const char16_t* text;
        const char* hex;
    };
    // The cases fix what the parser gives on loose input: case of the digits is ignored, a piece
    // that is not hex such as ZZ becomes a zero byte, and a trailing lone digit as in AB:CD:E is
    // dropped.
    const Case cases[] = {
        {u"7C:00:1A", "7c001a"}, {u"7c:00:1a", "7c001a"}, {u"", "000000"}, {u"AB", "000000"},
        {u"AB:", "ab"},          {u"ZZ:01", "0001"},      {u"0:12", "00"}, {u"AB:CD:E", "abcd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytesFromHexWithColons(QString::fromUtf16(c.text)).toHex(), QByteArray(c.hex))
            << QString::fromUtf16(c.text).toStdString();
}

// toCryptoApiOrder reverses the bytes, so 01 02 03 becomes 03 02 01, and fromCryptoApiOrder
// applied afterwards gives back the input.
TEST(CryptoApiOrder, ReversesAndIsItsOwnInverse) {
    EXPECT_EQ(toCryptoApiOrder("\x01\x02\x03"), QByteArray("\x03\x02\x01"));
    EXPECT_EQ(fromCryptoApiOrder(toCryptoApiOrder(fixedSignature(64))), fixedSignature(64));
}
