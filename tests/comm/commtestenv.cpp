/*
 * Sets up what the communication tests share as a gtest global environment. SetUp creates a
 * per-process temporary root, points the QUORVEL_* variables into it, removes proxy variables, and
 * makes sure a QCoreApplication exists before any test runs. PKIs come from the project's shell
 * script; makePki caches them on disk across processes, and pki() caches them in memory within one
 * process. BureauProcess starts the service as a child process and reads back its ephemeral
 * loopback port. ConnectProxy runs one thread per connection and records every authorization it
 * sees. Every helper reads g_root or g_pkis, so it may only be called between the environment's
 * SetUp and TearDown.
 */
#include "commtestenv.h"

#include "sign/gostengine.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

namespace {

// Both pointers are created in CommEnvironment::SetUp and deleted in TearDown; every helper below
// needs them to exist.
QTemporaryDir* g_root = nullptr;
// In-process memo of makePki results, keyed by variant and days (e.g. "main/730"), so each process
// looks at the disk cache at most once per key.
QMap<QString, Pki>* g_pkis = nullptr;

// Recreates the tree of from under to, creating to first, and returns false at the first failed
// file copy, leaving the partial copy in place. Each target is removed before copying because
// QFile::copy refuses to overwrite, and each copy is given the source file's permissions.
bool copyTree(const QString& from, const QString& to) {
    QDir().mkpath(to);
    for (const QFileInfo& fi : QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + fi.fileName();
        if (fi.isDir()) {
            if (!copyTree(fi.filePath(), target)) return false;
        } else {
            QFile::remove(target);
            if (!QFile::copy(fi.filePath(), target)) return false;
            QFile::setPermissions(target, QFile::permissions(fi.filePath()));
        }
    }
    return true;
}

// The script's output is kept in the build folder, keyed by the script's text and the variant, so
// that the test processes of one build make each PKI once.
Pki makePki(const QString& variant, int days) {
    // A missing script or a failed run aborts the whole test process rather than failing one test,
    // since no communication test can run without a PKI.
    QFile script(QStringLiteral(QV_PKI_SCRIPT));
    if (!script.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "no PKI script";
        std::abort();
    }
    // The key has the form "<sha1 of script>-<variant>-<days>", e.g. "…-main-730", so editing the
    // script forces a fresh PKI under a new folder.
    QString key =
        QString::fromLatin1(QCryptographicHash::hash(script.readAll(), QCryptographicHash::Sha1).toHex()) +
        QLatin1Char('-') + variant + QLatin1Char('-') + QString::number(days);
    // Short-lived certificates are made afresh every day so that their remaining days stay as asked.
    if (days < 60) key += QLatin1Char('-') + QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    const QString cache = QStringLiteral(QV_PKI_CACHE);
    const QString done = cache + QLatin1Char('/') + key;
    // The "complete" marker is written only after the script succeeds, so a half-built folder is
    // never taken as a finished PKI.
    if (!QFileInfo::exists(done + QStringLiteral("/complete"))) {
        QDir().mkpath(cache);
        // The PKI is built in a uniquely named folder beside the cache so that concurrent test
        // processes never write into the same place. Auto-removal is off because the folder is
        // meant to be renamed into its final place.
        QTemporaryDir work(cache + QStringLiteral("/tmp-XXXXXX"));
        work.setAutoRemove(false);
        QProcess p;
        // The script learns the validity, the store-adding tool and a store location inside the
        // work folder through its environment, and it writes its files to work/files.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_PKI_DAYS"), QString::number(days));
        env.insert(QStringLiteral("STOREADD"), QStringLiteral(QV_STOREADD_EXE));
        env.insert(QStringLiteral("QUORVEL_USER_CERTSTORES"), work.filePath(QStringLiteral("stores")));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("bash"),
                {QStringLiteral(QV_PKI_SCRIPT), work.filePath(QStringLiteral("files"))});
        // The script gets up to two minutes; a timeout or a nonzero exit code aborts the process.
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            ADD_FAILURE() << "PKI script failed: " << p.readAllStandardError().toStdString();
            std::abort();
        }
        // The marker is written before the rename, so the folder appears under its final name
        // already marked complete.
        QFile(work.filePath(QStringLiteral("complete"))).open(QIODevice::WriteOnly);
        // Another test process may have finished first; then its copy is used.
        if (!QDir().rename(work.path(), done)) QDir(work.path()).removeRecursively();
    }
    // Both paths exist at this point, whether this process or another one built the PKI.
    return Pki{done + QStringLiteral("/files"), done + QStringLiteral("/stores")};
}

