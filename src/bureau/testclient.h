#pragma once
// A plain SOAP client of the input service on libcurl, for the service's tests and its load driver
// (the program's own communicator is a separate component). One connection, kept alive between calls.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace qv::bureau {

struct Answer {
    int curlCode = 0; // CURLcode; 0 when the HTTP exchange completed
    QString curlError;
    long httpStatus = 0;
    QByteArray body;
    bool isFault = false;
    QString faultCode, faultString;
    QString responseElement; // local name of the body's first element
    int serverResult = -1;
    QHash<QString, QString> out;

    QString text(const QString& name) const { return out.value(name); }
    QByteArray bytes(const QString& name) const; // base64-decoded output
    bool ok() const { return curlCode == 0 && httpStatus == 200 && !isFault && serverResult == 0; }
};

class SoapTestClient {
public:
    // base: "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    explicit SoapTestClient(QString base);
    ~SoapTestClient();
    SoapTestClient(const SoapTestClient&) = delete;
    SoapTestClient& operator=(const SoapTestClient&) = delete;

    // TLS 1.2 with the client certificate and key (PEM); the server is checked against caFile.
    void setTls(const QString& caFile, const QString& certFile, const QString& keyFile);
    void setTimeoutMs(long ms);

    // Parameters are written as given (base64 values must be encoded by the caller; see b64()).
    Answer call(const QString& operation, const QList<QPair<QString, QString>>& params = {});
    // Any body to the service path (or another path), for malformed requests and the admin endpoint.
    Answer raw(const QByteArray& body, const QString& pathAndQuery = {}, const char* method = "POST",
               const char* contentType = "text/xml; charset=utf-8");

    static QString b64(const QByteArray& bytes);
    static QByteArray envelope(const QString& operation, const QList<QPair<QString, QString>>& params);

private:
    QString m_base;
    void* m_curl = nullptr;
    QByteArray m_ca, m_cert, m_key;
    long m_timeoutMs = 20000;
};

} // namespace qv::bureau
