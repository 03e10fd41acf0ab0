/*
 * Implements the service's SOAP operations as a client object over one reused libcurl easy handle.
 * Each public operation checks its output pointers, builds its parameter list and hands it to
 * call, which prepares TLS material from the certificate stores when needed, sets the handle's
 * options, posts the request and parses the answer. A per-operation callback then reads named
 * outputs through Outputs. Text and byte outputs are copied into lists owned by the object, and
 * the caller gets pointers into those copies. Those pointers stay usable until the next call or
 * GetLastCommError clears the lists. Settings such as the URL, proxy, time-outs, request id and
 * correspondence cursor are stored by setters and read by the next call.
 */
#include "communicator.h"

#include "sign/certstore.h"
#include "sign/gostengine.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QFile>
#include <QHash>
#include <QSet>

#include <mutex>
#include <utility>

namespace qv::comm {

namespace {

// Non-null target for empty text outputs, so a caller never gets a null pointer together with a
// zero length.
const char16_t* const kEmpty16 = u"";

// A null pointer gives a null QString, which every caller then treats as empty.
QString fromWide(const char16_t* text) {
    return text ? QString::fromUtf16(text) : QString();
}

// A null data pointer gives an empty array whatever the length says; otherwise the bytes are
// copied.
QByteArray bytesOf(QrtBytes b) {
    return b.data ? QByteArray(reinterpret_cast<const char*>(b.data), qsizetype(b.length)) : QByteArray();
}

// Write callback for libcurl. Returning the full byte count tells curl that all of it was taken;
// any other value would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    return size * count;
}

// Progress callback for libcurl. A nonzero return aborts the transfer with
// CURLE_ABORTED_BY_CALLBACK, which resultOf maps to QRT_COMM_CANCELLED.
int checkCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Returns an empty array if the memory BIO cannot be made or written. The QByteArray copies the
// bytes out of the BIO's buffer.
QByteArray toPem(X509* cert) {
    sign::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

// Only the first common-name entry of the subject counts. A missing entry or one that cannot be
// converted to UTF-8 gives an empty name, which matches no nonempty lookup name.
QString commonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer, so it must be released with OPENSSL_free once it
    // has been copied into the QString.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) return {};
    QString cn = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
    return cn;
}

// Which curl failures mean which call result: no connection, a failed secure channel, or a
// missing client certificate.
int resultOf(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QRT_COMM_NO_CONNECTION;
    case CURLE_SSL_CERTPROBLEM:
        return QRT_COMM_CLIENT_CERT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return QRT_COMM_TLS_FAILED;
    case CURLE_ABORTED_BY_CALLBACK:
        return QRT_COMM_CANCELLED;
    default:
        // Any code not listed above, including unexpected ones, is reported as an internal
        // failure.
        return QRT_COMM_INTERNAL;
    }
}

// curl_global_init is not thread-safe and must run once per process, so call_once guards it even
// when several objects are built at the same time.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// Holds the answer's outputs by name. Reading an output that is present but unreadable records its
// name in bad. Only the first such name is kept, and call turns it into the failure message.
struct Communicator::Outputs {
    QHash<QString, QString> values;
    QString bad; // the first output that could not be read

    QString text(const char* name) const { return values.value(QLatin1String(name)); }
    // A missing or blank output reads as 0 and is not an error. For example, " 7 " gives 7, while
    // "x" gives 0 and sets bad to that output's name if nothing was recorded before.
    qint32 integer(const char* name) {
        const QString t = text(name).trimmed();
        if (t.isEmpty()) return 0;
        bool ok = false;
        const qint32 v = t.toInt(&ok);
        if (!ok && bad.isEmpty()) bad = QLatin1String(name);
        return v;
    }
    // Whatever decodeBase64 leaves in out is returned even when decoding fails. In that case the
    // failure is recorded only through bad.
    QByteArray bytes(const char* name) {
        QByteArray out;
        if (!decodeBase64(text(name), out) && bad.isEmpty()) bad = QLatin1String(name);
        return out;
    }
};

// Construction never throws. A failure leaves m_curl null and keeps the error text, so every later
// call fails with QRT_COMM_INTERNAL and that text.
Communicator::Communicator() {
    try {
        // Every SSL context libcurl makes must see the engine's suites and key types.
        sign::ensureGostEngine();
        globalInit();
        m_curl = curl_easy_init();
        if (!m_curl) throw std::runtime_error("curl_easy_init failed");
        m_lastError = QStringLiteral("No Error");
    } catch (const std::exception& e) {
        m_lastError = QString::fromUtf8(e.what());
    }
}

