// Runs the real program: a first copy and a second one that hands its command over.
#include "app/singleinstance.h"
#include "programcopy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using qv::SingleInstance;

namespace {

using Copy = ::test::ProgramCopy;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"QUORVEL_HOME"_s, dir.path());
        env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"xdg"_s));
        env.insert(u"QUORVEL_INSTANCE_NAME"_s, dir.filePath(u"instance"_s));
    }
    QTemporaryDir dir;
    QProcessEnvironment env;
};

int runToEnd(const QProcessEnvironment& env, const QStringList& args, QString* out = nullptr,
             QString* err = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QV_QUORVEL_EXE), args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    if (err) *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

TEST_F(SingleInstanceTest, SecondCopyHandsItsCommandOverAndEnds) {
    Copy first(env, {u"-Config:Main.config"_s});
    ASSERT_TRUE(first.waitForErr(u"start-up check"_s)) << first.err().toStdString();
    // The name as typed names the file, beside the program.
    EXPECT_TRUE(first.err().contains(u"Выбран файл конфигурации: Main.config"_s));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(u"Main.config"_s)));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(u"main.config"_s)));
    EXPECT_TRUE(QFileInfo(dir.filePath(u"auto_import"_s)).isDir());

    QString out, err;
    EXPECT_EQ(runToEnd(env, {u"-cmd:8001"_s}, &out, &err), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(err.contains(u"start-up check"_s)) << "the second copy must not start up";
    ASSERT_TRUE(first.waitForErr(u"external command 8001"_s)) << first.err().toStdString();
    EXPECT_TRUE(first.waitForErr(u"slot query requested"_s));
    EXPECT_TRUE(first.err().contains(u"restored by a second copy"_s));

    // Another number reaches the first copy but runs nothing.
    EXPECT_EQ(runToEnd(env, {u"-cmd:4242"_s}), 0);
    ASSERT_TRUE(first.waitForErr(u"external command 4242"_s));
    EXPECT_EQ(first.err().count(u"slot query requested"_s), 1);

    // A plain second start only brings the first copy forward.
    EXPECT_EQ(runToEnd(env, {}), 0);

    // SIGTERM closes the window the ordinary way.
    first.process().terminate();
    ASSERT_TRUE(first.process().waitForFinished(10000));
    EXPECT_EQ(first.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process().exitCode(), 0);
}

TEST_F(SingleInstanceTest, SocketOfACopyThatDiedIsTakenOver) {
    {
        Copy dead(env, {});
        ASSERT_TRUE(dead.waitForErr(u"start-up check"_s)) << dead.err().toStdString();
        dead.process().kill(); // leaves its socket behind
        dead.process().waitForFinished(5000);
    }
    ASSERT_TRUE(QFileInfo::exists(dir.filePath(u"instance"_s)));
    Copy next(env, {u"-cmd:8002"_s});
    ASSERT_TRUE(next.waitForErr(u"start-up check"_s)) << next.err().toStdString();
    // Its own command from the command line runs once the window is up.
    EXPECT_TRUE(next.waitForErr(u"slot query requested"_s));
    EXPECT_EQ(runToEnd(env, {u"-cmd:8001"_s}), 0);
    EXPECT_TRUE(next.waitForErr(u"external command 8001"_s));
}

// A copy that holds the instance lock but does not answer (its window busy, or packing its table at the
// end) is alive: a second copy never takes its place, however long the answer takes, and starts once the
// lock is gone.
TEST_F(SingleInstanceTest, ABusyCopyIsNeverTakenOver) {
    const QString name = dir.filePath(u"instance"_s);
    // The busy copy: the lock held, a socket that accepts connections and never answers.
    const int lock = ::open(QFile::encodeName(SingleInstance::lockFileName(name)).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(name);
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 8), 0);

    Copy second(env, {u"-cmd:8001"_s});
    // Longer than any answer time-out of a hand-over.
    EXPECT_FALSE(second.waitForErr(u"start-up check"_s, 5000)) << second.err().toStdString();
    EXPECT_EQ(second.process().state(), QProcess::Running) << "it waits for the busy copy";

    // The busy copy ends: its socket file stays behind, its lock goes with the process.
    ::close(server);
    ::close(lock);
    ASSERT_TRUE(second.waitForErr(u"start-up check"_s)) << second.err().toStdString();
    EXPECT_TRUE(second.waitForErr(u"slot query requested"_s));
    EXPECT_EQ(runToEnd(env, {u"-cmd:8002"_s}), 0);
    EXPECT_TRUE(second.waitForErr(u"external command 8002"_s));
}

TEST(SingleInstanceLock, TheLockHolderIsAliveUntilItEnds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = dir.filePath(u"instance"_s);
    {
        SingleInstance first(name);
        ASSERT_EQ(first.claim(0), SingleInstance::Role::First) << first.errorString().toStdString();
        SingleInstance second(name);
        QElapsedTimer waited;
        waited.start();
        EXPECT_EQ(second.claim(8001, 600), SingleInstance::Role::Unanswered);
        EXPECT_GE(waited.elapsed(), 600);
        EXPECT_FALSE(second.errorString().isEmpty());
    }
    SingleInstance next(name);
    EXPECT_EQ(next.claim(0, 600), SingleInstance::Role::First);
    // A lock file that cannot be made: the rule is off, the program still runs.
    SingleInstance nowhere(dir.filePath(u"missing/instance"_s));
    EXPECT_EQ(nowhere.claim(0, 600), SingleInstance::Role::Failed);
}

TEST_F(SingleInstanceTest, HelpNeedsNoDisplayAndNoRunningCopy) {
    QProcessEnvironment bare = env;
    bare.remove(u"QT_QPA_PLATFORM"_s);
    bare.remove(u"DISPLAY"_s);
    bare.remove(u"WAYLAND_DISPLAY"_s);
    QString out, err;
    EXPECT_EQ(runToEnd(bare, {u"-automode"_s, u"/H"_s}, &out, &err), 0);
    EXPECT_TRUE(out.startsWith(u"Quorvel Ventra"_s)) << out.toStdString();
    EXPECT_TRUE(out.contains(
        u"\n   -config:<file_path> : путь к файлу конфигурации (файл создаётся автоматически)\n"_s));
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(u"db"_s))); // nothing started
}
