/*
 * Tests the program folder helpers and the start-up modules, each in a fresh temporary home. The
 * fixture points QUORVEL_HOME and XDG_CONFIG_HOME into that folder, so the config file, the
 * folders and the tables are made there. A CapturingSink records each message the code reports,
 * with its kind. The tests call InitializeMainWindow with callbacks that keep what they are given,
 * then check the sink messages in order, the files on disk and the accessors.
 */
#include "app/appmodules.h"
#include "common/errors.h"
#include "config/programfolder.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using namespace Qt::StringLiterals;

class AppModulesTest : public ::testing::Test {
protected:
    // A temporary folder that could not be made would send every path below to an unusable place,
    // so the test stops at once.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // The trailing slash matches the form programfolder::path() returns, so paths are built by
    // plain concatenation.
    QString home() const { return dir.path() + u'/'; }
    QTemporaryDir dir;
    // Members are built in declaration order, so dir exists before its path is read here. The
    // ScopedEnv members set the variables for the test's lifetime.
    ScopedEnv qhome{"QUORVEL_HOME", dir.path().toUtf8()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", QDir(dir.path()).filePath(u"xdg"_s).toUtf8()};
    CapturingSink sink;
};

TEST_F(AppModulesTest, ProgramFolderComesFromQuorvelHome) {
    EXPECT_EQ(programfolder::path(), home());
    // One trailing backslash of the folder is dropped and a '/' joins the name: "C:\q\" and "db"
    // give "C:\q/db".
    EXPECT_EQ(programfolder::join(u"C:\\q\\"_s, u"db"_s), u"C:\\q/db"_s);
}

// The expected order is db, auto_import, import_ready, export, log. A file named import_ready
// makes the third step fail, so auto_import already exists and export is never attempted.
TEST_F(AppModulesTest, FoldersAreMadeInOrderAndTheFirstFailureStopsThem) {
    programfolder::createFolders(home());
    for (const QString& f : {u"db"_s, u"auto_import"_s, u"import_ready"_s, u"export"_s, u"log"_s})
        EXPECT_TRUE(QFileInfo(home() + f).isDir()) << f.toStdString();

    QTemporaryDir other;
    writeAll(other.filePath(u"import_ready"_s), "a file in the way");
    try {
        programfolder::createFolders(other.path() + u'/');
        FAIL() << "expected a failure";
    } catch (const EQrtError& e) {
        // The error text ends with the folder that failed, built from the same path that was
        // passed in.
        EXPECT_EQ(e.message(), u"Ошибка при создании папки "_s + other.path() + u"/import_ready"_s);
    }
    EXPECT_TRUE(QFileInfo(other.filePath(u"auto_import"_s)).isDir());
    EXPECT_FALSE(QFileInfo::exists(other.filePath(u"export"_s)));
}

TEST_F(AppModulesTest, ConfigurationFileChoice) {
    struct Case {
        QString given, expected;
        bool message;
    };
    // No name gives the default file in home with no message. A bare name is put in home. A path
    // with a folder is kept. Backslashes become '/'. Whenever a name is given, the message quotes
    // it as typed.
    const Case cases[] = {
        {QString(), home() + u"QRTclient.config"_s, false},
        {u"my.config"_s, home() + u"my.config"_s, true},
        {u"/etc/q/my.config"_s, u"/etc/q/my.config"_s, true},
        {u"conf/my.config"_s, u"conf/my.config"_s, true},
        {u"d:\\work\\my.config"_s, u"d:/work/my.config"_s, true},
    };
    for (const Case& c : cases) {
        // A fresh sink per case keeps each case's messages apart from the fixture sink and from
        // the other cases.
        CapturingSink s;
        EXPECT_EQ(programfolder::configFile(home(), c.given, s), c.expected);
        EXPECT_EQ(s.texts(),
                  c.message ? QStringList{u"Выбран файл конфигурации: "_s + c.given} : QStringList{});
    }
}

TEST_F(AppModulesTest, MainWindowInitialisationLoadsTheConfigurationAndReportsAutoMode) {
    writeAll(
        home() + u"QRTclient.config"_s,
        "[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[NetConnect]\nAutoConnectInterval=1\n");
    StartupOptions o;
    o.autoMode = true;
    AppModules modules(o, sink);
    QString caption, version;
    int interval = 0;
    bool autoStarted = false;
    // The four callbacks are, in order: caption, connect interval in ms, auto start, version text.
    modules.InitializeMainWindow({[&](const QString& c) { caption = c; }, [&](int ms) { interval = ms; },
                                  [&] { autoStarted = true; }, [&](const QString& v) { version = v; }});
    EXPECT_EQ(caption, u"Quorvel Ventra (оператор: Сидоров)"_s);
    // AutoConnectInterval=1 is in minutes: 1 × 60000 gives 60000 ms.
    EXPECT_EQ(interval, 60000);
    EXPECT_TRUE(autoStarted);
    EXPECT_EQ(version, VersionText());
    EXPECT_EQ(sink.texts(),
              (QStringList{u"Модули системы настроены"_s, u"Включен режим АВТОМАТИЧЕСКОЙ ОБРАБОТКИ"_s}));
    // The config file already existed, so this is not a first start.
    EXPECT_FALSE(modules.firstStart());
    EXPECT_TRUE(QFileInfo(home() + u"log"_s).isDir());
    // A GUID is generated even though the file does not give one.
    EXPECT_FALSE(modules.config().operatorInfo.operatorGuid.isEmpty());
}

TEST_F(AppModulesTest, UnwritableConfigurationIsReportedAndStartUpGoesOn) {
    StartupOptions o;
    o.configFile = u"/nonexistent-folder/q.config"_s;
    AppModules modules(o, sink);
    QString caption;
    // Empty callbacks stand for the slots this test does not watch.
    modules.InitializeMainWindow({[&](const QString& c) { caption = c; }, {}, {}, {}});
    ASSERT_GE(sink.messages.size(), 3);
    EXPECT_EQ(sink.messages[0].first, u"Выбран файл конфигурации: /nonexistent-folder/q.config"_s);
    // The failed write is a Notice, not an Error, and the modules are still configured after it.
    EXPECT_EQ(sink.messages[1].second, MessageKind::Notice);
    EXPECT_TRUE(sink.messages[1].first.startsWith(
        u"Не удалось записать файл конфигурации /nonexistent-folder/q.config"_s));
    EXPECT_EQ(sink.messages[2].first, u"Модули системы настроены"_s);
    // No config file was found, so defaults were used and this counts as a first start.
    EXPECT_TRUE(modules.firstStart());
    // The defaults were configured, with a GUID for this run.
    EXPECT_EQ(caption, u"Quorvel Ventra (оператор: )"_s);
    EXPECT_FALSE(modules.config().operatorInfo.operatorGuid.isEmpty());
    EXPECT_TRUE(modules.recordTable().isOpen());
}

// The GUID is the only key the load writes: a file that cannot take it keeps every other setting (the
// table in its configured folder, not an empty one in the built-in place).
TEST_F(AppModulesTest, ConfigurationThatCannotTakeTheGuidStillConfiguresTheModules) {
    const QString config = home() + u"QRTclient.config"_s;
    writeAll(config, "[LocalDB]\nDataFolder=" + (home() + u"otherdb"_s).toUtf8() +
                         "\n[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n");
    ASSERT_TRUE(QDir().mkpath(home() + u"otherdb"_s));
    // A folder where the lock file would go makes every write of the config file fail.
    ASSERT_TRUE(QDir().mkdir(config + u".lock"_s)); // the lock cannot be made: no write succeeds
    AppModules modules({}, sink);
    QString caption;
    modules.InitializeMainWindow({[&](const QString& c) { caption = c; }, {}, {}, {}});
    EXPECT_EQ(caption, u"Quorvel Ventra (оператор: Сидоров)"_s);
    EXPECT_FALSE(modules.firstStart());
    EXPECT_TRUE(modules.recordTable().isOpen());
    EXPECT_TRUE(QFileInfo::exists(home() + u"otherdb/qrtdb.adt"_s));
    EXPECT_FALSE(QFileInfo::exists(home() + u"db/qrtdb.adt"_s));
    // The failed GUID write is reported once, and the load itself is not reported as failed.
    const QStringList notices = sink.texts().filter(u"Идентификатор оператора (OperatorGuid) не сохранён"_s);
    EXPECT_EQ(notices.size(), 1);
    EXPECT_TRUE(sink.texts().filter(u"Не удалось загрузить конфигурацию"_s).isEmpty());
    EXPECT_FALSE(modules.config().operatorInfo.operatorGuid.isEmpty());
}

TEST_F(AppModulesTest, FolderFailureIsReportedAndStartUpGoesOn) {
    // A plain file named db blocks the first folder, so no later folder is made.
    writeAll(home() + u"db"_s, "not a folder");
    AppModules modules({}, sink);
    modules.InitializeMainWindow({});
    ASSERT_GE(sink.messages.size(), 2);
    EXPECT_EQ(sink.messages[0].first, u"Ошибка при создании папки "_s + home() +
                                          u"db - Не удалось создать системную папку для программы"_s);
    EXPECT_EQ(sink.messages[0].second, MessageKind::Error);
    EXPECT_FALSE(QFileInfo::exists(home() + u"log"_s));
    // The table cannot live where a file stands in the way of its folder: reported, start-up goes on.
    EXPECT_TRUE(sink.texts().contains(u"Модули системы настроены"_s));
    // The last message is the record table's open failure, which also stands as an Error.
    EXPECT_EQ(sink.messages.last().second, MessageKind::Error);
    EXPECT_FALSE(modules.recordTable().isOpen());
}

TEST_F(AppModulesTest, BothTablesOpenAtStartAndCloseAtTheEnd) {
    AppModules modules({}, sink);
    modules.InitializeMainWindow({});
    EXPECT_TRUE(modules.recordTable().isOpen());
    EXPECT_TRUE(modules.schemaRepository().isOpen());
    // Both tables are made in the default db folder of home.
    EXPECT_TRUE(QFileInfo::exists(home() + u"db/qrtdb.adt"_s));
    EXPECT_TRUE(QFileInfo::exists(home() + u"db/schemas.adt"_s));
    for (const auto& m : sink.messages)
        EXPECT_NE(m.second, MessageKind::Error) << m.first.toStdString();
    // End closes both tables, after which neither reports open.
    modules.End();
    EXPECT_FALSE(modules.recordTable().isOpen());
    EXPECT_FALSE(modules.schemaRepository().isOpen());
}

TEST_F(AppModulesTest, OnlyTheSlotQueryCommandsAreDispatched) {
    // Only 8001 and 8002 are handled. 0, 1001, 8003 and -8001 call nothing and return false.
    for (int command : {8001, 8002, 0, 1001, 8003, -8001}) {
        QStringList calls;
        const bool handled = AppModules::DispatchExternalCommand(
            command, {[&] { calls << u"restore"_s; }, [&] { calls << u"query"_s; }});
        const bool expected = command == 8001 || command == 8002;
        EXPECT_EQ(handled, expected) << command;
        // Both callbacks run for a handled command, restore first and then query.
        EXPECT_EQ(calls, expected ? (QStringList{u"restore"_s, u"query"_s}) : QStringList{}) << command;
    }
}

TEST_F(AppModulesTest, ReloadReportsItsFailureWithTheModulesSuffix) {
    AppModules modules({}, sink);
    modules.InitializeMainWindow({});
    // The comm target is replaced after start-up with one that throws, so the reload fails at that
    // step.
    modules.configTargets().configureComm = [](const CommSettings&) { throw EQrtError(u"Нет связи"_s); };
    EXPECT_FALSE(modules.ReloadConfiguration());
    // The exception text is reported with " - Ошибка при настройке модулей" added after it.
    EXPECT_EQ(sink.texts().last(), u"Нет связи - Ошибка при настройке модулей"_s);
}
