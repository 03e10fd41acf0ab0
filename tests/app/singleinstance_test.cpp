// Runs the real program: a first copy and a second one that hands its command over.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

class Copy {
public:
    Copy(const QProcessEnvironment& env, const QStringList& args) {
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(QV_QUORVEL_EXE), args);
    }
    ~Copy() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Waits until the copy's standard error holds `text`.
    bool waitFor(const QString& text, int ms = 15000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!err().contains(text)) {
            if (std::chrono::steady_clock::now() > deadline || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return true;
    }
    QString err() {
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return m_err;
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QString m_err;
};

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
    ASSERT_TRUE(first.waitFor(u"start-up check"_s)) << first.err().toStdString();
    // The name as typed names the file, beside the program.
    EXPECT_TRUE(first.err().contains(u"Выбран файл конфигурации: Main.config"_s));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(u"Main.config"_s)));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(u"main.config"_s)));
    EXPECT_TRUE(QFileInfo(dir.filePath(u"auto_import"_s)).isDir());

    QString out, err;
    EXPECT_EQ(runToEnd(env, {u"-cmd:8001"_s}, &out, &err), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(err.contains(u"start-up check"_s)) << "the second copy must not start up";
    ASSERT_TRUE(first.waitFor(u"external command 8001"_s)) << first.err().toStdString();
    EXPECT_TRUE(first.waitFor(u"slot query requested"_s));
    EXPECT_TRUE(first.err().contains(u"restored by a second copy"_s));

    // Another number reaches the first copy but runs nothing.
    EXPECT_EQ(runToEnd(env, {u"-cmd:4242"_s}), 0);
    ASSERT_TRUE(first.waitFor(u"external command 4242"_s));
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
        ASSERT_TRUE(dead.waitFor(u"start-up check"_s)) << dead.err().toStdString();
        dead.process().kill(); // leaves its socket behind
        dead.process().waitForFinished(5000);
    }
    ASSERT_TRUE(QFileInfo::exists(dir.filePath(u"instance"_s)));
    Copy next(env, {u"-cmd:8002"_s});
    ASSERT_TRUE(next.waitFor(u"start-up check"_s)) << next.err().toStdString();
    // Its own command from the command line runs once the window is up.
    EXPECT_TRUE(next.waitFor(u"slot query requested"_s));
    EXPECT_EQ(runToEnd(env, {u"-cmd:8001"_s}), 0);
    EXPECT_TRUE(next.waitFor(u"external command 8001"_s));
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
