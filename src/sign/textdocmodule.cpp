/*
 * Holds one text document and, on Analyse, has the signer component find the client's and the
 * bureau's signature blocks, reads the certificate each block declares in its extra data, opens it
 * in both signers and verifies it, keeping one status per side. When a view is given, a colorer
 * attached to it first colours the blocks and then the field lines. The colorer keeps every range
 * in byte positions and converts each to a view position by subtracting the CR LF pairs before it.
 * Field colouring runs the event loop, so a LoadDocument or FreeDocument made meanwhile
 * re-attaches the colorer and ends that colouring.
 */
#include "sign/textdocmodule.h"

#include "common/cp1251.h"
#include "common/errorkit.h"
#include "sign/cryptoapisigner.h"
#include "sign/signermodule.h"

#include <QCoreApplication>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace qv {

using namespace sign;

// The code page has one byte per character, so the view text keeps the byte order that the
// colorer's positions rely on.
void setViewText(QTextDocument* view, const QByteArray& document) {
    view->setPlainText(cp1251::decode(document));
}

void TQrTColorer::Attach(QTextDocument* view, const QByteArray* text) {
    m_view = view;
    m_text = text ? *text : QByteArray();
    m_crlfEnds.clear();
    // Stores the LF's position of each pair; for "a\r\nb" the CR is at 1, so 2 is stored.
    for (qsizetype at = m_text.indexOf("\r\n"); at >= 0; at = m_text.indexOf("\r\n", at + 2))
        m_crlfEnds.append(int(at + 1));
    m_ranges.clear();
    m_stop = false;
    // The counter lets ColourFieldLines see that a new Attach happened while it was running.
    ++m_attached;
}

int TQrTColorer::viewPosition(int bytePosition) const {
    // A single-byte code page: one character per byte, apart from the CR LF pairs.
    const auto before = std::lower_bound(m_crlfEnds.begin(), m_crlfEnds.end(), bytePosition);
    // Counts the stored LF positions below the byte position; in "a\r\nb" byte 3 ('b') has one LF
    // (2) before it, so it maps to view position 2, as in the view's "a", break, "b".
    return bytePosition - int(before - m_crlfEnds.begin());
}