// Frees the easy handle and the last header list, which stays attached to the handle after each
// call.
Communicator::~Communicator() {
    if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
    if (m_headers) curl_slist_free_all(static_cast<curl_slist*>(m_headers));
}

// Records the message for GetLastCommError and passes the result through, so callers can write
// return fail(...).
int Communicator::fail(int result, const QString& error) {
    m_lastError = error;
    return result;
}

// Drops the copies behind every output pointer handed out before. Any such pointer must not be
// used after this runs.
void Communicator::resetOutputs() {
    m_keptTexts.clear();
    m_keptBytes.clear();
}

// Copies the text into m_keptTexts and returns a pointer to the copy's UTF-16 data with its length
// in code units.
QrtText Communicator::keepText(const QString& text) {
    m_keptTexts.append(text);
    const QString& kept = m_keptTexts.last();
    return {kept.isEmpty() ? kEmpty16 : reinterpret_cast<const char16_t*>(kept.utf16()), size_t(kept.size())};
}

// Copies the bytes into m_keptBytes and returns a pointer to the copy with its length.
QrtBytes Communicator::keepBytes(const QByteArray& bytes) {
    m_keptBytes.append(bytes);
    const QByteArray& kept = m_keptBytes.last();
    return {reinterpret_cast<const std::uint8_t*>(kept.constData()), size_t(kept.size())};
}

int Communicator::LoadClientCertificate(const char16_t* certPath) {
    // Only remembered here: the certificate and its key are looked up in the store by every call, so
    // that a missing one is the call's result (2) and a certificate added later is found.
    m_certPath = fromWide(certPath);
    // Clearing m_tlsReady makes the next HTTPS call read the stores again and pick up the new
    // certificate.
    m_tlsReady = false;
    m_certPem.clear();
    m_keyPem.clear();
    m_lastError = QStringLiteral("No Error");
    return QRT_COMM_OK;
}

int Communicator::SetServiceUrl(const char16_t* url) {
    m_url = fromWide(url).trimmed();
    m_lastError = QStringLiteral("No Error");
    return QRT_COMM_OK;
}

// With use off, the proxy address is cleared but the user and password are still stored.
int Communicator::SetProxy(std::uint8_t use, const char* scheme, const char* host, std::int32_t port,
                           const char* user, const char* password) {
    m_useProxy = use != 0;
    if (m_useProxy) {
        if (!host || !*host) return fail(QRT_COMM_INTERNAL, QStringLiteral("Proxy host is empty"));
        if (port <= 0 || port > 65535)
            return fail(QRT_COMM_INTERNAL, QStringLiteral("Proxy port %1 is invalid").arg(port));
        const QByteArray s = scheme && *scheme ? QByteArray(scheme) : QByteArray("http");
        m_proxyUrl = s + "://" + QByteArray(host) + ':' + QByteArray::number(port);
    } else {
        m_proxyUrl.clear();
    }
    // A null user leaves curl's proxy credentials cleared, while an empty user still sends
    // credentials.
    m_hasProxyUser = user != nullptr;
    m_proxyUser = user ? QByteArray(user) : QByteArray();
    m_proxyPassword = password ? QByteArray(password) : QByteArray();
    m_lastError = QStringLiteral("No Error");
    return QRT_COMM_OK;
}

// Zero keeps the current value (by default 30 s to connect and 120 s in all), and negative values
// are rejected. On success m_lastError is left unchanged.
int Communicator::SetTimeouts(std::int32_t connectMs, std::int32_t requestMs) {
    if (connectMs < 0 || requestMs < 0) return fail(QRT_COMM_INTERNAL, QStringLiteral("Negative time-out"));
    if (connectMs > 0) m_connectTimeoutMs = connectMs;
    if (requestMs > 0) m_requestTimeoutMs = requestMs;
    return QRT_COMM_OK;
}

// The trimmed id is checked against kMaxRequestIdLength, and an empty id clears any pending one.
// The id is consumed by the next SendRecord or GetReport.
int Communicator::SetRequestId(const char16_t* requestId) {
    const QString id = fromWide(requestId).trimmed();
    if (std::size_t(id.size()) > kMaxRequestIdLength)
        return fail(QRT_COMM_INTERNAL,
                    QStringLiteral("Request id is longer than %1 characters").arg(kMaxRequestIdLength));
    m_requestId = id;
    return QRT_COMM_OK;
}

