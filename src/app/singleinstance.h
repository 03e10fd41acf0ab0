#pragma once
// One running copy per user. A second copy hands its external command to the first and ends; a copy run
// as a service takes no hand-over and is taken over by none: whichever of a window copy and a service copy
// comes second is refused, told which copy holds the place, and ends.
//
// A copy is alive while it holds an exclusive lock on the instance's lock file (flock, taken at start
// and kept until the process ends, through the table's pack at exit). The kernel drops the lock when
// the process dies, so only a lock nobody holds lets a new copy take the place over; a copy that holds
// it but does not answer is busy, never dead.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>

namespace qv {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // How long a starting copy keeps offering its request to a copy that holds the lock but does not
    // answer (or waits for it to end) before it gives up.
    static constexpr int kWaitMs = 30000;

    // The per-user name: $QUORVEL_INSTANCE_NAME when set (tests run copies side by side), else a socket
    // in $XDG_RUNTIME_DIR, else one named after the user id in the temporary folder.
    static QString defaultName();
    // The file whose lock the running copy holds.
    static QString lockFileName(const QString& name);

    enum class Kind { Window, Service };

    explicit SingleInstance(QString name = defaultName(), Kind kind = Kind::Window,
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Role {
        First,      // no other copy lives; this one holds the lock until it ends
        Second,     // a running copy took the request
        Refused,    // a running copy of the other kind, or a service, holds the place (holder())
        Unanswered, // a running copy holds the lock but took no request within the wait
        Failed,     // the lock file cannot be used (errorString); the program runs without the rule
    };
    // Needs no application object, so a second copy shows nothing and needs no display.
    Role claim(int externalCommand, int waitMs = kWaitMs);
    // Once the application object exists (after First): replaces a socket left behind by a copy that
    // died and starts taking requests. False (errorString) when the name cannot be served; the lock is
    // kept all the same, so no other copy starts beside this one.
    bool listen();

    QString name() const { return m_name; }
    Kind kind() const { return m_kind; }
    // After Refused: the kind and process id of the copy that holds the place.
    Kind holderKind() const { return m_holderKind; }
    qint64 holderPid() const { return m_holderPid; }
    QString errorString() const { return m_error; }

Q_SIGNALS:
    // Emitted on the GUI thread when a second copy asked the running one to come forward.
    void restoreRequested();
    void externalCommandReceived(int command);

private:
    enum class HandOver { Taken, Refused, NoAnswer };
    HandOver handOver(int externalCommand);
    void onConnection();
    void releaseLock();

    QString m_name;
    Kind m_kind;
    Kind m_holderKind = Kind::Window;
    qint64 m_holderPid = 0;
    QString m_error;
    std::unique_ptr<QLocalServer> m_server;
    int m_lockFd = -1;
};

} // namespace qv
