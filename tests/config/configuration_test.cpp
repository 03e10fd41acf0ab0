/*
 * Tests LoadConfiguration, which turns an IniFile and a program folder into ConfigValues and
 * reports through the targets in ConfigTargets, and ProxyPasswordRule, which decides when to
 * prompt for the proxy password. Fixture tests write the config file into a fresh temporary folder
 * and open it with IniFile. They load it with a CapturingSink as the message target, then check
 * the returned values, the captured messages and the file left behind. Where callbacks are set,
 * they also check the order in which modules are configured. One test lowers the process file-size
 * limit so that writing the file fails.
 */
#include "common/errors.h"
#include "config/configuration.h"
#include "config/protectedtext.h"
#include "testsupport.h"

#include <QRegularExpression>

#include <csignal>
#include <sys/resource.h>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using namespace Qt::StringLiterals;

namespace {
// Program folder passed to every load; each expected built-in place below is this prefix plus a
// fixed name, so /opt/quorvel/ with db gives /opt/quorvel/db.
const QString kProgram = u"/opt/quorvel/"_s;
}

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString file() const { return dir.filePath(u"QRTclient.config"_s); }
    // Writes the text as the whole config file, opens it with a fresh IniFile and loads it with
    // only the message target set, so a test can check just the returned values and the captured
    // messages.
    ConfigValues load(const QByteArray& text) {
        writeAll(file(), text);
        IniFile ini(file());
        ConfigTargets t;
        t.messages = &sink;
        return LoadConfiguration(ini, kProgram, t);
    }
    QTemporaryDir dir;
    // Points XDG_CONFIG_HOME at a folder inside the temporary one, so per-user files located
    // through that variable stay out of the real home folder.
    ScopedEnv xdg{"XDG_CONFIG_HOME", QDir(dir.path()).filePath(u"xdg"_s).toUtf8()};
    // Collects each reported message as a text and kind pair; it lives as long as the fixture, so
    // looping tests clear it between cases.
    CapturingSink sink;
};

// An empty file must yield the built-in value for every setting and a freshly made operator GUID,
// which the load writes back as the file's only key.
TEST_F(ConfigurationTest, EmptyFileGivesDefaultsAndGetsAGuid) {
    const ConfigValues v = load("");
    EXPECT_EQ(v.dataFolder, u"/opt/quorvel/db"_s);
    EXPECT_EQ(v.mainSchema, u"/opt/quorvel/iqrt.xsd"_s);
    EXPECT_TRUE(v.clearOldSlotIdRecords);
    EXPECT_FALSE(v.packDbOnExit);
    EXPECT_EQ(v.importFolder, u"/opt/quorvel/auto_import"_s);
    EXPECT_EQ(v.importReadyFolder, u"/opt/quorvel/import_ready"_s);
    EXPECT_FALSE(v.autoSearchInImportFolder);
    EXPECT_TRUE(v.copyImportedToReadyFolder);
    EXPECT_TRUE(v.importErrorToFaultFolder);
    EXPECT_EQ(v.exportFolder, u"/opt/quorvel/export"_s);
    EXPECT_EQ(v.exportRecordsStateFile, u"/opt/quorvel/export/records_state.xml"_s);
    EXPECT_FALSE(v.exportRecordsState);
    EXPECT_EQ(v.serviceUrl, config::defaultServiceUrl());
    EXPECT_TRUE(v.serviceUrl.startsWith(u"https://"_s));
    EXPECT_FALSE(v.useProxy);
    EXPECT_EQ(v.proxyHost, config::defaultProxyHost());
    EXPECT_EQ(v.proxyPort, 8080);
    EXPECT_TRUE(v.proxyUserName.isEmpty());
    EXPECT_TRUE(v.proxyPassword.isEmpty());
    EXPECT_FALSE(v.askForProxyPassword);
    EXPECT_EQ(v.sessionTimerIntervalMs, 20 * 60000);
    EXPECT_TRUE(v.checkModulesAtStartUp);
    EXPECT_FALSE(v.debugMode);
    EXPECT_TRUE(v.disableCryptoProvCheck);
    EXPECT_FALSE(v.disableServerSignCheck);
    EXPECT_EQ(v.messagesMode, StatusMessagesMode::Auto);
    EXPECT_EQ(v.clientCert.storeName, u"MY"_s); // as the store list spells it
    EXPECT_FALSE(v.clientCert.localMachine);
    EXPECT_EQ(v.clientCert.certPath, u"MY\\"_s);
    // With no configured serial the value is three zero bytes, not an empty array.
    EXPECT_EQ(v.clientCert.serial, QByteArray(3, '\0'));
    EXPECT_EQ(v.databaseCert.storeName, u"TRUST"_s);
    EXPECT_FALSE(v.databaseCert.localMachine);

    static const QRegularExpression guid(
        u"^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"_s);
    EXPECT_TRUE(guid.match(v.operatorInfo.operatorGuid).hasMatch())
        << v.operatorInfo.operatorGuid.toStdString();
    // The file now holds exactly that one key.
    EXPECT_EQ(QString::fromUtf8(readAll(file())),
              u"[Organization]\nOperatorGuid="_s + v.operatorInfo.operatorGuid + u'\n');
    // and the next load keeps it.
    IniFile ini(file());
    // This load passes no targets, so the GUID it returns can only come from the file written by
    // the first load.
    EXPECT_EQ(LoadConfiguration(ini, kProgram, {}).operatorInfo.operatorGuid, v.operatorInfo.operatorGuid);
    EXPECT_EQ(sink.texts().last(), u"Модули системы настроены"_s);
}

