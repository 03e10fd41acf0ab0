#pragma once
// Finds the bureau's and the lender's signatures of a text document, checks them against the
// certificate stores and colours the document for display.
#include "common/errorkit.h"
#include "sign/signedtext.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTextDocument>

#include <atomic>

namespace qv {

class TCryptoApiSigner;
class TSignerModule;

// One coloured stretch of the document, in byte positions.
struct ColouredRange {
    int begin = 0;
    int end = 0;
    QColor colour;
    bool operator==(const ColouredRange&) const = default;
};

// The colourer of a shown text document: fields, signature blocks and their check results.
class TQrTColorer {
public:
    static inline const QColor kBeginMarker{16, 160, 16};
    static inline const QColor kEndMarker{16, 160, 16};
    static inline const QColor kSignedText{0, 0, 0};
    static inline const QColor kExtraData{176, 176, 176};
    static inline const QColor kSignature{16, 160, 192};
    static inline const QColor kIndent{192, 192, 192};
    static inline const QColor kBracket{0, 128, 0};
    static inline const QColor kEmptyValue{176, 176, 176};
    static inline const QColor kValue{0, 0, 208};

    // `view` may be null: the ranges are then only collected. The text is kept by value: the event loop
    // runs while field lines are coloured, and the caller's buffer may be replaced meanwhile.
    void Attach(QTextDocument* view, const QByteArray* text);
    void ColourBlock(const sign::QRTSignatureInfo& info);
    // Returns false when a stop request or a new Attach (also from inside the event loop it runs) ended it
    // early.
    bool ColourFieldLines();
    void RequestStop() { m_stop = true; }

    // Everything coloured since Attach, in the order it was applied.
    const QList<ColouredRange>& Ranges() const { return m_ranges; }

private:
    // Colours through a cursor of its own: the selection of an editor showing the view stays as it was.
    void colour(int begin, int end, const QColor& c);
    // The view's position of a byte position: each CR LF of the text is one character in the view.
    int viewPosition(int bytePosition) const;

    QPointer<QTextDocument> m_view;
    QByteArray m_text;
    QList<int> m_crlfEnds; // positions of the LF of each CR LF pair, ascending
    QList<ColouredRange> m_ranges;
    std::atomic<bool> m_stop{false};
    quint64 m_attached = 0;
};

// Puts a document into a text view. A CR LF becomes one paragraph break there, so byte positions and
// view positions differ; the colorer converts them.
void setViewText(QTextDocument* view, const QByteArray& document);

class TTextDocModule : public QuietErrors {
public:
    enum Status : unsigned char { NotFound = 0, Valid = 1, NotVerified = 2, Invalid = 3, CheckDisabled = 4 };

    TTextDocModule(TCryptoApiSigner& cryptoSigner, TSignerModule& signer);

    bool BureauCheckDisabled = false; // DisableServerSignCheck

    bool LoadDocument(const QByteArray& text);
    bool FreeDocument();
    bool Analyse(QTextDocument* view = nullptr);
    void StopColouring() { m_colorer.RequestStop(); }
    void ShowBureauCertificate();
    void ShowClientCertificate();

    unsigned char BureauStatus() const { return m_bureauStatus; }
    unsigned char ClientStatus() const { return m_clientStatus; }
    QByteArray ClientSerial() const { return m_clientSerial; }
    QString ClientIssuer() const { return m_clientIssuer; }
    QByteArray BureauSerial() const { return m_bureauSerial; }
    QString BureauIssuer() const { return m_bureauIssuer; }
    const QByteArray& Document() const { return m_document; }
    const TQrTColorer& Colorer() const { return m_colorer; }

    // Documents this long or longer are not coloured field by field.
    static constexpr int kFieldColouringLimit = 900000;

private:
    void analyseClient(QTextDocument* view);
    void analyseBureau(QTextDocument* view);

    TCryptoApiSigner& m_crypto;
    TSignerModule& m_signer;
    QByteArray m_document;
    bool m_hasDocument = false;
    QByteArray m_clientSerial;
    QString m_clientIssuer;
    QByteArray m_bureauSerial;
    QString m_bureauIssuer;
    unsigned char m_bureauStatus = NotFound;
    unsigned char m_clientStatus = NotFound;
    TQrTColorer m_colorer;
};

} // namespace qv
