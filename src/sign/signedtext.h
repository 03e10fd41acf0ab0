#pragma once
// The signed text document: a text wrapped in marker lines, the signed part hashed byte for byte,
// the signature value in base64. Documents are Windows-1251 bytes; every position is a byte position.
#include "vocabulary/vocabulary.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace qv::sign {

// Signer identifiers, compared without regard to case.
inline const QString kBureauSignerId = vocabulary::serverSignerId();
inline const QString kClientSignerId = vocabulary::clientSignerId();

// One [begin, end) byte range of a document.
struct TextRange {
    int begin = 0;
    int end = 0;
    int length() const { return end - begin; }
    bool empty() const { return end <= begin; }
    bool operator==(const TextRange&) const = default;
};

// One signature block found in a document.
struct QRTSignatureInfo {
    QString signerId;
    bool hasExtraData = false;
    TextRange beginSignedLine;
    TextRange signedText;
    TextRange endSignedLine;
    TextRange beginExtraLine;
    TextRange extraData;
    TextRange endExtraLine;
    TextRange beginSignatureLine;
    TextRange signatureValue;
    TextRange endSignatureLine;

    // The nine ranges in their fixed order.
    static constexpr int kRangeCount = 9;
    TextRange& range(int i);
    const TextRange& range(int i) const;
    bool operator==(const QRTSignatureInfo&) const = default;
};

// The six marker lines of one identifier, each with the CR LF that ends it and, for three of them,
// the CR LF in front.
struct SignatureMarkers {
    explicit SignatureMarkers(const QByteArray& signerId);
    QByteArray beginSigned;    // "{{ BEGIN SIGNED TEXT   : " line
    QByteArray beginExtra;     // "{{ BEGIN EXTRA DATA: " line
    QByteArray endExtra;       // CRLF + "}} END EXTRA DATA  : " line
    QByteArray endSigned;      // "}} END SIGNED TEXT     : " line
    QByteArray beginSignature; // CRLF + "{{ BEGIN SIGNATURE     : " line
    QByteArray endSignature;   // CRLF + "}} END SIGNATURE       : " line
};

// Encodes a signer identifier for the document (Windows-1251).
QByteArray signerIdBytes(const QString& signerId);

// body + CRLF + begin-extra-data line + extra + end-extra-data line: the bytes that are signed.
QByteArray composeSignedText(const SignatureMarkers& markers, QByteArrayView body, QByteArrayView extra);

// Base64 with a CR LF after every 76 characters (the last line too when it is full).
QByteArray encodeSignatureValue(QByteArrayView signature);
// Decodes base64, skipping every character outside the alphabet and stopping at the first "=".
QByteArray decodeSignatureValue(QByteArrayView text);

// Produces the signature of the signed text, in CryptoAPI byte order. Throws on failure.
using SignFunction = std::function<QByteArray(QByteArrayView signedText)>;

// Writes a whole block around `body`.
QByteArray writeSignedBlock(const QString& signerId, QByteArrayView body, QByteArrayView extra,
                            const SignFunction& sign);

// Every block of a document, outer blocks before the blocks nested in their bodies (document order
// of their begin lines). Never throws; what is not a complete block is not reported.
QList<QRTSignatureInfo> readSignatureBlocks(QByteArrayView document);

// The extra-data lines this program writes (four lines, no CR LF after the last).
QByteArray composeSignatureLines(const QDateTime& when, const QString& subject, const QString& issuer,
                                 QByteArrayView serial);

// The certificate data a block declares: the rest of the lines that contain "Certificate Serial
// Number: " and "Certificate Issuer: ". `found` is false unless both are there.
struct DeclaredCertificate {
    bool found = false;
    QByteArray serial;
    QString issuer;
};
DeclaredCertificate readDeclaredCertificate(QByteArrayView extraData);

// The engine writes signatures big-endian; CryptoAPI order is the reverse. The same conversion
// both ways, used by everything that signs or verifies.
QByteArray toCryptoApiOrder(QByteArrayView engineSignature);
inline QByteArray fromCryptoApiOrder(QByteArrayView signature) {
    return toCryptoApiOrder(signature);
}

// "7C:00:1A": two upper-case hex digits per byte, separated by colons.
QString hexWithColons(QByteArrayView bytes);
// The reverse: a hex pair at every third character; fewer than three characters give three zero
// bytes and a pair that is no hex number gives a zero byte.
QByteArray bytesFromHexWithColons(QStringView text);

} // namespace qv::sign
