/*
 * Runs the bureau's SOAP endpoint and an admin HTTP interface on cpp-httplib, over plain HTTP or
 * over TLS with a required client certificate. The httplib server binds to a free loopback port,
 * while the ConnectionGate binds the requested public port and admits connections towards the
 * workers. For that reason bind() must be called before listen(), and listen() runs the gate on
 * its own thread until the server stops. Each SOAP POST is parsed, passed through the fault
 * injector and checked against the operation table. It is then handed to Bureau::call, along with
 * a Caller built from the peer certificate and the client registry.
 */
#include "bureau/server.h"

#include "bureau/bureau.h"
#include "bureau/faults.h"
#include "bureau/gate.h"
#include "bureau/keys.h"
#include "bureau/operations.h"
#include "bureau/soap.h"
#include "common/errors.h"
#include "sign/certstore.h"
#include "sign/gostengine.h"
#include "sign/ossl.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace qv::bureau {

namespace {

std::string str(const QString& s) {
    return s.toStdString();
}
std::string bytes(const QByteArray& b) {
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

const char* kXmlType = "text/xml; charset=utf-8";

// Every SOAP fault goes out with HTTP 500; `client` chooses between a client fault and a server
// fault.
void fault(httplib::Response& res, bool client, const QString& message) {
    res.status = 500;
    res.set_content(bytes(writeSoapFault(client, message)), kXmlType);
}

// Sends the headers and then breaks the connection: the client sees the call dropped mid-way.
void dropConnection(httplib::Response& res) {
    res.status = 200;
    // The declared length of 1024 is never met: the provider fails on its first call, so httplib
    // gives up on the response once the headers have been written.
    res.set_content_provider(
        1024, kXmlType, [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
}

bool setupTls(SSL_CTX& ctx, const ServerOptions& o) {
    const QByteArray cert = o.tlsCert.toLocal8Bit();
    const QByteArray key = o.tlsKey.toLocal8Bit();
    const QByteArray ca = o.caFile.toLocal8Bit();
    // Pinning both bounds makes TLS 1.2 the only version offered. Each step reports success as 1;
    // any failure returns false, which httplib records as an invalid server, and the constructor
    // turns that into an exception.
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(&ctx, "aGOST12:kGOST18") != 1) return false;
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.constData()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, key.constData(), SSL_FILETYPE_PEM) != 1) return false;
    if (SSL_CTX_check_private_key(&ctx) != 1) return false;
    if (SSL_CTX_load_verify_locations(&ctx, ca.constData(), nullptr) != 1) return false;
    // The same CA file both verifies client chains and supplies the list of acceptable CAs sent in
    // the certificate request; the context takes ownership of that list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.constData());
    if (!names) return false;
    SSL_CTX_set_client_CA_list(&ctx, names);
    // A handshake without a client certificate fails, because of the fail-if-no-peer flag.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // OpenSSL needs a session id context to resume sessions while peer verification is on; sizeof
    // minus one leaves out the terminating zero.
    static const unsigned char sid[] = "quorvel-bureau";
    SSL_CTX_set_session_id_context(&ctx, sid, sizeof sid - 1);
    return true;
}

} // namespace

BureauServer::BureauServer(Bureau& bureau, FaultInjector& faults, std::shared_ptr<ClientRegistry> clients,
                           ServerOptions options)
    : m_bureau(bureau), m_faults(faults), m_clients(std::move(clients)), m_options(std::move(options)) {
    if (m_options.plainHttp) {
        m_server = std::make_unique<httplib::Server>();
    } else {
        // The context made by the constructor below must already see the engine's suites and keys.
        sign::ensureGostEngine();
        // Clears any queued OpenSSL errors, so that takeOpenSslError below reports only what this
        // TLS setup left behind.
        sign::clearOpenSslError();
        const ServerOptions& o = m_options;
        // setupTls runs while the SSLServer is being constructed; o refers to the member options,
        // so the captured reference outlives that call.
        auto tls = std::make_unique<httplib::SSLServer>([&o](SSL_CTX& ctx) { return setupTls(ctx, o); });
        if (!tls->is_valid()) {
            throw EQrtError(QStringLiteral("Не удалось настроить TLS (%1, %2, %3): %4")
                                .arg(o.tlsCert, o.tlsKey, o.caFile, sign::takeOpenSslError()));
        }
        m_server = std::move(tls);
    }
    GateOptions gate;
    gate.tls = !m_options.plainHttp;
    gate.headTimeout = std::chrono::milliseconds(m_options.headTimeoutMs);
    gate.perAddress = m_options.perAddress;
    m_gate = std::make_unique<ConnectionGate>(gate);
    // The pool gets at least twice as many workers as connections allowed per address. For
    // example, threads 4 with perAddress 8 gives max(4, 16) = 16 workers.
    const int threads = std::max(m_options.threads, 2 * m_options.perAddress);
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    m_server->set_tcp_nodelay(true);
    // A connection may serve up to 100000 requests, with at most 5 seconds idle between them.
    m_server->set_keep_alive_max_count(100000);
    m_server->set_keep_alive_timeout(5);
    // Only connections whose head has arrived reach the workers; a stall after that is a dead client.
    m_server->set_read_timeout(10);
    m_server->set_write_timeout(30);
    // Bodies over kMaxRequestBody are refused with 413, which the error handler below turns into a
    // SOAP fault.
    m_server->set_payload_max_length(kMaxRequestBody);
    routes();
}

