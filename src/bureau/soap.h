#pragma once
// The SOAP 1.1 envelope of the bureau's input service: reading a request, writing an answer or a fault.
// Envelopes are UTF-8; payload bytes travel as base64 text (docs/protocol.md).
#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>

#include <stdexcept>

namespace qv::bureau {

inline QString soapEnvelopeNs() {
    return QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
}
inline QString serviceNs() {
    return QStringLiteral("urn:quorvel:bureau:input:1");
}

// A request the service cannot understand. `client` tells whose fault it is (faultcode soap:Client or
// soap:Server); the message is English and goes into faultstring.
class SoapFault : public std::runtime_error {
public:
    SoapFault(bool client, const QString& message)
        : std::runtime_error(message.toStdString()), m_client(client), m_message(message) {}
    bool isClientFault() const { return m_client; }
    const QString& message() const { return m_message; }

private:
    bool m_client;
    QString m_message;
};

struct SoapRequest {
    QString operation;
    // Parameter elements of the service namespace by local name; an element given twice keeps the first.
    QHash<QString, QString> params;

    QString text(const QString& name) const { return params.value(name); }
    bool has(const QString& name) const { return params.contains(name); }
};

// Throws SoapFault(client) for anything that is not a SOAP 1.1 envelope with one operation element of
// the service namespace in its body.
SoapRequest parseSoapRequest(QByteArrayView body);

// Output parameters in the order they are written.
using SoapOutputs = QList<QPair<QString, QString>>;

// <Operation>Response with ServerResult first, then the outputs.
QByteArray writeSoapResponse(const QString& operation, int serverResult, const SoapOutputs& outputs);
QByteArray writeSoapFault(bool clientFault, const QString& message);

// Standard base64 with padding; white space is skipped; anything else throws SoapFault(client) naming
// the parameter.
QByteArray decodeBase64Param(QStringView text, const QString& paramName);
QString encodeBase64(QByteArrayView bytes);

// Decimal integer; empty gives `emptyValue`; anything else throws SoapFault(client).
long long parseIntParam(QStringView text, const QString& paramName, long long emptyValue = 0);

} // namespace qv::bureau
