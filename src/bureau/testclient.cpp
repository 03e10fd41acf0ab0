/*
 * Drives the SOAP service over HTTP for tests: envelope builds a request document, call posts it
 * to the service path through raw, and raw sets up the single curl handle, collects the response
 * body and hands it to parseAnswer. parseAnswer fills the Answer with the fault fields, the
 * ServerResult value and the other output elements by local name. The same curl handle is reused
 * for every call, so its connection can stay open between requests. The TLS files and the time-out
 * are only stored by their setters and take effect at the next raw call.
 */
#include "bureau/testclient.h"

#include "bureau/server.h"
#include "bureau/soap.h"

#include <curl/curl.h>

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace qv::bureau {

namespace {

// The curl write callback appends each chunk to the QByteArray passed as WRITEDATA; returning the
// full size tells curl everything was taken, and any other value would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<QByteArray*>(user)->append(data, static_cast<qsizetype>(size * n));
    return size * n;
}

// Depth counts open elements: Envelope is 1, Body 2, the response or Fault element 3 and its
// children 4. For a body like
// <Body><XResponse><ServerResult>0</ServerResult><Id>7</Id></XResponse></Body>, serverResult
// becomes 0 and out holds Id=7.
void parseAnswer(Answer& a) {
    QXmlStreamReader r(a.body);
    int depth = 0;
    bool inBody = false;
    QString current;
    while (!r.atEnd()) {
        const auto t = r.readNext();
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth == 2 && r.name() == QLatin1String("Body"))
                inBody = true;
            else if (inBody && depth == 3) {
                a.responseElement = r.name().toString();
                a.isFault = a.responseElement == QLatin1String("Fault");
            } else if (inBody && depth == 4) {
                const QString name = r.name().toString();
                // readElementText consumes the child's end element, so no EndElement event follows
                // and depth is lowered here instead.
                const QString value = r.readElementText();
                --depth;
                if (a.isFault) {
                    if (name == QLatin1String("faultcode")) a.faultCode = value;
                    if (name == QLatin1String("faultstring")) a.faultString = value;
                } else if (name == QLatin1String("ServerResult")) {
                    // A ServerResult that is not a number becomes 0 by toInt.
                    a.serverResult = value.toInt();
                } else {
                    // QHash::insert replaces, so a repeated element name keeps its last value.
                    a.out.insert(name, value);
                }
            }
        } else if (t == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    Q_UNUSED(current);
}

} // namespace

// A missing name gives an empty string and therefore an empty byte array.
QByteArray Answer::bytes(const QString& name) const {
    return QByteArray::fromBase64(out.value(name).toLatin1());
}

SoapTestClient::SoapTestClient(QString base) : m_base(std::move(base)) {
    // The static local runs curl_global_init once per process, the first time any client is built.
    static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    Q_UNUSED(init);
    m_curl = curl_easy_init();
}

SoapTestClient::~SoapTestClient() {
    curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

void SoapTestClient::setTls(const QString& caFile, const QString& certFile, const QString& keyFile) {
    m_ca = caFile.toLocal8Bit();
    m_cert = certFile.toLocal8Bit();
    m_key = keyFile.toLocal8Bit();
}

void SoapTestClient::setTimeoutMs(long ms) {
    m_timeoutMs = ms;
}

QString SoapTestClient::b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// Both namespaces are declared on the root so that every element is written with the soap or q
// prefix; writeTextElement escapes the parameter values.
QByteArray SoapTestClient::envelope(const QString& operation, const QList<QPair<QString, QString>>& params) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeNamespace(soapEnvelopeNs(), QStringLiteral("soap"));
    w.writeNamespace(serviceNs(), QStringLiteral("q"));
    w.writeStartElement(soapEnvelopeNs(), QStringLiteral("Envelope"));
    w.writeStartElement(soapEnvelopeNs(), QStringLiteral("Body"));
    w.writeStartElement(serviceNs(), operation);
    for (const auto& [k, v] : params)
        w.writeTextElement(serviceNs(), k, v);
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

Answer SoapTestClient::call(const QString& operation, const QList<QPair<QString, QString>>& params) {
    return raw(envelope(operation, params), {}, "POST");
}

Answer SoapTestClient::raw(const QByteArray& body, const QString& pathAndQuery, const char* method,
                           const char* contentType) {
    CURL* c = static_cast<CURL*>(m_curl);
    Answer a;
    // An empty pathAndQuery sends to kServicePath under the base address.
    const QByteArray url =
        (m_base + (pathAndQuery.isEmpty() ? QString::fromLatin1(kServicePath) : pathAndQuery)).toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    const bool get = qstrcmp(method, "GET") == 0;
    // The handle is reused, so GET must be switched on or off on every call, or the previous
    // call's method would stay in effect.
    curl_easy_setopt(c, CURLOPT_HTTPGET, get ? 1L : 0L);
    if (!get) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl does not copy POSTFIELDS; body stays alive because it is a parameter of this call
        // and the transfer ends inside it.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, m_timeoutMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // TLS options are set only when a CA file was given, and the client certificate only when a
    // certificate file was given too.
    if (!m_ca.isEmpty()) {
        if (!m_cert.isEmpty()) {
            curl_easy_setopt(c, CURLOPT_SSLCERT, m_cert.constData());
            curl_easy_setopt(c, CURLOPT_SSLKEY, m_key.constData());
        }
        curl_easy_setopt(c, CURLOPT_CAINFO, m_ca.constData());
        // Setting both the minimum and the maximum to 1.2 limits the handshake to TLS 1.2 exactly.
        curl_easy_setopt(c, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    struct curl_slist* headers = nullptr;
    const QByteArray ct = QByteArray("Content-Type: ") + contentType;
    headers = curl_slist_append(headers, ct.constData());
    // An empty Expect header stops curl from waiting for a 100-continue reply before sending the
    // body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // The error buffer lives on this stack frame, so it is detached again below before the handle
    // outlives it.
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    a.curlCode = curl_easy_perform(c);
    a.curlError = QString::fromUtf8(err);
    // httpStatus stays 0 when no HTTP response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.httpStatus);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    // Only a completed exchange is parsed; error statuses with a body are parsed as well, so
    // faults on a 500 are read.
    if (a.curlCode == CURLE_OK) parseAnswer(a);
    return a;
}

} // namespace qv::bureau
