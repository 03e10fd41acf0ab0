#pragma once
// What the communication tests share: an application object, GOST PKIs made by the project's script
// (cached in the build folder), per-process certificate store locations, the bureau service as a
// child process, and a small CONNECT proxy.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::test {

// The files of one PKI made by scripts/make-demo-pki.sh (ca, bureau, client, server: .pem/.cer/.key)
// and the store folder the script installed it into (ROOT <- ca, TRUST <- bureau, MY <- client).
struct Pki {
    QString files;
    QString stores;
    QString file(const QString& name) const { return files + QLatin1Char('/') + name; }
};

// `variant` names a separate PKI (its own CA); `days` is the validity of its end-entity certificates.
const Pki& pki(const QString& variant = QStringLiteral("main"), int days = 730);

// Per-process store locations; installs a PKI's stores into the user location (replacing what was there).
QString userStores();
void installStores(const Pki& p);
void clearStores();

// The client certificate path as the settings hold it.
QString clientCertPath();

// Component folders of the build.
QString componentsDir();

// bureau-service on loopback, stopped when the object goes.
class BureauProcess {
public:
    struct Options {
        const Pki* pki = nullptr; // its server, bureau and CA files; the client is registered with all rights
        const Pki* serverPki = nullptr; // another PKI's TLS server certificate (untrusted server)
        bool plainHttp = false;
        QStringList extra;
    };
    explicit BureauProcess(const Options& options);
    // The service on the test PKI, its lender registered, with `extra` switches.
    static std::unique_ptr<BureauProcess> withTestPki(QStringList extra = {}, bool plainHttp = false);
    ~BureauProcess();
    int port() const { return m_port; }
    QString url() const; // https://localhost:PORT/InputService/QRTInput.asmx (http:// when plain)
    QString dataDir() const { return m_dataDir; }
    void stop();

private:
    std::unique_ptr<QProcess> m_process;
    QString m_dataDir;
    int m_port = 0;
    bool m_plain = false;
};

// A CONNECT proxy on loopback; with a user set it asks for Basic authentication first.
class ConnectProxy {
public:
    explicit ConnectProxy(QByteArray user = {}, QByteArray password = {});
    ~ConnectProxy();
    int port() const { return m_port; }
    int tunnels() const { return m_tunnels.load(); }
    int refusals() const { return m_refusals.load(); }
    // Every Proxy-Authorization header value seen, and the request heads.
    QList<QByteArray> authorizations() const;

private:
    void serve();
    void handle(int fd);

    QByteArray m_user, m_password;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_tunnels{0};
    std::atomic<int> m_refusals{0};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_auth;
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

} // namespace qv::test
