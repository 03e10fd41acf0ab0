/*
 * Tests the settings dialog exchange. FillSettingsDialog reads a profile into
 * SettingsDialogValues, using the store, certificate and schema lists it is given.
 * WriteSettingsDialog writes the values back key by key in a fixed order, and
 * ConfirmSettingsDialog writes, reloads and checks. Most tests use RecordingProfile, an in-memory
 * IProfile that logs each written key and throws on chosen ones, so order and partial writes can
 * be compared with kWriteOrder. The password tests use a real IniFile in a temporary folder, with
 * XDG_CONFIG_HOME pointed into it, to check what reaches the disk and where the key file lies.
 */
#include "common/errors.h"
#include "config/configuration.h"
#include "config/protectedtext.h"
#include "config/settingsexchange.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace qv;
using namespace qv::test;
using namespace Qt::StringLiterals;

namespace {

// Records every write and fails the ones it is told to.
class RecordingProfile final : public IProfile {
public:
    // A fixed name, which appears in the error messages the tests compare.
    QString fileName() const override { return u"/cfg/QRTclient.config"_s; }
    // Values are keyed as section/key with exact case, unlike IniFile.
    bool hasKey(const QString& s, const QString& k) const override { return values.contains(s + u'/' + k); }
    QString readString(const QString& s, const QString& k, const QString& def) const override {
        return values.value(s + u'/' + k, def);
    }
    // A key listed in failOn throws before it is logged or stored, so it is missing from writes.
    void writeString(const QString& s, const QString& k, const QString& v) override {
        if (failOn.contains(k)) throw EQrtError(u"Диск полон"_s);
        writes << s + u'/' + k;
        values[s + u'/' + k] = v;
    }
    // Section/key of each successful write, in order.
    QStringList writes;
    QStringList failOn;
    QMap<QString, QString> values;
};

// Dialog values used by most tests: two certificates with different names, each listed as name,
// subject, serial and issuer, with the first chosen. The password mixes ASCII and Cyrillic, so
// both parts can be looked for in the file.
SettingsDialogValues sampleValues() {
    SettingsDialogValues v;
    v.dataFolder = u"local"_s;
    v.clientCertStore = u"MY"_s;
    v.certificates = {{u"Bank"_s, u"CN=Bank"_s, u"0A:0B"_s, u"CN=CA"_s},
                      {u"Old"_s, u"CN=Old"_s, u"01"_s, u"CN=CA"_s}};
    v.chosenCertificate = 0;
    v.proxyPort = u"3128"_s;
    v.proxyPassword = u"pa$$-секрет"_s;
    v.operatorName = u"Иванов"_s;
    v.operatorGuid = u"{G}"_s;
    return v;
}

// The write order expected for sampleValues when no service URL is given; ClientVer comes last.
const QStringList kWriteOrder = {u"LocalDB/DataFolder"_s,
                                 u"LocalDB/ClearOldSlotIdRecords"_s,
                                 u"LocalDB/PackDBOnExit"_s,
                                 u"Import/ImportFolder"_s,
                                 u"Import/ImportReadyFolder"_s,
                                 u"Import/AutoSearchInImportFolder"_s,
                                 u"Import/CopyImportedToReadyFolder"_s,
                                 u"Import/ImportErrorToFaultFolder"_s,
                                 u"Export/ExportRecordsStateFile"_s,
                                 u"Export/ExportRecordsState"_s,
                                 u"Certificates/ClientCertStore"_s,
                                 u"Certificates/CurrentClientCertCN"_s,
                                 u"Certificates/CurrentClientCertSubject"_s,
                                 u"Certificates/CurrentClientCertSN"_s,
                                 u"Certificates/CurrentClientCertIssuer"_s,
                                 u"NetConnect/UseProxy"_s,
                                 u"NetConnect/ProxyHost"_s,
                                 u"NetConnect/ProxyPort"_s,
                                 u"NetConnect/ProxyUserName"_s,
                                 u"NetConnect/ProxyPassword"_s,
                                 u"NetConnect/AskForProxyPassword"_s,
                                 u"NetConnect/AutoConnectInterval"_s,
                                 u"Common/CheckModulesAtStartUp"_s,
                                 u"Common/DebugMode"_s,
                                 u"Common/StatusMessagesMode"_s,
                                 u"Organization/OperatorName"_s,
                                 u"Organization/OperatorPhone"_s,
                                 u"Organization/OrganizationName"_s,
                                 u"Organization/OrganizationFeedback"_s,
                                 u"Organization/OperatorGuid"_s,
                                 u"Common/ClientVer"_s};

} // namespace

class SettingsExchangeTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScopedEnv xdg{"XDG_CONFIG_HOME", QDir(dir.path()).filePath(u"xdg"_s).toUtf8()};
    CapturingSink sink;
};

TEST_F(SettingsExchangeTest, WritesEveryKeyInItsOrder) {
    RecordingProfile p;
    // Success, with the version string passed here stored as Common/ClientVer.
    EXPECT_TRUE(WriteSettingsDialog(p, sampleValues(), u"0.1.0.1"_s, sink, {}));
    EXPECT_EQ(p.writes, kWriteOrder);
    EXPECT_EQ(p.values[u"NetConnect/ProxyPort"_s], u"3128"_s);
    // The Auto mode is written as the text auto.
    EXPECT_EQ(p.values[u"Common/StatusMessagesMode"_s], u"auto"_s);
    EXPECT_EQ(p.values[u"Certificates/CurrentClientCertSN"_s], u"0A:0B"_s);
    EXPECT_EQ(p.values[u"Common/ClientVer"_s], u"0.1.0.1"_s);
    EXPECT_TRUE(sink.messages.isEmpty());
}

// A failure on a current-certificate key skips that key and the following certificate keys, but
// writing goes on and still succeeds. Any other failure stops at that key, so ProxyHost and
// everything after it are missing, and the call returns false with one Error.
TEST_F(SettingsExchangeTest, CertificateFailuresAreIgnoredOthersStopTheWriting) {
    struct Case {
        QStringList failOn;
        int chosen;
        QStringList missing; // keys not written
        bool ok;
    };
    // The second case chooses no certificate (-1): the four current-certificate keys are left out,
    // but the store is still written.
    const Case cases[] = {
        {{u"CurrentClientCertSubject"_s},
         0,
         {u"Certificates/CurrentClientCertSubject"_s, u"Certificates/CurrentClientCertSN"_s,
          u"Certificates/CurrentClientCertIssuer"_s},
         true},
        {{},
         -1,
         {u"Certificates/CurrentClientCertCN"_s, u"Certificates/CurrentClientCertSubject"_s,
          u"Certificates/CurrentClientCertSN"_s, u"Certificates/CurrentClientCertIssuer"_s},
         true},
        {{u"ProxyHost"_s}, 0, kWriteOrder.mid(kWriteOrder.indexOf(u"NetConnect/ProxyHost"_s)), false},
    };
    for (const Case& c : cases) {
        RecordingProfile p;
        p.failOn = c.failOn;
        CapturingSink s;
        SettingsDialogValues v = sampleValues();
        v.chosenCertificate = c.chosen;
        EXPECT_EQ(WriteSettingsDialog(p, v, u"1"_s, s, {}), c.ok);
        QStringList expected = kWriteOrder;
        for (const QString& m : c.missing)
            expected.removeAll(m);
        EXPECT_EQ(p.writes, expected);
        if (c.ok) {
            EXPECT_TRUE(s.messages.isEmpty());
        } else {
            ASSERT_EQ(s.messages.size(), 1);
            // The text is the write error, then the save-failure notice naming the profile's file.
            EXPECT_EQ(s.messages[0].first,
                      u"Диск полон - Не удалось сохранить конфигурацию, файл: /cfg/QRTclient.config"_s);
            EXPECT_EQ(s.messages[0].second, MessageKind::Error);
        }
    }
}

// A port that is not an integer, e.g. 80a, is written as 8080, and each mode as its lower-case
// name.
TEST_F(SettingsExchangeTest, PortThatIsNoIntegerIs8080AndModesAreWrittenAsText) {
    const std::pair<StatusMessagesMode, QString> modes[] = {{StatusMessagesMode::Full, u"full"_s},
                                                            {StatusMessagesMode::Important, u"important"_s},
                                                            {StatusMessagesMode::Auto, u"auto"_s}};
    for (const auto& [mode, text] : modes) {
        RecordingProfile p;
        SettingsDialogValues v = sampleValues();
        v.proxyPort = u"80a"_s;
        v.statusMessagesMode = mode;
        WriteSettingsDialog(p, v, u"1"_s, sink, {});
        EXPECT_EQ(p.values[u"NetConnect/ProxyPort"_s], u"8080"_s);
        EXPECT_EQ(p.values[u"Common/StatusMessagesMode"_s], text);
    }
}