// Each case is a one-key file plus a check on the field it feeds. The word local in any case, or
// an empty value, means the built-in place. DataFolder loses trailing slashes and backslashes, but
// ImportFolder keeps a trailing backslash. AutoConnectInterval is minutes times 60000, with
// 99999999 clamped to INT_MAX. Non-integer text such as yes or x5 falls back to the default, while
// 2 counts as true.
TEST_F(ConfigurationTest, PathsAndNumbersAsWritten) {
    struct Case {
        QByteArray text;
        std::function<void(const ConfigValues&)> check;
    };
    // For serials, colon-separated hex pairs in either case become bytes, so 0A:1b:FF gives 0A 1B
    // FF. A value without a colon keeps the three-zero default, ZZ becomes a zero byte, and the
    // single-digit groups here add no byte. Unknown message-mode text such as whatever reads as
    // Full.
    const Case cases[] = {
        {"[LocalDB]\nDataFolder=LOCAL\n", [](auto& v) { EXPECT_EQ(v.dataFolder, u"/opt/quorvel/db"_s); }},
        {"[LocalDB]\nDataFolder=Local\n", [](auto& v) { EXPECT_EQ(v.dataFolder, u"/opt/quorvel/db"_s); }},
        {"[LocalDB]\nDataFolder=\n", [](auto& v) { EXPECT_EQ(v.dataFolder, u"/opt/quorvel/db"_s); }},
        {"[LocalDB]\nDataFolder=/srv/qrt\\\\\n", [](auto& v) { EXPECT_EQ(v.dataFolder, u"/srv/qrt"_s); }},
        {"[LocalDB]\nDataFolder=/srv/qrt/\n", [](auto& v) { EXPECT_EQ(v.dataFolder, u"/srv/qrt"_s); }},
        {"[LocalDB]\nMainSchema=lOcAl\n",
         [](auto& v) { EXPECT_EQ(v.mainSchema, u"/opt/quorvel/iqrt.xsd"_s); }},
        {"[LocalDB]\nMainSchema=/x/y.xsd\n", [](auto& v) { EXPECT_EQ(v.mainSchema, u"/x/y.xsd"_s); }},
        {"[Import]\nImportFolder=/in\\\n", [](auto& v) { EXPECT_EQ(v.importFolder, u"/in\\"_s); }},
        {"[Export]\nExportRecordsStateFile=LOCAL\n",
         [](auto& v) { EXPECT_EQ(v.exportRecordsStateFile, u"/opt/quorvel/export/records_state.xml"_s); }},
        {"[NetConnect]\nAutoConnectInterval=1\n",
         [](auto& v) { EXPECT_EQ(v.sessionTimerIntervalMs, 60000); }},
        {"[NetConnect]\nAutoConnectInterval=x5\n",
         [](auto& v) { EXPECT_EQ(v.sessionTimerIntervalMs, 1200000); }},
        {"[NetConnect]\nAutoConnectInterval=99999999\n",
         [](auto& v) { EXPECT_EQ(v.sessionTimerIntervalMs, std::numeric_limits<int>::max()); }},
        {"[NetConnect]\nProxyPort=abc\n", [](auto& v) { EXPECT_EQ(v.proxyPort, 8080); }},
        {"[NetConnect]\nUseProxy=yes\n", [](auto& v) { EXPECT_FALSE(v.useProxy); }},
        {"[NetConnect]\nUseProxy=2\n", [](auto& v) { EXPECT_TRUE(v.useProxy); }},
        {"[LocalDB]\nClearOldSlotIdRecords=true\n", [](auto& v) { EXPECT_TRUE(v.clearOldSlotIdRecords); }},
        {"[LocalDB]\nClearOldSlotIdRecords=0\n", [](auto& v) { EXPECT_FALSE(v.clearOldSlotIdRecords); }},
        {"[Common]\nStatusMessagesMode=important\n",
         [](auto& v) { EXPECT_EQ(v.messagesMode, StatusMessagesMode::Important); }},
        {"[Common]\nStatusMessagesMode=full\n",
         [](auto& v) { EXPECT_EQ(v.messagesMode, StatusMessagesMode::Full); }},
        {"[Common]\nStatusMessagesMode=whatever\n",
         [](auto& v) { EXPECT_EQ(v.messagesMode, StatusMessagesMode::Full); }},
        {"[Certificates]\nCurrentClientCertSN=0A:1b:FF\n",
         [](auto& v) { EXPECT_EQ(v.clientCert.serial, QByteArray("\x0A\x1B\xFF", 3)); }},
        {"[Certificates]\nCurrentClientCertSN=0A\n",
         [](auto& v) { EXPECT_EQ(v.clientCert.serial, QByteArray(3, '\0')); }},
        {"[Certificates]\nCurrentClientCertSN=ZZ:10:2\n",
         [](auto& v) { EXPECT_EQ(v.clientCert.serial, QByteArray("\x00\x10", 2)); }},
        {"[Certificates]\nCurrentClientCertSN=0A:1\n",
         [](auto& v) { EXPECT_EQ(v.clientCert.serial, QByteArray("\x0A", 1)); }},
        {"[Certificates]\nClientCertStore=MY\nClientCertStoreLocal=1\nCurrentClientCertCN=Bank\n"
         "DatabaseCertStore=Root\nDatabaseCertStoreLocal=1\n",
         [](auto& v) {
             // The client certificate path is the store name, a backslash and the configured CN.
             EXPECT_EQ(v.clientCert.certPath, u"MY\\Bank"_s);
             EXPECT_TRUE(v.clientCert.localMachine);
             EXPECT_EQ(v.databaseCert.storeName, u"Root"_s);
             EXPECT_TRUE(v.databaseCert.localMachine);
         }},
    };
    for (const Case& c : cases) {
        // All cases share one loop, so the file text is attached to any failure to show which case
        // broke.
        SCOPED_TRACE(c.text.toStdString());
        c.check(load(c.text));
    }
}

