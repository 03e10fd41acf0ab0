#include "app/singleinstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QPointer>

#include <unistd.h>

namespace qv {

namespace {
constexpr int kTimeoutMs = 3000;
constexpr qint64 kMaxRequest = 64;
} // namespace

QString SingleInstance::defaultName() {
    const QString overridden = qEnvironmentVariable("QUORVEL_INSTANCE_NAME");
    if (!overridden.isEmpty()) return overridden;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/quorvel.instance");
    return QStringLiteral("quorvel-instance-%1").arg(::getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::handOver(int externalCommand) {
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(kTimeoutMs)) return false;
    socket.write(QByteArray("restore ") + QByteArray::number(externalCommand) + '\n');
    if (!socket.waitForBytesWritten(kTimeoutMs)) return false;
    // The answer tells that the running copy took the request; without it we are not sure anybody listens.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kTimeoutMs)) return false;
    return socket.readLine().trimmed() == "ok";
}

SingleInstance::Role SingleInstance::claim(int externalCommand) {
    // Only one starting copy at a time decides, so a stale socket is never removed under a live one.
    const QString lockPath =
        (m_name.contains(u'/') ? m_name : QDir::temp().filePath(m_name)) + QStringLiteral(".lock");
    auto lock = std::make_unique<QLockFile>(lockPath);
    lock->setStaleLockTime(0);
    if (!lock->tryLock(10 * kTimeoutMs)) {
        m_error = QStringLiteral("lock %1 is held").arg(lockPath);
        return Role::Failed;
    }
    if (handOver(externalCommand)) return Role::Second;
    m_lock = std::move(lock);
    return Role::First;
}

bool SingleInstance::listen() {
    // Nobody answered under the lock, so whatever socket is there belongs to a copy that died.
    QLocalServer::removeServer(m_name);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        m_error = m_server->errorString();
        m_server.reset();
        m_lock.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    m_lock.reset();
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
            if (!line.startsWith("restore ")) {
                socket->abort();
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