int Communicator::SetCorrespondenceCursor(const char16_t* acknowledged, const char16_t* after) {
    // simplified() also collapses inner runs of whitespace to single spaces. after is only
    // trimmed.
    m_acknowledged = fromWide(acknowledged).simplified();
    m_after = fromWide(after).trimmed();
    return QRT_COMM_OK;
}

// Reports the ServerResult of the last call. It is 0 when the last call failed before an answer
// with ServerResult was read.
int Communicator::GetServerResult(std::int32_t* code) {
    if (!code) return QRT_COMM_INTERNAL;
    *code = m_serverResult;
    return QRT_COMM_OK;
}

int Communicator::GetLastCommError(QrtText* text) {
    if (!text) return QRT_COMM_INTERNAL;
    // Clearing here invalidates every output pointer returned by earlier calls.
    resetOutputs();
    *text = keepText(m_lastError);
    return QRT_COMM_OK;
}

// The client certificate by store and common name (preferring one with its key, then the one valid
// longest), its key, and the trust anchors of the ROOT, CA and TRUST stores as one PEM bundle.
bool Communicator::prepareTls(QString& error, int& result) {
    // Every failure before the trust bundle reports a client-certificate problem; later failures
    // report a TLS failure.
    result = QRT_COMM_CLIENT_CERT;
    QString path = m_certPath;
    // The path is "store\name" with either separator. For example, "Personal/Clerk" gives store
    // "Personal" and name "Clerk", and "A\B\C" gives store "A\B" and name "C". A path without a
    // separator, or ending in one, is rejected.
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const qsizetype cut = path.lastIndexOf(QLatin1Char('\\'));
    const QString store = cut < 0 ? QString() : path.left(cut);
    const QString cn = path.mid(cut + 1);
    if (store.isEmpty() || cn.isEmpty()) {
        error = QStringLiteral("No client certificate is loaded (path \"%1\")").arg(m_certPath);
        return false;
    }
    const sign::StoredCertificate* best = nullptr;
    std::vector<sign::StoredCertificate> certs;
    try {
        certs = sign::readStore(sign::StoreLocation::CurrentUser, store);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        return false;
    }
    for (const auto& c : certs) {
        if (commonName(c.cert.get()) != cn) continue;
        // Among certificates with the same common name, the pair compares having a key file first
        // and then the later expiry. For example, one with a key file expiring sooner beats one
        // without a key file. On a full tie the first one found is kept.
        if (!best) {
            best = &c;
            continue;
        }
        const auto rank = [](const sign::StoredCertificate& s) {
            return std::make_pair(s.hasKeyFile(), sign::validTo(s.cert.get()));
        };
        if (rank(c) > rank(*best)) best = &c;
    }
    if (!best) {
        error = QStringLiteral("Client certificate \"%1\" not found in store %2").arg(cn, store);
        return false;
    }
    // The key is read as raw file contents and is handed to curl as PEM.
    QFile key(best->keyFile());
    if (!key.open(QIODevice::ReadOnly)) {
        error =
            QStringLiteral("No private key for the client certificate \"%1\" (%2)").arg(cn, best->thumbprint);
        return false;
    }
    m_keyPem = key.readAll();
    m_certPem = toPem(best->cert.get());

    result = QRT_COMM_TLS_FAILED;
    QByteArray bundle;
    QSet<QString> seen;
    // Certificates that appear in more than one store are added once, by thumbprint.
    for (const char* name : {"ROOT", "CA", "TRUST"}) {
        try {
            for (const auto& c : sign::readStore(sign::StoreLocation::CurrentUser, QLatin1String(name))) {
                if (seen.contains(c.thumbprint)) continue;
                seen.insert(c.thumbprint);
                bundle += toPem(c.cert.get());
            }
        } catch (const std::exception&) {
            // A store that cannot be read holds nothing to trust.
        }
    }
    // m_caPem keeps its previous contents when no anchors are found.
    if (bundle.isEmpty()) {
        error = QStringLiteral("No trusted root certificates in the ROOT store");
        return false;
    }
    m_caPem = bundle;
    return true;
}

