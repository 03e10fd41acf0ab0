#pragma once
// The SOAP 1.1 envelopes of the bureau's input service: requests written and answers read, both
// namespace-aware.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

namespace qv::comm {

inline constexpr const char* kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kServiceNamespace = "urn:quorvel:bureau:input:1";

struct SoapParam {
    QString name;
    QString text;     // used when !isBinary
    QByteArray bytes; // base64-encoded on the wire when isBinary
    bool isBinary = false;

    static SoapParam text_(const char* name, const QString& value) {
        return {QLatin1String(name), value, {}, false};
    }
    static SoapParam bytes_(const char* name, const QByteArray& value) {
        return {QLatin1String(name), {}, value, true};
    }
};

QByteArray writeSoapRequest(const QString& operation, const QList<SoapParam>& params);

struct SoapAnswer {
    bool isFault = false;
    QString faultCode;
    QString faultString;
    QHash<QString, QString> outputs; // local name -> text, children of <Operation>Response
};

// Reads an answer to `operation`. Returns false with `error` set when the text is no well-formed
// envelope of a response to that operation or of a fault.
bool readSoapAnswer(const QByteArray& body, const QString& operation, SoapAnswer& answer, QString& error);

// Decodes base64 text, white space ignored. False for anything that is not base64.
bool decodeBase64(const QString& text, QByteArray& out);

} // namespace qv::comm