void TQrTColorer::colour(int begin, int end, const QColor& c) {
    // Empty or reversed ranges are neither recorded nor applied.
    if (end <= begin) return;
    // The range is recorded even without a view, so the ranges can be collected on their own.
    m_ranges.append({begin, end, c});
    if (!m_view) return;
    // characterCount counts the closing paragraph separator too, so `last` is the position just
    // after the final character; ends are clamped to it.
    const int last = m_view->characterCount() - 1;
    const int from = viewPosition(begin);
    if (from >= last) return;
    QTextCursor cursor(m_view);
    cursor.setPosition(from);
    cursor.setPosition(std::min(viewPosition(end), last), QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setForeground(c);
    cursor.mergeCharFormat(format);
}

void TQrTColorer::ColourBlock(const QRTSignatureInfo& info) {
    try {
        // The signed text first: the marker lines inside it keep their own colours afterwards.
        colour(info.signedText.begin, info.signedText.end, kSignedText);
        // Each marker line is coloured after the signed text, so it overrides the black of the
        // stretch it lies in.
        colour(info.beginSignedLine.begin, info.beginSignedLine.end, kBeginMarker);
        colour(info.beginExtraLine.begin, info.beginExtraLine.end, kBeginMarker);
        colour(info.beginSignatureLine.begin, info.beginSignatureLine.end, kBeginMarker);
        colour(info.endSignedLine.begin, info.endSignedLine.end, kEndMarker);
        colour(info.endExtraLine.begin, info.endExtraLine.end, kEndMarker);
        colour(info.endSignatureLine.begin, info.endSignatureLine.end, kEndMarker);
        colour(info.extraData.begin, info.extraData.end, kExtraData);
        colour(info.signatureValue.begin, info.signatureValue.end, kSignature);
    } catch (...) {
        // Colours only help the eye; the text reads the same without them.
    }
}

bool TQrTColorer::ColourFieldLines() {
    // Our own reference: an Attach from inside the event loop below replaces m_text.
    const QByteArray owned = m_text;
    const QByteArrayView text(owned);
    const quint64 attached = m_attached;
    static constexpr QByteArrayView valueStart = ": [";
    int lines = 0;
    bool finished = true;
    // Only lines ended by CR LF are handled; `start` moves past each pair.
    for (qsizetype start = 0; start < text.size();) {
        const qsizetype crlf = text.indexOf("\r\n", start);
        if (crlf < 0) break; // a last line without CR LF is left as it is
        const QByteArrayView line = text.sliced(start, crlf - start);
        const int base = int(start);
        // Leading dots form the indent and get their own colour.
        qsizetype dots = 0;
        while (dots < line.size() && line[dots] == '.')
            ++dots;
        colour(base, base + int(dots), kIndent);
        // The first ": [" of the line counts; in "..Name: [abc]" it is at 6, so the '[' is at 8.
        if (const qsizetype open = line.indexOf(valueStart); open >= 0) {
            const qsizetype bracket = open + 2;
            colour(base + int(bracket), base + int(bracket) + 1, kBracket);
            // The value is coloured only when the line ends in ']'; for "..Name: [abc]" the value
            // is bytes 9 to 11 and the ']' is at 12. Otherwise only the '[' is coloured.
            if (line.size() > bracket + 1 && line.back() == ']') {
                const QByteArrayView value = line.sliced(bracket + 1, line.size() - bracket - 2);
                // A value made only of '-' is shown as empty. "[]" gives an empty range, which
                // colour ignores.
                const bool empty = std::all_of(value.begin(), value.end(), [](char c) { return c == '-'; });
                colour(base + int(bracket) + 1, base + int(line.size()) - 1, empty ? kEmptyValue : kValue);
                colour(base + int(line.size()) - 1, base + int(line.size()), kBracket);
            }
        }
        start = crlf + 2;
        // The event loop runs once every 100 lines, and only when an application object exists.
        if (++lines % 100 == 0 && QCoreApplication::instance()) QCoreApplication::processEvents();
        // Another document took the colorer meanwhile: the view is no longer ours to colour.
        if (m_attached != attached) return false;
        if (m_stop) {
            // The request is used up here, so the next colouring runs in full.
            m_stop = false;
            finished = false;
            break;
        }
    }
    return finished;
}

// Both signers are held by reference and must outlive the module.
TTextDocModule::TTextDocModule(TCryptoApiSigner& cryptoSigner, TSignerModule& signer)
    : m_crypto(cryptoSigner), m_signer(signer) {}

bool TTextDocModule::LoadDocument(const QByteArray& text) {
    m_colorer.Attach(nullptr, nullptr); // a colouring still running belongs to the document replaced
    // The document is only stored here; it is analysed when Analyse is called.
    m_document = text;
    m_hasDocument = true;
    return true;
}

bool TTextDocModule::FreeDocument() {
    m_colorer.Attach(nullptr, nullptr);
    m_document.clear();
    m_hasDocument = false;
    return true;
}

void TTextDocModule::analyseClient(QTextDocument* view) {
    // The status moves from NotFound to NotVerified once a block is found, and to Valid or Invalid
    // only after every later step succeeds; each early return keeps the status reached.
    m_clientStatus = NotFound;
    QRTSignatureInfo info;
    if (!m_signer.FindClientSignature(info)) return;
    if (view) m_colorer.ColourBlock(info);
    m_clientStatus = NotVerified;
    if (!info.hasExtraData) return;
    // The block's byte range is sliced from m_document, the same bytes the signer loaded in
    // Analyse.
    const DeclaredCertificate declared = readDeclaredCertificate(
        QByteArrayView(m_document).sliced(info.extraData.begin, info.extraData.length()));
    if (!declared.found) return;
    // The declared serial and issuer are kept before any opening, so the certificate dialog can
    // still be asked for when opening fails.
    m_clientSerial = declared.serial;
    m_clientIssuer = declared.issuer;
    if (!m_crypto.OpenClientCertificate(declared.serial, declared.issuer)) return;
    if (!m_signer.OpenClientCertificate(declared.serial, declared.issuer)) return;
    const auto outcome = m_crypto.VerifyClient(info);
    if (!outcome.done) return;
    m_clientStatus = outcome.valid ? Valid : Invalid;
}

void TTextDocModule::analyseBureau(QTextDocument* view) {
    m_bureauStatus = CheckDisabled;
    if (BureauCheckDisabled) return;
    m_bureauStatus = NotFound;
    QRTSignatureInfo info;
    if (!m_signer.FindBureauSignature(info)) return;
    if (view) m_colorer.ColourBlock(info);
    m_bureauStatus = NotVerified;
    if (!info.hasExtraData) return;
    const DeclaredCertificate declared = readDeclaredCertificate(
        QByteArrayView(m_document).sliced(info.extraData.begin, info.extraData.length()));
    if (!declared.found) return;
    m_bureauSerial = declared.serial;
    m_bureauIssuer = declared.issuer;
    if (!m_crypto.OpenBureauCertificate(declared.serial, declared.issuer)) return;
    // Unlike the client's step, the signer gets the issuer as the crypto signer reports it after
    // opening, not the declared text.
    if (!m_signer.OpenBureauCertificate(declared.serial, m_crypto.BureauIssuer())) return;
    const auto outcome = m_crypto.VerifyBureau(info);
    if (!outcome.done) return;
    m_bureauStatus = outcome.valid ? Valid : Invalid;
}

bool TTextDocModule::Analyse(QTextDocument* view) {
    return quietly(false, [&] {
        m_bureauStatus = NotFound;
        m_clientStatus = NotFound;
        m_clientIssuer.clear();
        m_bureauIssuer.clear();
        m_clientSerial.clear();
        m_bureauSerial.clear();
        // Without a document both statuses stay NotFound and the analysis counts as done.
        if (!m_hasDocument) return true;
        m_colorer.Attach(view, &m_document);

        // The guards put back each signer's previous quiet setting on every way out, a throw
        // included.
        struct Restore {
            QuietErrors& module;
            bool quiet;
            ~Restore() { module.setQuietErrors(quiet); }
        } restoreCrypto{m_crypto, m_crypto.quietErrors()}, restoreSigner{m_signer, m_signer.quietErrors()};
        m_crypto.setQuietErrors(true);
        m_signer.setQuietErrors(true);

        if (!m_crypto.LoadDocument(m_document))
            throw EQrtError(QStringLiteral("Не удалось проанализировать Текстовый документ"));
        // The signer's buffer is cleared before the new document is loaded into it.
        if (!m_signer.ClearDocument())
            throw EQrtError(QStringLiteral("Не удалось освободить буфер для анализа Текстового документа"));
        if (!m_signer.LoadDocument(m_document))
            throw EQrtError(QStringLiteral("Не удалось проанализировать Текстовый документ"));

        // A failure inside a step ends that step only; its status keeps the value reached.
        bestEffort([&] { analyseClient(view); });
        bestEffort([&] { analyseBureau(view); });
        // The field lines are coloured after both blocks, and their marker lines lie inside the
        // blocks. The early end it may report is ignored.
        if (view && m_document.size() < kFieldColouringLimit) m_colorer.ColourFieldLines();
        return true;
    });
}

void TTextDocModule::ShowBureauCertificate() {
    // A certificate that cannot be found or shown leaves nothing to show.
    bestEffort([&] {
        // Uses the serial and issuer found by the last Analyse; they are empty when no certificate
        // was declared.
        m_signer.ShowCertificateDialog(m_signer.bureauStoreLocal(), m_signer.bureauStoreName(),
                                       m_bureauSerial, m_bureauIssuer);
    });
}

void TTextDocModule::ShowClientCertificate() {
    // As the bureau's certificate.
    bestEffort([&] {
        m_signer.ShowCertificateDialog(m_signer.clientStoreLocal(), m_signer.clientStoreName(),
                                       m_clientSerial, m_clientIssuer);
    });
}

} // namespace qv