// The easy handle keeps its options between calls, so every option is set on each call. This
// includes clearing proxy credentials and trust paths that an earlier call may have set.
bool Communicator::applyOptions() {
    CURL* h = static_cast<CURL*>(m_curl);
    const QByteArray url = m_url.toUtf8();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    // Keeps libcurl from using signals, which a library inside a host process must not rely on.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, m_requestTimeoutMs);
    // curl writes a readable failure message here; call empties it before each transfer.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorBuffer);
    // Progress reporting must be on for checkCancel to be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &m_cancel);
    // Redirects are not followed, so a redirect answer ends as a non-200 status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

    // The proxy is exactly what the settings say; the environment's proxy variables do not count.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (m_useProxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, m_proxyUrl.constData());
        // Traffic to the service goes through a CONNECT tunnel, so the proxy never sees the TLS
        // payload.
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (m_hasProxyUser) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxyUser.constData());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxyPassword.constData());
            // CURLAUTH_ANY lets curl choose any method the proxy offers.
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        } else {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, nullptr);
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, nullptr);
        }
    } else {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    // The lower and upper bounds are both TLS 1.2, so no other version is negotiated.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the certificate stores are trusted, never the system's bundle.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (!m_caPem.isEmpty()) {
        // CURL_BLOB_COPY makes curl copy the data, so the local curl_blob structures may go out of
        // scope after setopt.
        curl_blob ca{m_caPem.data(), size_t(m_caPem.size()), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!m_certPem.isEmpty()) {
        curl_blob cert{m_certPem.data(), size_t(m_certPem.size()), CURL_BLOB_COPY};
        curl_blob key{m_keyPem.data(), size_t(m_keyPem.size()), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    }
    return true;
}

// Runs one operation. The order of checks matters: a parsed SOAP fault wins over the HTTP status,
// the status wins over a parse failure, and a missing or unreadable ServerResult fails before the
// operation's own outputs are read.
int Communicator::call(const char* operation, const QList<SoapParam>& params,
                       const std::function<bool(Outputs&)>& read) {
    // Clears the cancel flag on every return. A Cancel made between calls therefore stops the next
    // call at the check below, and a Cancel made during a call does not carry over.
    struct CancelReset {
        std::atomic<bool>& flag;
        ~CancelReset() { flag.store(false); }
    } cancelReset{m_cancel};
    m_serverResult = 0;
    resetOutputs();
    // A handle that failed in the constructor reports the constructor's error again.
    if (!m_curl) return fail(QRT_COMM_INTERNAL, m_lastError);
    if (m_url.isEmpty()) return fail(QRT_COMM_INTERNAL, QStringLiteral("The service URL is not set"));
    const bool tls = m_url.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
    // The stores are read again after LoadClientCertificate (every Connect) and after a failed call;
    // between them the certificate, key and trust anchors of the last good call are kept.
    if (!tls) {
        m_certPem.clear();
        m_keyPem.clear();
        m_caPem.clear();
    } else if (!m_tlsReady) {
        QString error;
        int result = QRT_COMM_OK;
        if (!prepareTls(error, result)) return fail(result, error);
    }
    // Cleared before the transfer, so any failure from here on makes the next call read the stores
    // again; only success sets it back.
    m_tlsReady = false;
    if (m_cancel.load()) return fail(QRT_COMM_CANCELLED, QStringLiteral("Cancelled"));

    const QString op = QLatin1String(operation);
    // The request must outlive curl_easy_perform, because curl reads POSTFIELDS without copying
    // it.
    const QByteArray request = writeSoapRequest(op, params);
    CURL* h = static_cast<CURL*>(m_curl);
    applyOptions();
    // The previous list is freed only now, since curl still referred to it until
    // CURLOPT_HTTPHEADER is replaced below.
    if (m_headers) curl_slist_free_all(static_cast<curl_slist*>(m_headers));
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(
        headers,
        QByteArray("SOAPAction: \"" + QByteArray(kServiceNamespace) + '#' + operation + '"').constData());
    // A large body must not wait for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    m_headers = headers;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.constData());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.size()));
    QByteArray body;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // Emptied so that a stale message is never reported for this transfer.
    m_errorBuffer[0] = 0;

    const CURLcode code = curl_easy_perform(h);
    // Detaches the local request and body buffers from the handle, because both go out of scope on
    // return.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    if (code != CURLE_OK) {
        const QString detail =
            m_errorBuffer[0] ? QString::fromUtf8(m_errorBuffer) : QString::fromUtf8(curl_easy_strerror(code));
        // The message has the form "<curl message> (curl <code number>)" and prefers curl's
        // detailed buffer text.
        return fail(resultOf(code), QStringLiteral("%1 (curl %2)").arg(detail).arg(int(code)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    SoapAnswer answer;
    QString parseError;
    const bool parsed = readSoapAnswer(body, op, answer, parseError);
    // A fault is reported whatever the HTTP status, so a fault sent with a 500 status gives
    // QRT_COMM_SOAP_FAULT rather than QRT_COMM_HTTP_STATUS.
    if (parsed && answer.isFault) {
        return fail(QRT_COMM_SOAP_FAULT,
                    answer.faultString.isEmpty() ? answer.faultCode : answer.faultString);
    }
    if (status != 200) return fail(QRT_COMM_HTTP_STATUS, QStringLiteral("HTTP status %1").arg(status));
    if (!parsed) return fail(QRT_COMM_INTERNAL, QStringLiteral("Malformed answer: %1").arg(parseError));

    Outputs out{answer.outputs, {}};
    if (!out.values.contains(QStringLiteral("ServerResult")))
        return fail(QRT_COMM_INTERNAL, QStringLiteral("Malformed answer: no ServerResult"));
    const qint32 serverResult = out.integer("ServerResult");
    if (!out.bad.isEmpty()) return fail(QRT_COMM_INTERNAL, QStringLiteral("Malformed answer: ServerResult"));
    // Stored before the operation's outputs are read, so GetServerResult still reports it when
    // reading them fails.
    m_serverResult = serverResult;
    // Without a read callback, as in SendAttachment, only ServerResult is checked. A callback that
    // reads an unreadable output fails the call with that output's name.
    if (read && (!read(out) || !out.bad.isEmpty()))
        return fail(QRT_COMM_INTERNAL, QStringLiteral("Malformed answer: %1").arg(out.bad));
    m_tlsReady = tls;
    m_lastError = QStringLiteral("No Error");
    return QRT_COMM_OK;
}

// ---- operations: inputs and outputs exactly as the protocol names them

int Communicator::SendRecord(const char16_t* marker, QrtBytes recordXml, QrtText* markerOut,
                             QrtText* serverNumber) {
    // The pending request id is consumed even if the arguments turn out to be bad, so it is never
    // reused for a later call.
    const QString requestId = std::exchange(m_requestId, QString());
    if (!markerOut || !serverNumber) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    QList<SoapParam> params{SoapParam::text_("Marker", fromWide(marker)),
                            SoapParam::bytes_("RecordXml", bytesOf(recordXml))};
    if (!requestId.isEmpty()) params.append(SoapParam::text_("RequestId", requestId));
    return call("SendRecord", params, [&](Outputs& o) {
        *markerOut = keepText(o.text("Marker"));
        *serverNumber = keepText(o.text("ServerNumber"));
        return true;
    });
}

int Communicator::GetDocumentState(const char16_t* marker, const char16_t* serverNumber, QrtText* markerOut,
                                   std::int32_t* state, std::int32_t* responseCode, QrtText* responseText,
                                   std::int32_t* signedCopyReceived, std::int32_t* reserved) {
    // Integer outputs that are missing from the answer read as 0.
    if (!markerOut || !state || !responseCode || !responseText || !signedCopyReceived || !reserved)
        return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetDocumentState",
                {SoapParam::text_("Marker", fromWide(marker)),
                 SoapParam::text_("ServerNumber", fromWide(serverNumber))},
                [&](Outputs& o) {
                    *markerOut = keepText(o.text("Marker"));
                    *state = o.integer("State");
                    *responseCode = o.integer("ResponseCode");
                    *responseText = keepText(o.text("ResponseText"));
                    *signedCopyReceived = o.integer("SignedCopyReceived");
                    *reserved = o.integer("Reserved");
                    return true;
                });
}

int Communicator::GetTextDocument(const char16_t* marker, const char16_t* serverNumber, QrtText* markerOut,
                                  QrtBytes* document) {
    if (!markerOut || !document) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetTextDocument",
                {SoapParam::text_("Marker", fromWide(marker)),
                 SoapParam::text_("ServerNumber", fromWide(serverNumber))},
                [&](Outputs& o) {
                    *markerOut = keepText(o.text("Marker"));
                    *document = keepBytes(o.bytes("Document"));
                    return true;
                });
}

int Communicator::SendSignedDocument(const char16_t* marker, const char16_t* serverNumber, QrtBytes document,
                                     QrtText* markerOut) {
    if (!markerOut) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("SendSignedDocument",
                {SoapParam::text_("Marker", fromWide(marker)),
                 SoapParam::text_("ServerNumber", fromWide(serverNumber)),
                 SoapParam::bytes_("Document", bytesOf(document))},
                [&](Outputs& o) {
                    *markerOut = keepText(o.text("Marker"));
                    return true;
                });
}

int Communicator::GetServiceVersion(const char16_t* programVersion, const char16_t* componentVersion,
                                    QrtText* programVersionOut, QrtText* componentVersionOut,
                                    QrtText* serviceVersion) {
    if (!programVersionOut || !componentVersionOut || !serviceVersion)
        return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetServiceVersion",
                {SoapParam::text_("ProgramVersion", fromWide(programVersion)),
                 SoapParam::text_("ComponentVersion", fromWide(componentVersion))},
                [&](Outputs& o) {
                    *programVersionOut = keepText(o.text("ProgramVersion"));
                    *componentVersionOut = keepText(o.text("ComponentVersion"));
                    *serviceVersion = keepText(o.text("ServiceVersion"));
                    return true;
                });
}