// An empty place is the built-in one; a relative one would resolve against the working directory (and the
// watched import deletes what it takes in), so it is refused with a message and the built-in place used.
TEST_F(ConfigurationTest, EmptyOrRelativePlacesMeanTheBuiltInOne) {
    // The field is picked through a pointer to member, so one loop checks four different place
    // settings.
    struct Case {
        QByteArray text;
        QString ConfigValues::*field;
        QString expected;
        // When set, the case expects exactly one message saying the path must be full.
        bool refused;
    };
    const Case cases[] = {
        {"[Import]\nImportFolder=\n", &ConfigValues::importFolder, u"/opt/quorvel/auto_import"_s, false},
        {"[Import]\nImportFolder=in\n", &ConfigValues::importFolder, u"/opt/quorvel/auto_import"_s, true},
        {"[Import]\nImportFolder=./in\n", &ConfigValues::importFolder, u"/opt/quorvel/auto_import"_s, true},
        {"[Import]\nImportFolder=/var/in\n", &ConfigValues::importFolder, u"/var/in"_s, false},
        {"[Import]\nImportReadyFolder=\n", &ConfigValues::importReadyFolder, u"/opt/quorvel/import_ready"_s,
         false},
        {"[Import]\nImportReadyFolder=done\n", &ConfigValues::importReadyFolder,
         u"/opt/quorvel/import_ready"_s, true},
        {"[LocalDB]\nDataFolder=db2\n", &ConfigValues::dataFolder, u"/opt/quorvel/db"_s, true},
        {"[Export]\nExportRecordsStateFile=\n", &ConfigValues::exportRecordsStateFile,
         u"/opt/quorvel/export/records_state.xml"_s, false},
        {"[Export]\nExportRecordsStateFile=state.xml\n", &ConfigValues::exportRecordsStateFile,
         u"/opt/quorvel/export/records_state.xml"_s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The sink outlives each case, so it is cleared to count only this load's messages.
        sink.messages.clear();
        EXPECT_EQ(load(c.text).*c.field, c.expected);
        // filter keeps every message containing this text, so words around it do not matter.
        const QStringList errors = sink.texts().filter(u"Путь должен быть полным"_s);
        EXPECT_EQ(errors.size(), c.refused ? 1 : 0) << sink.texts().join(u'|').toStdString();
    }
}

// Minutes below one are raised to one with a Notice quoting the raw value. An empty value is not
// an integer, so it takes the 20-minute default without any message.
TEST_F(ConfigurationTest, IntervalBelowOneMinuteIsRaisedToOneWithANotice) {
    struct Case {
        QByteArray value;
        int expectedMs;
        bool notice;
    };
    const Case cases[] = {
        {"0", 60000, true},  {"-5", 60000, true},     {"-2147483648", 60000, true},
        {"1", 60000, false}, {"", 20 * 60000, false}, // no integer: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        sink.messages.clear();
        const ConfigValues v = load("[NetConnect]\nAutoConnectInterval=" + c.value + "\n");
        EXPECT_EQ(v.sessionTimerIntervalMs, c.expectedMs);
        // The stored minutes must agree with the milliseconds, so even for -2147483648 the minutes
        // read 1.
        EXPECT_EQ(v.autoConnectInterval * 60000, c.expectedMs);
        const QStringList notices =
            sink.texts().filter(u"AutoConnectInterval = "_s + QString::fromUtf8(c.value));
        ASSERT_EQ(notices.size(), c.notice ? 1 : 0) << sink.texts().join(u'|').toStdString();
        if (c.notice) {
            // The notice precedes the modules-configured message, so it is the first one captured.
            EXPECT_EQ(sink.messages.first().second, MessageKind::Notice);
        }
    }
}

// A file that cannot take the new GUID keeps every other setting; the GUID made holds for the run and
// reaches the file once it can be written.
TEST_F(ConfigurationTest, UnwritableFileKeepsTheSettingsAndTheRunKeepsOneGuid) {
    // The dash comment pads the file past 1500 bytes, above the 1024-byte limit set below, so no
    // rewrite of it can fit.
    const QByteArray text = "; " + QByteArray(1500, '-') +
                            "\n[LocalDB]\nDataFolder=/srv/db\n[Organization]\nOperatorName=Петров\n";
    writeAll(file(), text);
    IniFile ini(file());
    QString unsaved;
    QString caption;
    ConfigTargets t;
    t.messages = &sink;
    // Receives the GUID that could not be stored; the test expects it to hold the run's GUID and
    // to be emptied once the file takes it.
    t.unsavedOperatorGuid = &unsaved;
    t.setMainCaption = [&](const QString& c) { caption = c; };

    // A file size limit below the file's size: no write of it can succeed, as on a full disk.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 1024 bytes; the hard limit stays, so the saved limit can be put
    // back without privileges.
    rlimit small{1024, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ConfigValues first, second;
    bool threw = false;
    // Exceptions are only recorded here, so the limit and handler are restored before anything is
    // checked.
    try {
        first = LoadConfiguration(ini, kProgram, t);
        second = LoadConfiguration(ini, kProgram, t); // the reload after the settings dialog
    } catch (...) {
        threw = true; // checked once the limit is lifted
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(threw);

    EXPECT_EQ(first.dataFolder, u"/srv/db"_s);
    EXPECT_EQ(caption, u"Quorvel Ventra (оператор: Петров)"_s);
    static const QRegularExpression guid(
        u"^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"_s);
    EXPECT_TRUE(guid.match(first.operatorInfo.operatorGuid).hasMatch());
    EXPECT_EQ(second.operatorInfo.operatorGuid, first.operatorInfo.operatorGuid) << "one GUID per run";
    EXPECT_EQ(unsaved, first.operatorInfo.operatorGuid);
    // There are four messages over the two loads. The first load reports a Notice that names the
    // file and says the GUID holds only until the program ends, then the modules-configured
    // message.
    ASSERT_EQ(sink.messages.size(), 4) << sink.texts().join(u'|').toStdString();
    EXPECT_EQ(sink.messages[0].second, MessageKind::Notice);
    EXPECT_TRUE(sink.messages[0].first.startsWith(u"Не удалось записать файл конфигурации "_s + file()));
    EXPECT_TRUE(sink.messages[0].first.endsWith(
        u" - Идентификатор оператора (OperatorGuid) не сохранён, он действует до завершения программы"_s));
    EXPECT_EQ(sink.messages[1].first, u"Модули системы настроены"_s);
    EXPECT_EQ(readAll(file()), text);

    // Once the file can be written, the run's GUID is the one stored.
    EXPECT_EQ(LoadConfiguration(ini, kProgram, t).operatorInfo.operatorGuid, first.operatorInfo.operatorGuid);
    EXPECT_EQ(IniFile(file()).readString(u"Organization"_s, u"OperatorGuid"_s),
              first.operatorInfo.operatorGuid);
    EXPECT_TRUE(unsaved.isEmpty());
}

// An operator name longer than 255 characters keeps its first 255. A GUID not in the generated
// format, such as {X}, is kept as written.
TEST_F(ConfigurationTest, OperatorTextsAreCutTo255Characters) {
    const QString longName(300, u'Ж');
    const ConfigValues v = load("[Organization]\nOperatorName=" + longName.toUtf8() + "\nOperatorGuid={X}\n");
    EXPECT_EQ(v.operatorInfo.operatorName, QString(255, u'Ж'));
    EXPECT_EQ(v.operatorInfo.operatorGuid, u"{X}"_s);
}

// Every module callback records a line, and the test expects them once each in a fixed order. The
// values come from the file: 2 minutes becomes timer 120000, comm gets the MY store joined to CN
// Bank plus the proxy user and port, and the CryptoAPI signer gets serial 01:02:03 as 010203.
TEST_F(ConfigurationTest, ModulesAreConfiguredInTheirOrder) {
    writeAll(file(), "[Organization]\nOperatorName=Петров\nOperatorGuid={G}\n[Common]\nDebugMode=1\n"
                     "[NetConnect]\nProxyUserName=u\nProxyPort=3128\nAutoConnectInterval=2\n"
                     "[Certificates]\nCurrentClientCertCN=Bank\nCurrentClientCertIssuer="
                     "CA\nCurrentClientCertSN=01:02:03\n");
    IniFile ini(file());
    QStringList calls;
    ConfigTargets t;
    t.messages = &sink;
    // Builds a callback that ignores its arguments and records only the given name, for targets
    // whose values are not checked here.
    auto log = [&calls](const QString& name) { return [&calls, name](auto&&...) { calls << name; }; };
    t.setSessionTimerInterval = [&](int ms) { calls << u"timer %1"_s.arg(ms); };
    t.setMainCaption = [&](const QString& c) { calls << c; };
    t.configureSchemaRepository = [&](const SchemaRepositoryConfig& s) {
        calls << u"schemas "_s + s.dataFolder + u' ' + s.repositoryName + u' ' + s.mainSchema;
    };
    t.configureRecordTable = [&](const StoreSettings& s) { calls << u"table "_s + s.dataFolder; };
    t.configureRecordXml1 = [&](const OperatorInfo& o) { calls << u"xml1 "_s + o.operatorName; };
    t.configureRecordXml2 = [&](const OperatorInfo& o) { calls << u"xml2 "_s + o.operatorGuid; };
    t.configureTextDoc = log(u"textdoc"_s);
    t.configureInputFormFrame = log(u"inputform"_s);
    t.configureCategoryTreeFrame = log(u"tree"_s);
    t.setMessagesMode = log(u"panel"_s);
    t.configureComm = [&](const CommSettings& s) {
        calls << u"comm %1 %2 %3"_s.arg(s.clientCertPath, s.proxyUserName).arg(s.proxyPort);
    };
    t.configureSigner = [&](const SignerSettings& s) { calls << u"signer "_s + s.clientCertIssuer; };
    t.configureCryptoApiSigner = [&](const SignerSettings& s) {
        calls << u"capi "_s + QString::fromLatin1(s.clientCertSerial.toHex());
    };
    t.configureImport = log(u"import"_s);
    t.configureExport = log(u"export"_s);
    t.setMainSchemaPath = log(u"mainschema"_s);
    QList<bool> quiet;
    // Each of the fifteen quiet callbacks appends the flag it receives, so the test sees both that
    // it was called and with what.
    for (auto* f : {&t.quietSchemaRepository, &t.quietRecordTable, &t.quietRecordXml1, &t.quietRecordXml2,
                    &t.quietTextDoc, &t.quietInputFormFrame, &t.quietCategoryTreeFrame, &t.quietComm,
                    &t.quietSigner, &t.quietCryptoApiSigner, &t.quietExport, &t.quietImport,
                    &t.quietSlotQueryForm, &t.quietSlotDeleteForm, &t.quietCreditReportQueryForm})
        *f = [&quiet](bool q) { quiet << q; };

    LoadConfiguration(ini, kProgram, t);
    EXPECT_EQ(calls,
              (QStringList{u"timer 120000"_s, u"Quorvel Ventra (оператор: Петров)"_s,
                           u"schemas /opt/quorvel/db IQRT_QV /opt/quorvel/iqrt.xsd"_s,
                           u"table /opt/quorvel/db"_s, u"xml1 Петров"_s, u"xml2 {G}"_s, u"textdoc"_s,
                           u"inputform"_s, u"tree"_s, u"panel"_s, u"comm MY\\Bank u 3128"_s, u"signer CA"_s,
                           u"capi 010203"_s, u"import"_s, u"export"_s, u"mainschema"_s}));
    // DebugMode=1 makes all fifteen modules non-quiet.
    EXPECT_EQ(quiet, QList<bool>(15, false)); // DebugMode=1
    EXPECT_EQ(sink.texts(), QStringList{u"Модули системы настроены"_s});
}

// A stored password that fails to decrypt leaves the password empty and is reported as an Error,
// while the other keys still load.
TEST_F(ConfigurationTest, UnreadableProtectedPasswordIsReportedWithoutStoppingTheLoad) {
    const QString stored = protectedtext::protect(u"s3cret-пароль"_s);
    QByteArray damaged = stored.toUtf8();
    // Sets the third character from the end to A, or to B when it already is A, so the protected
    // text surely differs from what was stored.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    const ConfigValues v = load("[NetConnect]\nProxyPassword=" + damaged + "\nProxyUserName=user\n");
    EXPECT_TRUE(v.proxyPassword.isEmpty());
    EXPECT_EQ(v.proxyUserName, u"user"_s);
    ASSERT_GE(sink.messages.size(), 2);
    EXPECT_EQ(sink.messages.first().second, MessageKind::Error);
    // No message may carry the clear password.
    for (const QString& m : sink.texts())
        EXPECT_FALSE(m.contains(u"s3cret"_s));
}

// The rule asks only when asking is enabled, a proxy is used and a proxy user is set. Once asked,
// it returns false until reset.
TEST(ProxyPasswordRule, AskedOncePerLoadAndOnlyWhenAProxyUserIsSet) {
    struct Case {
        bool ask, useProxy;
        QString user;
        bool expectAsked;
    };
    const Case cases[] = {
        {true, true, u"u"_s, true},   {true, false, u"u"_s, false},     {true, true, QString(), false},
        {false, true, u"u"_s, false}, {false, false, QString(), false},
    };
    for (const Case& c : cases) {
        ConfigValues v;
        v.askForProxyPassword = c.ask;
        v.useProxy = c.useProxy;
        v.proxyUserName = c.user;
        // The stored password is offered as the prompt's initial text.
        v.proxyPassword = u"stored"_s;
        ProxyPasswordRule rule;
        int shown = 0;
        QString given;
        auto ask = [&](const QString& caption, const QString& prompt,
                       const QString& initial) -> std::optional<QString> {
            ++shown;
            EXPECT_EQ(caption, u"Сеанс связи с БКИ"_s);
            EXPECT_EQ(prompt, u"Пароль для ПРОКСИ-сервера"_s);
            EXPECT_EQ(initial, u"stored"_s);
            return u"typed"_s;
        };
        auto set = [&](const QString& p) { given = p; };
        EXPECT_EQ(rule.askIfDue(v, ask, set), c.expectAsked);
        EXPECT_FALSE(rule.askIfDue(v, ask, set)); // never twice within one load
        EXPECT_EQ(shown, c.expectAsked ? 1 : 0);
        EXPECT_EQ(given, c.expectAsked ? u"typed"_s : QString());
        // reset re-arms the rule, so the first call's outcome is expected again.
        rule.reset(); // the configuration is loaded anew
        EXPECT_EQ(rule.askIfDue(v, ask, set), c.expectAsked);
    }
}

// A cancelled prompt, given as an empty optional, still counts as asked: the setter is not called
// and asked() is true.
TEST(ProxyPasswordRule, CancelKeepsThePasswordAndDoesNotAskAgain) {
    ConfigValues v;
    v.askForProxyPassword = v.useProxy = true;
    v.proxyUserName = u"u"_s;
    ProxyPasswordRule rule;
    bool set = false;
    EXPECT_TRUE(rule.askIfDue(
        v, [](auto&&...) { return std::optional<QString>(); }, [&](const QString&) { set = true; }));
    EXPECT_FALSE(set);
    EXPECT_TRUE(rule.asked());
}
