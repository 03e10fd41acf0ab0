/*
 * Runs the settings-merge executable as a separate process inside a temporary folder and checks
 * what it prints, the code it exits with, and the bytes it leaves in each file. Each test writes
 * its input files with write, starts the tool through run, and reads the files back with read.
 * QUORVEL_HOME points at the same temporary folder, so bare file names given to the tool land
 * there. The cases cover where new keys and sections go, how section and key names match
 * regardless of case, which lines survive untouched, argument and missing-file errors, and a write
 * that fails part way.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

// exitCode stays -1 when the child did not exit normally, so a crash or a kill can never look like
// a real exit code.
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

class SettingsMergeTest : public ::testing::Test {
protected:
    // Every path in a test points into dir, so a test stops here if the folder could not be made.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name) const { return dir.filePath(name); }
    // Truncate makes each write start from exactly the given bytes, which matters when a loop
    // rewrites the same file.
    void write(const QString& name, const QByteArray& text) {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    QByteArray read(const QString& name) const {
        QFile f(path(name));
        // A missing file reads as "<missing>", so it can never compare equal to an expected file
        // content.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    RunResult run(const QStringList& args, std::function<void()> childSetup = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Bare file names passed to the tool resolve against this folder, as
        // NewKeysJoinTheOperatorsFile relies on.
        env.insert(u"QUORVEL_HOME"_s, dir.path());
        p.setProcessEnvironment(env);
        // Qt calls the modifier in the child after the fork and before the exec, so limits set
        // there bind only the tool.
        if (childSetup) p.setChildProcessModifier(childSetup);
        p.start(QStringLiteral(QV_SETTINGSMERGE_EXE), args);
        EXPECT_TRUE(p.waitForFinished(20000));
        // A child that exits abnormally is reported as -1, whatever exit code Qt holds for it.
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(SettingsMergeTest, NewKeysJoinTheOperatorsFile) {
    write(u"new.config"_s, "[Common]\nClientVer=2.0\n");
    write(u"QRTclient.config"_s, "[Organization]\nOperatorName=Иванов\n");
    const RunResult r = run({u"new.config"_s, u"QRTclient.config"_s}); // bare names: the program's folder
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The operator's section stays first; the new section is appended after one blank line, and
    // the source file is left as it was.
    EXPECT_EQ(read(u"QRTclient.config"_s),
              "[Organization]\nOperatorName=Иванов\n\n[Common]\nClientVer=2.0\n");
    EXPECT_EQ(read(u"new.config"_s), "[Common]\nClientVer=2.0\n");
}

TEST_F(SettingsMergeTest, ValuesOfTheNewFileWinAlsoWhenEmptyAndOrderIsKept) {
    // "stray=1" comes before any section and is expected to be dropped. [netconnect] matches
    // [NetConnect], so PROXYHOST= replaces ProxyHost in its place with the new spelling and an
    // empty value. NewKey joins the end of that section, and [Extra] is appended after a blank
    // line.
    write(u"new.config"_s, "stray=1\n[netconnect]\nServiceURL=https://bki.example/InputService/"
                           "QRTInput.asmx\nPROXYHOST=\nNewKey=1\n"
                           "[Extra]\nA=1\nB=2\n");
    write(u"old.config"_s,
          "; operator's file\n[LocalDB]\nDataFolder=/srv/db\n[NetConnect]\nProxyHost=10.0.0.1\n"
          "ServiceURL=https://old/\nUseProxy=1\n");
    const RunResult r = run({path(u"new.config"_s), path(u"old.config"_s)});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Sections and keys stay in file order (a key rewritten in its place, as the program writes it);
    // comments stay.
    EXPECT_EQ(read(u"old.config"_s),
              "; operator's file\n[LocalDB]\nDataFolder=/srv/db\n[NetConnect]\nPROXYHOST=\n"
              "ServiceURL=https://bki.example/InputService/QRTInput.asmx\nUseProxy=1\nNewKey=1\n\n"
              "[Extra]\nA=1\nB=2\n");
}

// The tool reads both files as the program does: the first of repeated keys and sections counts, and
// every line the merge does not change (comments, blank lines, lines without "=", the end of the file)
// stays as it was, with the file's line ends.
TEST_F(SettingsMergeTest, TheMergeReadsAsTheProgramAndKeepsEveryOtherLine) {
    // The new file repeats ClientVer as clientver=9.9 and repeats [Common] as [common]. The
    // expected result holds only 2.0 and no DebugMode, so only the first of each repeat counts.
    write(u"new.config"_s, "[Common]\nClientVer=2.0\nclientver=9.9\n[NetConnect]\nProxyPort=3128\n"
                           "[common]\nDebugMode=1\n");
    // The same merge runs once with LF line ends and once with CRLF; lines turns every "\n" in a
    // text into the current end.
    for (const QByteArray& eol : {QByteArray("\n"), QByteArray("\r\n")}) {
        SCOPED_TRACE(eol == "\n" ? "LF" : "CRLF");
        auto lines = [&eol](QByteArray text) { return text.replace("\n", eol); };
        // Only the first ClientVer is rewritten, and its "; old version" tail is dropped with the
        // old value. The second ClientVer=0.5 and the line without "=" stay as they were.
        write(u"old.config"_s, lines("; Настройки оператора\n\n[Common]\nClientVer=1.0   ; old version\n"
                                     "ClientVer=0.5\nnot a key line\n\n[NetConnect]\nProxyPort=8080\n\n"
                                     "; the end\n"));
        const RunResult r = run({u"new.config"_s, u"old.config"_s});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(read(u"old.config"_s),
                  lines("; Настройки оператора\n\n[Common]\nClientVer=2.0\nClientVer=0.5\nnot a key line\n\n"
                        "[NetConnect]\nProxyPort=3128\n\n; the end\n"));
    }
}

TEST_F(SettingsMergeTest, FewerThanTwoArgumentsShowTheUsageAndChangeNothing) {
    write(u"old.config"_s, "[A]\nx=1\n");
    // No arguments and a single argument are both rejected, and the existing file is left alone.
    for (const QStringList& args : {QStringList{}, QStringList{path(u"old.config"_s)}}) {
        const RunResult r = run(args);
        EXPECT_NE(r.exitCode, 0);
        // The usage text goes to standard output, not standard error, and must match exactly.
        EXPECT_EQ(r.out, u"Usage: settingsmerge.exe <new config> <updating config>\n"_s);
        EXPECT_EQ(read(u"old.config"_s), "[A]\nx=1\n");
    }
}

TEST_F(SettingsMergeTest, MissingFileIsReportedFirstNewThenTarget) {
    write(u"new.config"_s, "[A]\nx=2\n");
    write(u"old.config"_s, "[A]\nx=1\n");
    struct Case {
        QString newName, oldName, reported;
    };
    // When both files are missing, the new file is the one reported. The reported name is the full
    // path even though bare names were passed.
    const Case cases[] = {
        {u"absent-new.config"_s, u"absent-old.config"_s, path(u"absent-new.config"_s)},
        {u"new.config"_s, u"absent-old.config"_s, path(u"absent-old.config"_s)},
        {u"absent-new.config"_s, u"old.config"_s, path(u"absent-new.config"_s)},
    };
    for (const Case& c : cases) {
        // A third argument is passed to show that extra arguments do not stop the run.
        const RunResult r = run({c.newName, c.oldName, u"ignored"_s});
        EXPECT_EQ(r.exitCode, 1);
        // The message has a CRLF after its first line and a plain LF after the path.
        EXPECT_EQ(r.err, u"Не удалось загрузить файл конфигурации\r\n"_s + c.reported + u'\n');
        EXPECT_TRUE(r.out.isEmpty());
    }
    EXPECT_EQ(read(u"old.config"_s), "[A]\nx=1\n");
    // A missing target is reported, not created.
    EXPECT_FALSE(QFile::exists(path(u"absent-old.config"_s)));
}

TEST_F(SettingsMergeTest, FailedWriteLeavesTheTargetWhole) {
    // A 4000-byte value pushes the merged file well past the child's 1 KiB limit. The 300-byte
    // original fits under it.
    write(u"new.config"_s, "[Common]\nClientVer=" + QByteArray(4000, 'v') + "\n");
    const QByteArray old = "[Organization]\nOperatorName=" + QByteArray(300, 'o') + "\n";
    write(u"old.config"_s, old);
    // The child may not write more than 1 KiB to any file; the write fails instead of killing it.
    const RunResult r = run({path(u"new.config"_s), path(u"old.config"_s)}, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft and hard limits are both 1024 bytes, so the child cannot raise its own limit.
        rlimit lim{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.startsWith(u"Не удалось записать файл конфигурации\r\n"_s + path(u"old.config"_s)))
        << r.err.toStdString();
    EXPECT_EQ(read(u"old.config"_s), old);
    // Exactly the two input files remain, so any temporary file made for the write was removed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no leftovers
}