int Communicator::TestClientCertificate(QrtText* certificateText, std::uint8_t flags[kClientCertFlagCount]) {
    if (!certificateText || !flags) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    // Each flag is 1 when its output is a nonzero number and 0 when it is missing or zero. A
    // non-numeric flag fails the whole call.
    return call("TestClientCertificate", {}, [&](Outputs& o) {
        static const char* const names[kClientCertFlagCount] = {
            "Registered",    "Append",      "Change",           "Sign",         "CertManagement",
            "ReportQueries", "BureauAdmin", "BureauSupervisor", "FullCHQueries"};
        *certificateText = keepText(o.text("CertificateText"));
        for (int i = 0; i < kClientCertFlagCount; ++i)
            flags[i] = o.integer(names[i]) != 0 ? 1 : 0;
        return true;
    });
}

int Communicator::GetTicket(const char16_t* marker, const char16_t* serverNumber, QrtText* markerOut,
                            QrtBytes* ticket) {
    if (!markerOut || !ticket) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetTicket",
                {SoapParam::text_("Marker", fromWide(marker)),
                 SoapParam::text_("ServerNumber", fromWide(serverNumber))},
                [&](Outputs& o) {
                    *markerOut = keepText(o.text("Marker"));
                    *ticket = keepBytes(o.bytes("Ticket"));
                    return true;
                });
}