// A second certificate named Bank produces one warning through the callback, yet the chosen
// certificate's subject is still written.
TEST_F(SettingsExchangeTest, DuplicateCertificateNameIsWarnedAndStillWritten) {
    SettingsDialogValues v = sampleValues();
    v.certificates.append({u"Bank"_s, u"CN=Bank 2"_s, u"0C"_s, u"CN=CA"_s});
    RecordingProfile p;
    QStringList warnings;
    WriteSettingsDialog(p, v, u"1"_s, sink, [&](const QString& w) { warnings << w; });
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(
        warnings[0],
        u"В выбранном хранилище есть несколько сертификатов с именем \r\n  Bank\r\nнастоятельно "
        u"рекомендуется переместить старые одноимённые сертификаты!\r\n\r\nВозможны проблемы связи с БКИ"_s);
    EXPECT_EQ(p.values[u"Certificates/CurrentClientCertSubject"_s], u"CN=Bank"_s);
    // With unique names the warning text is empty.
    EXPECT_TRUE(duplicateCertificateWarning(sampleValues()).isEmpty());
}

// With a real IniFile, the password is stored protected, so neither of its parts appears in the
// file.
TEST_F(SettingsExchangeTest, PasswordNeverReachesTheFileInTheClear) {
    const QString file = dir.filePath(u"QRTclient.config"_s);
    IniFile ini(file);
    ASSERT_TRUE(WriteSettingsDialog(ini, sampleValues(), u"1"_s, sink, {}));
    const QByteArray text = readAll(file);
    EXPECT_FALSE(text.contains("pa$$")) << text.toStdString();
    EXPECT_FALSE(text.contains(u"секрет"_s.toUtf8()));
    const QString stored = IniFile(file).readString(u"NetConnect"_s, u"ProxyPassword"_s);
    EXPECT_TRUE(protectedtext::isProtected(stored));

    // The key file belongs to the user alone.
    struct stat st {};
    // The key file must be readable and writable by its owner alone, and must lie under the
    // temporary folder through XDG_CONFIG_HOME.
    ASSERT_EQ(::stat(QFile::encodeName(protectedtext::keyFilePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(protectedtext::keyFilePath().startsWith(dir.path()));

    // Loading gives the clear password back, to memory only.
    IniFile again(file);
    // Loading returns the clear password in ConfigValues.
    EXPECT_EQ(LoadConfiguration(again, u"/p/"_s, {}).proxyPassword, u"pa$$-секрет"_s);
    // Saving twice never gives the same stored text (fresh nonce).
    WriteSettingsDialog(again, sampleValues(), u"1"_s, sink, {});
    EXPECT_NE(IniFile(file).readString(u"NetConnect"_s, u"ProxyPassword"_s), stored);
}

// A password stored in the clear is read as it is by both load and fill. The next save stores it
// protected, and reading that back gives the same clear text.
TEST_F(SettingsExchangeTest, ClearPasswordFromAnOlderFileIsReadAndProtectedAtTheNextSave) {
    const QString file = dir.filePath(u"QRTclient.config"_s);
    writeAll(file, "[NetConnect]\nProxyPassword=old-clear\n");
    IniFile ini(file);
    EXPECT_EQ(LoadConfiguration(ini, u"/p/"_s, {}).proxyPassword, u"old-clear"_s);
    SettingsDialogValues v = FillSettingsDialog(ini, {}, sink);
    EXPECT_EQ(v.proxyPassword, u"old-clear"_s);
    ASSERT_TRUE(WriteSettingsDialog(ini, v, u"1"_s, sink, {}));
    EXPECT_FALSE(readAll(file).contains("old-clear"));
    EXPECT_EQ(FillSettingsDialog(IniFile(file), {}, sink).proxyPassword, u"old-clear"_s);
}

// Text protected under a key that has since been replaced cannot be opened: unprotect throws an
// EQrtError carrying a message.
TEST_F(SettingsExchangeTest, AnotherUsersKeyCannotOpenThePassword) {
    const QString stored = protectedtext::protect(u"x"_s);
    // Deleting the key file leaves the stored text without the key it was protected with.
    QFile::remove(protectedtext::keyFilePath());
    protectedtext::protect(u"y"_s); // a new key
    try {
        protectedtext::unprotect(stored);
        FAIL() << "expected a failure";
    } catch (const EQrtError& e) {
        EXPECT_FALSE(e.message().isEmpty());
    }
    // Empty text maps to empty text in both directions.
    EXPECT_TRUE(protectedtext::protect(QString()).isEmpty());
    EXPECT_EQ(protectedtext::unprotect(QString()), QString());
}

// Fill on an empty profile with no lists. Unlike LoadConfiguration's defaults, an absent
// ClearOldSlotIdRecords reads as false, and both DataFolder and ExportRecordsStateFile stay as the
// word local rather than a resolved path.
TEST_F(SettingsExchangeTest, FillUsesTheTableDefaultsWithItsTwoDifferences) {
    RecordingProfile p;
    const SettingsDialogValues v = FillSettingsDialog(p, {}, sink);
    EXPECT_FALSE(v.clearOldSlotIdRecords); // absent: unchecked in the dialog
    EXPECT_EQ(v.statusMessagesMode, StatusMessagesMode::Auto);
    EXPECT_EQ(v.dataFolder, u"local"_s);
    EXPECT_EQ(v.exportRecordsStateFile, u"local"_s);
    EXPECT_EQ(v.proxyPort, u"8080"_s);
    EXPECT_EQ(v.proxyHost, config::defaultProxyHost());
    EXPECT_EQ(v.autoConnectInterval, 20);
    EXPECT_TRUE(v.copyImportedToReadyFolder);
    EXPECT_TRUE(v.importErrorToFaultFolder);
    EXPECT_TRUE(v.checkModulesAtStartUp);
    EXPECT_EQ(v.clientCertStore, u"MY"_s); // the store list's spelling
    EXPECT_EQ(v.serviceUrl, config::defaultServiceUrl());

    // Each mode's text reads back as that mode, and ClearOldSlotIdRecords=1 as checked.
    const std::pair<QString, StatusMessagesMode> modes[] = {{u"full"_s, StatusMessagesMode::Full},
                                                            {u"important"_s, StatusMessagesMode::Important},
                                                            {u"auto"_s, StatusMessagesMode::Auto}};
    for (const auto& [text, mode] : modes) {
        RecordingProfile q;
        q.values[u"Common/StatusMessagesMode"_s] = text;
        q.values[u"LocalDB/ClearOldSlotIdRecords"_s] = u"1"_s;
        const SettingsDialogValues w = FillSettingsDialog(q, {}, sink);
        EXPECT_EQ(w.statusMessagesMode, mode);
        EXPECT_TRUE(w.clearOldSlotIdRecords);
    }
    EXPECT_TRUE(sink.messages.isEmpty());
}

TEST_F(SettingsExchangeTest, FillPreselectsTheCurrentCertificateAndReportsFailures) {
    RecordingProfile p;
    p.values[u"Certificates/ClientCertStore"_s] = u"MY"_s;
    p.values[u"Certificates/CurrentClientCertSN"_s] = u"0a:0b"_s;
    p.values[u"Certificates/CurrentClientCertSubject"_s] = u"CN=Bank"_s;
    p.values[u"Certificates/CurrentClientCertIssuer"_s] = u"CN=CA"_s;
    SettingsLists lists;
    QString askedStore;
    // The certificate list must be asked for the store read from the profile.
    lists.certificates = [&](const QString& store, bool) {
        askedStore = store;
        return sampleValues().certificates;
    };
    lists.schemas = [] { return QStringList{u"NPRecord 3.4"_s}; };
    SettingsDialogValues v = FillSettingsDialog(p, lists, sink);
    EXPECT_EQ(askedStore, u"MY"_s);
    // Serial 0a:0b matches 0A:0B despite case, and the issuer agrees, so the first certificate is
    // preselected.
    EXPECT_EQ(v.chosenCertificate, 0);
    EXPECT_EQ(v.schemas, QStringList{u"NPRecord 3.4"_s});

    // A store list that throws is reported once, with the load-failure notice and the file name;
    // the values already read stay in the result.
    lists.stores = []() -> QStringList { throw EQrtError(u"Нет модуля подписи"_s); };
    v = FillSettingsDialog(p, lists, sink);
    ASSERT_EQ(sink.messages.size(), 1);
    EXPECT_EQ(sink.messages[0].first,
              u"Нет модуля подписи - Не удалось загрузить конфигурацию, файл: /cfg/QRTclient.config"_s);
    EXPECT_EQ(v.clientCertStore, u"MY"_s); // what was read is kept for the dialog
}

// The configured certificate is found by issuer and serial number; a renewed certificate has the same
// subject, and another issuer may hand out the same serial.
TEST_F(SettingsExchangeTest, PreselectionMatchesIssuerAndSerialNotTheSubject) {
    SettingsLists lists;
    // Three certificates sharing name and subject, differing only in issuer or serial.
    lists.certificates = [](const QString&, bool) {
        return QList<CertificateChoice>{{u"Bank"_s, u"CN=Bank"_s, u"0A:0B"_s, u"CN=Other CA"_s},
                                        {u"Bank"_s, u"CN=Bank"_s, u"0A:0C"_s, u"CN=CA"_s},
                                        {u"Bank"_s, u"CN=Bank"_s, u"0A:0B"_s, u"CN=CA"_s}};
    };
    struct Case {
        QString serial, issuer, subject;
        int chosen;
    };
    // The first case picks index 2, not 0, because index 0 has another issuer. An empty serial and
    // issuer choose nothing, even when the subject matches.
    const Case cases[] = {
        {u"0a:0b"_s, u"CN=CA"_s, u"CN=Bank"_s, 2},
        {u"0A:0C"_s, u"CN=CA"_s, u"CN=Renamed"_s, 1}, // the subject does not decide
        {u"0A:0B"_s, u"CN=Other CA"_s, QString(), 0},
        {u"0A:0D"_s, u"CN=CA"_s, u"CN=Bank"_s, -1}, // same subject, no such serial
        {QString(), QString(), u"CN=Bank"_s, -1},
    };
    for (const Case& c : cases) {
        RecordingProfile p;
        p.values[u"Certificates/CurrentClientCertSN"_s] = c.serial;
        p.values[u"Certificates/CurrentClientCertIssuer"_s] = c.issuer;
        p.values[u"Certificates/CurrentClientCertSubject"_s] = c.subject;
        EXPECT_EQ(FillSettingsDialog(p, lists, sink).chosenCertificate, c.chosen) << c.serial.toStdString();
    }
}

// The service address is edited in the dialog; a dialog without one leaves the file's address alone.
TEST_F(SettingsExchangeTest, ServiceAddressIsWrittenFirstInItsSectionWhenGiven) {
    // A given service URL is written just before UseProxy. sampleValues has none, so the second
    // profile's address is neither written nor changed, and fill still returns it.
    RecordingProfile p;
    SettingsDialogValues v = sampleValues();
    v.serviceUrl = u"https://bureau.example:8443/InputService/QRTInput.asmx"_s;
    WriteSettingsDialog(p, v, u"1"_s, sink, {});
    QStringList expected = kWriteOrder;
    expected.insert(expected.indexOf(u"NetConnect/UseProxy"_s), u"NetConnect/ServiceURL"_s);
    EXPECT_EQ(p.writes, expected);
    EXPECT_EQ(p.values[u"NetConnect/ServiceURL"_s], v.serviceUrl);

    RecordingProfile q;
    q.values[u"NetConnect/ServiceURL"_s] = u"https://kept/"_s;
    WriteSettingsDialog(q, sampleValues(), u"1"_s, sink, {});
    EXPECT_EQ(q.writes, kWriteOrder);
    EXPECT_EQ(FillSettingsDialog(q, {}, sink).serviceUrl, u"https://kept/"_s);
}

// ConfirmSettingsDialog writes every key, then calls reload. A reload that throws is reported as
// its text followed by the module-setup failure notice, and check still runs after it.
TEST_F(SettingsExchangeTest, ConfirmWritesReloadsThenChecks) {
    RecordingProfile p;
    QStringList steps;
    ConfirmSettingsDialog(
        p, sampleValues(), u"1"_s, sink, {},
        [&] {
            steps << u"reload"_s;
            throw EQrtError(u"Сбой"_s);
        },
        [&] { steps << u"check"_s; });
    EXPECT_EQ(p.writes, kWriteOrder);
    EXPECT_EQ(steps, (QStringList{u"reload"_s, u"check"_s}));
    EXPECT_EQ(sink.texts(), QStringList{u"Сбой - Ошибка при настройке модулей"_s});
}