BureauServer::~BureauServer() = default;

int BureauServer::bind(int port) {
    // The workers listen on a loopback port chosen by the system. The gate binds the requested
    // port only if that worked; otherwise bind returns -1.
    m_workerPort = m_server->bind_to_any_port("127.0.0.1");
    m_port = m_workerPort > 0 ? m_gate->bind(port) : -1;
    return m_port;
}

bool BureauServer::listen() {
    // If the gate's loop fails, the server is stopped, so listen_after_bind returns instead of
    // waiting for connections that can no longer reach it.
    std::thread gate([this] {
        if (!m_gate->run(m_workerPort)) m_server->stop();
    });
    const bool ok = m_server->listen_after_bind();
    // Once the workers return, the gate is stopped and joined, so its thread never outlives this
    // call.
    m_gate->stop();
    gate.join();
    return ok;
}

void BureauServer::stop() {
    m_server->stop();
    m_gate->stop();
}

void BureauServer::routes() {
    auto& srv = *m_server;
    const bool plain = m_options.plainHttp;

    // Over plain HTTP, every request is the one caller with the configured plainRights. Over TLS,
    // the thumbprint of the peer certificate's DER encoding selects the registered rights. With no
    // peer certificate, the caller keeps an empty id and all rights false.
    auto callerOf = [this, plain](const httplib::Request& req) {
        Caller c;
        if (plain) {
            c.id = QLatin1String(kPlainCaller);
            c.rights = m_options.plainRights;
            c.certificateText = QStringLiteral("(plain HTTP: no client certificate)");
            return c;
        }
        sign::X509Ptr peer(req.ssl ? SSL_get1_peer_certificate(req.ssl) : nullptr);
        if (!peer) return c;
        // The first call only measures the DER length; the second writes the bytes and advances p.
        const int n = i2d_X509(peer.get(), nullptr);
        QByteArray der(n, '\0');
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509(peer.get(), &p);
        c.id = sign::thumbprint(der);
        c.rights = m_clients->rightsOf(c.id);
        c.certificateText = certificateText(peer.get());
        return c;
    };

    srv.Get(kServicePath, [this](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("wsdl") || req.has_param("WSDL")) {
            const QString scheme = m_options.plainHttp ? QStringLiteral("http") : QStringLiteral("https");
            const QString address = QStringLiteral("%1://127.0.0.1:%2%3")
                                        .arg(scheme)
                                        .arg(m_port)
                                        .arg(QLatin1String(kServicePath));
            res.set_content(bytes(wsdlDocument(address)), kXmlType);
        } else {
            res.status = 405;
            res.set_content("POST a SOAP 1.1 envelope here, or GET ?wsdl\n", "text/plain");
        }
    });

    srv.Post(kServicePath, [this, callerOf](const httplib::Request& req, httplib::Response& res) {
        SoapRequest rq;
        bool parsed = false;
        QString parseProblem;
        try {
            rq = parseSoapRequest(QByteArrayView(req.body.data(), static_cast<qsizetype>(req.body.size())));
            parsed = true;
        } catch (const SoapFault& f) {
            parseProblem = f.message();
        }
        // Faults for every operation also hit requests that name none.
        const FaultAction action = m_faults.take(parsed ? rq.operation : QString());
        if (action.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(action.delayMs));
        if (action.drop) return dropConnection(res);
        if (action.httpStatus > 0) {
            res.status = action.httpStatus;
            res.set_content("injected HTTP error\n", "text/plain");
            return;
        }
        if (!parsed) return fault(res, true, parseProblem);
        if (!findOperation(rq.operation))
            return fault(res, true, QStringLiteral("Unknown operation %1").arg(rq.operation));
        // An injected ServerResult answers with the operation's empty outputs, built with the
        // request's Marker, and never calls the bureau.
        if (action.serverResult >= 0) {
            const SoapOutputs out = Bureau::emptyOutputs(rq.operation, rq.text(QStringLiteral("Marker")));
            res.set_content(bytes(writeSoapResponse(rq.operation, action.serverResult, out)), kXmlType);
            return;
        }
        try {
            const OpResult r = m_bureau.call(rq, callerOf(req));
            // The bureau has already handled the call, so its effects stand even though the
            // response is lost.
            if (action.dropAfter) return dropConnection(res);
            res.set_content(bytes(writeSoapResponse(rq.operation, r.serverResult, r.outputs)), kXmlType);
        } catch (const SoapFault& f) {
            // A SoapFault keeps its client or server kind; any other exception becomes a server
            // fault carrying its message.
            fault(res, f.isClientFault(), f.message());
        } catch (const std::exception& e) {
            fault(res, false, QStringLiteral("Internal error: %1").arg(QString::fromUtf8(e.what())));
        }
    });

    // ---- admin endpoint (loopback like everything else; over TLS only for the bureau's administrators)
    auto adminAllowed = [plain, callerOf](const httplib::Request& req, httplib::Response& res) {
        // Plain HTTP has no certificates, so every admin route is open there; over TLS the
        // caller's registered rights must include bureauAdmin.
        if (plain || callerOf(req).rights.bureauAdmin) return true;
        res.status = 403;
        res.set_content("the admin endpoint needs a BureauAdmin certificate\n", "text/plain");
        return false;
    };

    srv.Post("/admin/fault", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        QStringList items;
        // Query parameters become a comma list, a bare key as itself and a key with a value as
        // key=value, in httplib's key order. For example, ?b=1&a gives "a,b=1". With no
        // parameters, the trimmed body is the rule text.
        for (const auto& [k, v] : req.params) {
            items << (v.empty() ? QString::fromStdString(k)
                                : QString::fromStdString(k) + u'=' + QString::fromStdString(v));
        }
        QString ruleText = items.join(u',');
        if (ruleText.isEmpty()) ruleText = QString::fromStdString(req.body).trimmed();
        try {
            const FaultRule rule = parseFaultRule(ruleText);
            m_faults.add(rule);
            res.set_content(str(describeFaultRule(rule)) + "\n", "text/plain");
        } catch (const std::invalid_argument& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    });
    srv.Delete("/admin/fault", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        m_faults.clear();
        res.set_content("cleared\n", "text/plain");
    });
    srv.Get("/admin/fault", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        std::string out;
        for (const auto& r : m_faults.rules())
            out += str(describeFaultRule(r)) + "\n";
        res.set_content(out, "text/plain");
    });
    srv.Post("/admin/message", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        try {
            // Absent parameters arrive as empty strings; the body is the message text, read as
            // UTF-8.
            const QString regnum = m_bureau.queueMessage(
                QString::fromStdString(req.get_param_value("topic")), QString::fromStdString(req.body),
                QString::fromStdString(req.get_param_value("importance")),
                QString::fromStdString(req.get_param_value("to")));
            res.set_content(str(regnum) + "\n", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    });
    srv.Post("/admin/record", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        try {
            const QString number = m_bureau.storeHeldRecord(
                QByteArray::fromStdString(req.body), QString::fromStdString(req.get_param_value("owner")));
            res.set_content(str(number) + "\n", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    });
    srv.Post("/admin/client", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        try {
            std::optional<Rights> rights;
            // Without a rights parameter, the registry's default rights apply. An unknown word
            // throws invalid_argument, which is caught below and answered with 400.
            if (req.has_param("rights"))
                rights = parseRights(QString::fromStdString(req.get_param_value("rights")));
            const QString thumb = m_clients->add(QByteArray::fromStdString(req.body), rights);
            res.set_content(str(thumb) + "\n", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    });
    srv.Get("/admin/state", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        const auto c = m_bureau.counts();
        QJsonObject o{{QStringLiteral("marker"), m_bureau.currentMarker()},
                      {QStringLiteral("records"), c.records},
                      {QStringLiteral("stored"), c.stored},
                      {QStringLiteral("queries"), c.queries},
                      {QStringLiteral("messages"), c.messages},
                      {QStringLiteral("undelivered"), c.undelivered},
                      {QStringLiteral("attachments"), c.attachments}};
        // The gate's connection counters go into the same compact one-line JSON as the bureau's
        // counts.
        const ConnectionGate::Stats g = m_gate->stats();
        o.insert(QStringLiteral("connections_admitted"), g.admitted);
        o.insert(QStringLiteral("connections_refused"), g.refused);
        o.insert(QStringLiteral("heads_timed_out"), g.timedOut);
        res.set_content(bytes(QJsonDocument(o).toJson(QJsonDocument::Compact)) + "\n", "application/json");
    });
    srv.Get("/admin/attachment", [this, adminAllowed](const httplib::Request& req, httplib::Response& res) {
        if (!adminAllowed(req, res)) return;
        const QByteArray data = m_bureau.attachment(QString::fromStdString(req.get_param_value("id")));
        // A null array means no attachment has that id; the 404 carries no body.
        if (data.isNull()) {
            res.status = 404;
            return;
        }
        res.set_content(bytes(data), "application/octet-stream");
    });

    // This handler runs for error responses on every path; only a 413 on the service path is
    // rewritten, and every other response is left to httplib.
    srv.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A body over the limit is refused before it is read; it still gets a SOAP fault.
        if (res.status == 413 && req.path == kServicePath) {
            fault(res, true,
                  QStringLiteral("The request body is too large (over %1 bytes, or over 8 KiB as a form)")
                      .arg(kMaxRequestBody));
        }
    });
    // Any exception that escapes a route, admin routes included, becomes a generic server fault
    // that carries no detail.
    srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        fault(res, false, QStringLiteral("Internal error"));
    });
    if (m_options.logRequests) {
        // Writes one line per request to stderr: method, path, status and request body size in
        // bytes.
        srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s %d %zu\n", req.method.c_str(), req.path.c_str(), res.status,
                         req.body.size());
        });
    }
}

} // namespace qv::bureau