int Communicator::GetConfiguration(const char16_t* marker, QrtText* markerOut, QrtBytes* configurationXml) {
    if (!markerOut || !configurationXml) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetConfiguration", {SoapParam::text_("Marker", fromWide(marker))}, [&](Outputs& o) {
        *markerOut = keepText(o.text("Marker"));
        *configurationXml = keepBytes(o.bytes("ConfigurationXml"));
        return true;
    });
}

int Communicator::GetCertificateList(QrtBytes* listXml) {
    if (!listXml) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetCertificateList", {}, [&](Outputs& o) {
        *listXml = keepBytes(o.bytes("ListXml"));
        return true;
    });
}

int Communicator::GetValueList(const char16_t* name, QrtBytes* listXml) {
    // A blank list name is rejected before any request is sent.
    const QString list = fromWide(name).trimmed();
    if (!listXml || list.isEmpty()) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetCertificateList", {SoapParam::text_("ListName", list)}, [&](Outputs& o) {
        *listXml = keepBytes(o.bytes("ListXml"));
        return true;
    });
}

int Communicator::GetRecordByQuery(const char16_t* marker, const char16_t* queryServerNumber,
                                   const char16_t* itemId, QrtText* markerOut, QrtBytes* recordXml) {
    if (!markerOut || !recordXml) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetRecordByQuery",
                {SoapParam::text_("Marker", fromWide(marker)),
                 SoapParam::text_("QueryServerNumber", fromWide(queryServerNumber)),
                 SoapParam::text_("ItemId", fromWide(itemId))},
                [&](Outputs& o) {
                    *markerOut = keepText(o.text("Marker"));
                    *recordXml = keepBytes(o.bytes("RecordXml"));
                    return true;
                });
}