// Registered during static initialization through g_env; gtest runs its SetUp once before the
// first test and its TearDown after the last one.
class CommEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = new QTemporaryDir;
        g_pkis = new QMap<QString, Pki>;
        // The stores, the machine stores and the home folder all point under the per-process root,
        // so parallel test processes never share them. QUORVEL_COMPONENTS points at the build's
        // component folders.
        qputenv("QUORVEL_USER_CERTSTORES", userStores().toUtf8());
        qputenv("QUORVEL_MACHINE_CERTSTORES", g_root->filePath(QStringLiteral("machine-stores")).toUtf8());
        qputenv("QUORVEL_COMPONENTS", componentsDir().toUtf8());
        qputenv("QUORVEL_HOME", g_root->filePath(QStringLiteral("home")).toUtf8());
        // The tests' proxies are explicit; none from the environment may step in.
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(v);
        // These are static because QCoreApplication keeps references to argc and argv for its
        // whole lifetime. An application that already exists is reused and is not owned here.
        static int argc = 1;
        static char name[] = "comm_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) m_app = std::make_unique<QCoreApplication>(argc, argv);
        sign::ensureGostEngine();
    }
    // The application is destroyed first. Deleting g_root then removes the temporary folder,
    // together with the user stores, the home folder and every bureau data folder inside it.
    void TearDown() override {
        m_app.reset();
        delete g_pkis;
        delete g_root;
    }

private:
    std::unique_ptr<QCoreApplication> m_app;
};

// gtest takes ownership of the environment; the variable exists only so the call runs.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new CommEnvironment);

} // namespace

// Returns a reference into g_pkis. The first call for a given variant/days pair goes through
// makePki, and later calls are served from the map.
const Pki& pki(const QString& variant, int days) {
    const QString key = variant + QLatin1Char('/') + QString::number(days);
    if (!g_pkis->contains(key)) g_pkis->insert(key, makePki(variant, days));
    return (*g_pkis)[key];
}

QString userStores() {
    return g_root->filePath(QStringLiteral("user-stores"));
}

// Afterwards the user store folder does not exist until installStores copies a PKI into it again.
void clearStores() {
    QDir(userStores()).removeRecursively();
}

// The stores are copied rather than used in place, so tests may change them without touching the
// shared cache; a failed copy aborts the process.
void installStores(const Pki& p) {
    clearStores();
    if (!copyTree(p.stores, userStores())) {
        ADD_FAILURE() << "cannot copy the PKI stores";
        std::abort();
    }
}

// The MY part names the store that the PKI's stores fill with the client certificate.
QString clientCertPath() {
    return QStringLiteral("MY\\Иванов Иван Иванович");
}

QString componentsDir() {
    return QStringLiteral(QV_COMPONENTS_DIR);
}

// ---- bureau-service

std::unique_ptr<BureauProcess> BureauProcess::withTestPki(QStringList extra, bool plainHttp) {
    Options o;
    o.pki = &pki();
    o.plainHttp = plainHttp;
    o.extra = std::move(extra);
    return std::make_unique<BureauProcess>(o);
}

BureauProcess::BureauProcess(const Options& o) : m_plain(o.plainHttp) {
    // The counter gives each service started by this process its own data folder under the root:
    // bureau-1, bureau-2, and so on.
    static int counter = 0;
    m_dataDir = g_root->filePath(QStringLiteral("bureau-%1").arg(++counter));
    // Port 0 lets the service choose a free port, which is read from its startup line below.
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), m_dataDir};
    if (o.plainHttp) args << QStringLiteral("--plain-http");
    if (o.pki) {
        const Pki& p = *o.pki;
        // serverPki replaces only the TLS certificate and key. CA, bureau and client files still
        // come from pki, so the client sees a server certificate its CA did not issue.
        const Pki& s = o.serverPki ? *o.serverPki : p;
        args << QStringLiteral("--ca") << p.file(QStringLiteral("ca.pem")) << QStringLiteral("--tls-cert")
             << s.file(QStringLiteral("server.pem")) << QStringLiteral("--tls-key")
             << s.file(QStringLiteral("server.key")) << QStringLiteral("--bureau-cert")
             << p.file(QStringLiteral("bureau.pem")) << QStringLiteral("--bureau-key")
             << p.file(QStringLiteral("bureau.key")) << QStringLiteral("--register-client")
             << p.file(QStringLiteral("client.pem")) + QStringLiteral("=all");
    }
    // A crashed test leaves no service behind.
    args << QStringLiteral("--threads") << QStringLiteral("4") << QStringLiteral("--exit-with-parent");
    // Extra switches are appended after all the default arguments.
    args << o.extra;
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(QStringLiteral(QV_BUREAU_EXE), args);
    QByteArray seen;
    while (m_process->waitForReadyRead(20000)) {
        seen += m_process->readAllStandardOutput();
        const qsizetype at = seen.indexOf("listening on 127.0.0.1:");
        // Both the prefix and the newline after it must have arrived; a line split across two
        // reads waits for the next chunk.
        const qsizetype end = seen.indexOf('\n', at);
        if (at >= 0 && end > at) {
            m_port = seen.mid(at + 23, end - at - 23).trimmed().toInt();
            return;
        }
    }
    // This is a non-fatal failure: the object still exists with m_port 0, so url() names port 0.
    ADD_FAILURE() << "bureau-service did not start: " << m_process->readAllStandardError().toStdString();
}

