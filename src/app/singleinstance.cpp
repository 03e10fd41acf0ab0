#include "app/singleinstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qv {

namespace {
constexpr int kTimeoutMs = 3000;
constexpr unsigned long kRetryMs = 200;
constexpr qint64 kMaxRequest = 64;
} // namespace

QString SingleInstance::defaultName() {
    const QString overridden = qEnvironmentVariable("QUORVEL_INSTANCE_NAME");
    if (!overridden.isEmpty()) return overridden;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/quorvel.instance");
    return QStringLiteral("quorvel-instance-%1").arg(::getuid());
}

QString SingleInstance::lockFileName(const QString& name) {
    return (name.contains(u'/') ? name : QDir::temp().filePath(name)) + QStringLiteral(".alive");
}

SingleInstance::SingleInstance(QString name, Kind kind, QObject* parent)
    : QObject(parent), m_name(std::move(name)), m_kind(kind) {}

SingleInstance::~SingleInstance() {
    m_server.reset();
    releaseLock();
}

void SingleInstance::releaseLock() {
    if (m_lockFd >= 0) ::close(m_lockFd); // drops the lock
    m_lockFd = -1;
}

// The request is "restore <command>" from a window copy and "service" from a service copy; the answer is
// "ok" when the running copy took it, or "busy <kind> <pid>" when it refuses.
SingleInstance::HandOver SingleInstance::handOver(int externalCommand) {
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(kTimeoutMs)) return HandOver::NoAnswer;
    socket.write(m_kind == Kind::Service
                     ? QByteArray("service\n")
                     : QByteArray("restore ") + QByteArray::number(externalCommand) + '\n');
    if (!socket.waitForBytesWritten(kTimeoutMs)) return HandOver::NoAnswer;
    // The answer tells that the running copy took the request; without it we are not sure anybody listens.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kTimeoutMs)) return HandOver::NoAnswer;
    const QList<QByteArray> answer = socket.readLine().trimmed().split(' ');
    if (answer.value(0) == "ok") return HandOver::Taken;
    if (answer.value(0) != "busy") return HandOver::NoAnswer;
    m_holderKind = answer.value(1) == "service" ? Kind::Service : Kind::Window;
    m_holderPid = answer.value(2).toLongLong();
    return HandOver::Refused;
}

SingleInstance::Role SingleInstance::claim(int externalCommand, int waitMs) {
    releaseLock();
    const QString path = lockFileName(m_name);
    // Close-on-exec: a child the program starts must not keep the lock after the program ended.
    m_lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        m_error = QStringLiteral("lock file %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Role::Failed;
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) return Role::First;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error =
                QStringLiteral("lock file %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            releaseLock();
            return Role::Failed;
        }
        // A living copy: it takes the request once it listens, or this copy takes its place once it ends.
        switch (handOver(externalCommand)) {
        case HandOver::Taken:
            releaseLock();
            return Role::Second;
        case HandOver::Refused:
            releaseLock();
            return Role::Refused;
        case HandOver::NoAnswer:
            break;
        }
        if (waited.elapsed() >= waitMs) {
            m_error = QStringLiteral("the running copy holds %1 but does not answer").arg(path);
            releaseLock();
            return Role::Unanswered;
        }
        QThread::msleep(kRetryMs);
    }
}

bool SingleInstance::listen() {
    // This copy holds the lock, so whatever socket is there belongs to a copy that died.
    QLocalServer::removeServer(m_name);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        m_error = m_server->errorString();
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    return true;
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto handle = [this, socket] {
            if (!socket->canReadLine()) {
                // Someone writing without ever ending a line is not a copy of ours.
                if (socket->bytesAvailable() > kMaxRequest) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxRequest).trimmed();
            if (!line.startsWith("restore ") && line != "service") {
                socket->abort();
                return;
            }
            // A service is never brought forward, and a window never hands its place to a service.
            if (m_kind == Kind::Service || line == "service") {
                socket->write("busy " + QByteArray(m_kind == Kind::Service ? "service " : "window ") +
                              QByteArray::number(QCoreApplication::applicationPid()) + '\n');
                socket->flush();
                socket->disconnectFromServer();
                return;
            }
            bool ok = false;
            const int command = line.mid(8).toInt(&ok);
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT restoreRequested();
            if (ok && command != 0) Q_EMIT externalCommandReceived(command);
        };
        connect(socket, &QLocalSocket::readyRead, this, handle);
        if (socket->bytesAvailable() > 0) handle();
    }
}

} // namespace qv