int Communicator::GetCorrespondence(const char16_t* marker, QrtText* markerOut, QrtText* registrationNumber,
                                    QrtBytes* messageXml, QrtBytes* messageDocument) {
    // Both cursor values are consumed even when the arguments are bad. Empty values are left out
    // of the request entirely.
    const QString acknowledged = std::exchange(m_acknowledged, QString());
    const QString after = std::exchange(m_after, QString());
    if (!markerOut || !registrationNumber || !messageXml || !messageDocument)
        return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    QList<SoapParam> params{SoapParam::text_("Marker", fromWide(marker))};
    if (!acknowledged.isEmpty()) params.append(SoapParam::text_("Acknowledged", acknowledged));
    if (!after.isEmpty()) params.append(SoapParam::text_("After", after));
    return call("GetCorrespondence", params, [&](Outputs& o) {
        *markerOut = keepText(o.text("Marker"));
        *registrationNumber = keepText(o.text("RegistrationNumber"));
        *messageXml = keepBytes(o.bytes("MessageXml"));
        *messageDocument = keepBytes(o.bytes("MessageDocument"));
        return true;
    });
}

int Communicator::SendRecordRequest(const char16_t* marker, const char16_t* serverNumber, QrtBytes requestXml,
                                    QrtBytes requestText2, QrtText* markerOut, QrtText* serverNumberOut,
                                    QrtBytes* answerXml, QrtBytes* answerText2) {
    if (!markerOut || !serverNumberOut || !answerXml || !answerText2)
        return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("SendRecordRequest",
                {SoapParam::text_("Marker", fromWide(marker)),
                 SoapParam::text_("ServerNumber", fromWide(serverNumber)),
                 SoapParam::bytes_("RequestXml", bytesOf(requestXml)),
                 SoapParam::bytes_("RequestText2", bytesOf(requestText2))},
                [&](Outputs& o) {
                    *markerOut = keepText(o.text("Marker"));
                    *serverNumberOut = keepText(o.text("ServerNumber"));
                    *answerXml = keepBytes(o.bytes("AnswerXml"));
                    *answerText2 = keepBytes(o.bytes("AnswerText2"));
                    return true;
                });
}

int Communicator::GetSchemaList(QrtBytes* listXml) {
    if (!listXml) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetSchemaList", {}, [&](Outputs& o) {
        *listXml = keepBytes(o.bytes("ListXml"));
        return true;
    });
}

int Communicator::GetSchema(const char16_t* name, const char16_t* version, QrtBytes* schemaText) {
    if (!schemaText) return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    return call("GetSchema",
                {SoapParam::text_("Name", fromWide(name)), SoapParam::text_("Version", fromWide(version))},
                [&](Outputs& o) {
                    *schemaText = keepBytes(o.bytes("SchemaText"));
                    return true;
                });
}

int Communicator::GetReport(const char16_t* marker, const char16_t* serverNumber, QrtBytes queryXml,
                            QrtBytes queryDocument, QrtText* markerOut, QrtText* serverNumberOut,
                            QrtBytes* reportXml, QrtBytes* reportDocument) {
    // As in SendRecord, the request id is taken before the argument check and is sent only when
    // nonempty.
    const QString requestId = std::exchange(m_requestId, QString());
    if (!markerOut || !serverNumberOut || !reportXml || !reportDocument)
        return fail(QRT_COMM_INTERNAL, QStringLiteral("Bad arguments"));
    QList<SoapParam> params{SoapParam::text_("Marker", fromWide(marker)),
                            SoapParam::text_("ServerNumber", fromWide(serverNumber)),
                            SoapParam::bytes_("QueryXml", bytesOf(queryXml)),
                            SoapParam::bytes_("QueryDocument", bytesOf(queryDocument))};
    if (!requestId.isEmpty()) params.append(SoapParam::text_("RequestId", requestId));
    return call("GetReport", params, [&](Outputs& o) {
        *markerOut = keepText(o.text("Marker"));
        *serverNumberOut = keepText(o.text("ServerNumber"));
        *reportXml = keepBytes(o.bytes("ReportXml"));
        *reportDocument = keepBytes(o.bytes("ReportDocument"));
        return true;
    });
}

// No outputs besides ServerResult are read, and the attachment bytes are sent as the "Data"
// parameter.
int Communicator::SendAttachment(const char16_t* attachmentId, QrtBytes data) {
    return call("SendAttachment", {SoapParam::text_("AttachmentId", fromWide(attachmentId)),
                                   SoapParam::bytes_("Data", bytesOf(data))});
}

} // namespace qv::comm
