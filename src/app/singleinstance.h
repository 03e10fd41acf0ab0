#pragma once
// One running copy per user. A second copy hands its external command to the first and ends.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace qv {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The per-user name: $QUORVEL_INSTANCE_NAME when set (tests run copies side by side), else a socket
    // in $XDG_RUNTIME_DIR, else one named after the user id in the temporary folder.
    static QString defaultName();

    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Role { First, Second, Failed };
    // Either hands `externalCommand` (0: none) to a running copy and returns Second, or returns First
    // and holds the right to listen until listen() is called (other starting copies wait for it).
    // Needs no application object, so a second copy shows nothing and needs no display.
    Role claim(int externalCommand);
    // Once the application object exists: replaces a socket left behind by a copy that died and
    // starts taking requests. False (errorString) when the name cannot be served.
    bool listen();

    QString name() const { return m_name; }
    QString errorString() const { return m_error; }

Q_SIGNALS:
    // Emitted on the GUI thread when a second copy asked the running one to come forward.
    void restoreRequested();
    void externalCommandReceived(int command);

private:
    bool handOver(int externalCommand);
    void onConnection();

    QString m_name;
    QString m_error;
    std::unique_ptr<QLocalServer> m_server;
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace qv