BureauProcess::~BureauProcess() {
    stop();
}

// Returns at once when no process is running, so calling it again from the destructor after an
// explicit stop does nothing. The process gets 300 ms to exit after terminate before it is killed.
void BureauProcess::stop() {
    if (!m_process || m_process->state() == QProcess::NotRunning) return;
    // A request the service still sleeps on (an injected delay) is not waited for.
    m_process->terminate();
    if (!m_process->waitForFinished(300)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

QString BureauProcess::url() const {
    return QStringLiteral("%1://localhost:%2/InputService/QRTInput.asmx")
        .arg(m_plain ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(m_port);
}

// ---- CONNECT proxy

namespace {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns writing to a closed
// peer into an error return instead of a SIGPIPE; any error or zero-byte send returns false.
bool sendAll(int fd, const QByteArray& data) {
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

// Reads one request head (up to the empty line); false when the peer closed first.
bool readHead(int fd, QByteArray& head) {
    // Reads one byte at a time so that nothing beyond the blank line is taken from the socket;
    // those bytes belong to the tunnel that may follow.
    head.clear();
    char c;
    while (!head.endsWith("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        head.append(c);
        // A head over 64 KiB is treated as if the peer had closed.
        if (head.size() > 65536) return false;
    }
    return true;
}

int connectTo(const QByteArray& hostPort) {
    // Only the port after the last colon is used; the host is ignored and the connection always
    // goes to 127.0.0.1. For example, "bureau.test:8443" reaches loopback port 8443.
    const qsizetype colon = hostPort.lastIndexOf(':');
    const int port = hostPort.mid(colon + 1).toInt();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes in both directions until either side closes or fails, or until stop is set. The 50
// ms poll timeout lets the stop flag end an idle tunnel. Hangup and error flags also lead to recv,
// whose result of zero or less ends the relay.
void relay(int a, int b, const std::atomic<bool>& stop) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop.load()) {
        const int ready = ::poll(fds, 2, 50);
        if (ready < 0) return;
        if (ready == 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            if (!sendAll(fds[1 - i].fd, QByteArray(buffer, n))) return;
        }
    }
}

} // namespace

// Binds to loopback on port 0, learns the chosen port through getsockname, and starts the accept
// thread only after m_port is known.
ConnectProxy::ConnectProxy(QByteArray user, QByteArray password)
    : m_user(std::move(user)), m_password(std::move(password)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 16);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
}

// Sets the stop flag first so that serve and every relay leave their loops within one poll
// timeout. The accept thread is joined before the workers because serve is the only thread that
// appends to m_workers.
ConnectProxy::~ConnectProxy() {
    m_stop.store(true);
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    m_thread.join();
    for (auto& w : m_workers)
        w.join();
}

// Returns a copy taken under the mutex, because workers append to the list concurrently.
QList<QByteArray> ConnectProxy::authorizations() const {
    std::lock_guard lock(m_mutex);
    return m_auth;
}

// Polls with a 100 ms timeout so m_stop is checked regularly. Each accepted connection gets its
// own thread, which closes the client socket when handle returns; these threads are joined only by
// the destructor.
void ConnectProxy::serve() {
    while (!m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) continue;
        m_workers.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

// One connection may carry several request heads. After a 407 the loop reads the client's retry on
// the same connection, while a 405, a 502 or a finished tunnel ends it. Every head is recorded
// before it is judged.
void ConnectProxy::handle(int fd) {
    QByteArray head;
    while (readHead(fd, head)) {
        const QList<QByteArray> lines = head.split('\n');
        // The request line is split on spaces; for "CONNECT localhost:41235 HTTP/1.1", value(0) is
        // the method and value(1) is the target.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        QByteArray auth;
        bool hasAuth = false;
        for (const QByteArray& line : lines) {
            // The header name is matched case-insensitively; the value is the trimmed text after
            // the first colon. If the header appears more than once, the last one wins.
            if (line.toLower().startsWith("proxy-authorization:")) {
                hasAuth = true;
                auth = line.mid(line.indexOf(':') + 1).trimmed();
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_auth << (hasAuth ? auth : QByteArray("<none>"));
        }
        if (first.value(0) != "CONNECT") {
            sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Without a user, every CONNECT is let through. With user "u" and password "p", the
        // expected value is "Basic " followed by the base64 of "u:p"; anything else is counted as
        // a refusal.
        if (!m_user.isEmpty() && auth != "Basic " + (m_user + ':' + m_password).toBase64()) {
            ++m_refusals;
            sendAll(
                fd,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\n\r\n");
            continue;
        }
        const int target = connectTo(first.value(1));
        if (target < 0) {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Counted before the 200 reply is sent, so the count already includes the tunnel by the
        // time the client can use it.
        ++m_tunnels;
        sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        relay(fd, target, m_stop);
        ::close(target);
        return;
    }
}

} // namespace qv::test
