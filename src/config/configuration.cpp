/*
 * Turns the program's profile into one ConfigValues and hands parts of it to the program's modules
 * through optional callbacks. readValues reads the folder, network and common settings, replacing
 * relative paths and too-short session intervals and reporting both to the message sink.
 * LoadConfiguration adds the certificate and organization settings, and it writes an operator GUID
 * to the profile when none is stored. It then calls each target callback in a fixed order,
 * skipping empty ones. ProxyPasswordRule asks for the proxy password at most once per object.
 */
#include "config/configuration.h"

#include "common/errors.h"
#include "config/protectedtext.h"
#include "config/sections.h"

#include <QDir>
#include <QUuid>

#include <limits>

#ifndef QV_DEFAULT_SERVICE_URL
// Used only when the build defines no other URL and the profile has no ServiceURL.
#define QV_DEFAULT_SERVICE_URL "https://localhost:8443/InputService/QRTInput.asmx"
#endif
#ifndef QV_DEFAULT_PROXY_HOST
#define QV_DEFAULT_PROXY_HOST "192.168.0.1"
#endif

namespace qv {

namespace {
using namespace config::section;

// Caps each operator and organization field at OperatorInfo::kMaxLength characters.
QString cut(const QString& s) {
    return s.left(OperatorInfo::kMaxLength);
}

// Returns -1 for a non-hex character, which serialFromText turns into a zero byte.
int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

// Sessions at least a minute apart, whatever the file says.
constexpr int kMinAutoConnectInterval = 1;

// Empty std::function targets are skipped, so a caller sets only the callbacks for the modules it
// has.
template <typename S> void call(const std::function<void(S)>& f, S v) {
    if (f) f(v);
}
// Struct settings go by const reference through this overload.
template <typename S> void call(const std::function<void(const S&)>& f, const S& v) {
    if (f) f(v);
}
} // namespace

namespace config {

QString defaultServiceUrl() {
    return QStringLiteral(QV_DEFAULT_SERVICE_URL);
}
QString defaultProxyHost() {
    return QStringLiteral(QV_DEFAULT_PROXY_HOST);
}

// With "local", programFolder "/opt/qv/" and builtIn "db" the result is "/opt/qv/db"; no separator
// is added, so programFolder has to end in one.
QString resolvePath(const QString& value, const QString& programFolder, const QString& builtIn) {
    // An empty value names no place; the built-in one is the sound choice.
    if (value.trimmed().isEmpty() || value.compare(QLatin1String("local"), Qt::CaseInsensitive) == 0)
        return programFolder + builtIn;
    return value;
}

bool acceptablePath(const QString& value) {
    const QString v = value.trimmed();
    // Empty and "local" pass because resolvePath maps them; anything else must be absolute once
    // backslashes are turned into slashes.
    return v.isEmpty() || v.compare(QLatin1String("local"), Qt::CaseInsensitive) == 0 ||
           QDir::isAbsolutePath(QDir::fromNativeSeparators(v));
}

QString relativePathMessage(const QString& what, const QString& value) {
    return QStringLiteral("Путь должен быть полным (от корня файловой системы): ") + what +
           QStringLiteral(" - \"") + value + QStringLiteral("\"");
}

QString resolveDataFolder(const QString& value, const QString& programFolder) {
    QString path = resolvePath(value, programFolder, QStringLiteral("db"));
    // "/srv/data//" becomes "/srv/data", while a lone "/" is kept.
    while (path.size() > 1 && (path.endsWith(u'\\') || path.endsWith(u'/')))
        path.chop(1);
    return path;
}

// Reads hex pairs with one separator after each: "0A:1B:2C" has 8 characters, so count = (8+1)/3 =
// 3 bytes, 0x0A 0x1B 0x2C. A pair holding a non-hex digit becomes a zero byte, and text under
// three characters gives three zero bytes.
QByteArray serialFromText(const QString& text) {
    if (text.size() < 3) return QByteArray(3, '\0');
    const qsizetype count = (text.size() + 1) / 3;
    QByteArray out(count, '\0');
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype at = i * 3;
        const int hi = hexDigit(text.at(at));
        const int lo = at + 1 < text.size() ? hexDigit(text.at(at + 1)) : -1;
        out[i] = (hi < 0 || lo < 0) ? '\0' : static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// The comparison is case-sensitive; empty or unknown text gives Full.
StatusMessagesMode messagesModeFromText(const QString& text) {
    if (text == QLatin1String("important")) return StatusMessagesMode::Important;
    if (text == QLatin1String("auto")) return StatusMessagesMode::Auto;
    return StatusMessagesMode::Full;
}

ConfigValues readValues(const IProfile& ini, const QString& pf, IMessageSink& sink) {
    const QString local = QStringLiteral("local");
    // A relative path from a hand-edited file is refused like in the dialog: the built-in place is used.
    auto path = [&](const QString& section, const QString& key) {
        // A missing key reads as "local", so it gives the built-in folder without any message.
        const QString value = ini.readString(section, key, local);
        if (acceptablePath(value)) return value;
        sink.AddMessage(relativePathMessage(section + u'/' + key, value), MessageKind::Error);
        return local;
    };
    ConfigValues v;
    v.dataFolder = resolveDataFolder(path(kLocalDB, QStringLiteral("DataFolder")), pf);
    v.mainSchema = resolvePath(path(kLocalDB, QStringLiteral("MainSchema")), pf, QStringLiteral("iqrt.xsd"));
    v.clearOldSlotIdRecords = ini.readBool(kLocalDB, QStringLiteral("ClearOldSlotIdRecords"), true);
    v.packDbOnExit = ini.readBool(kLocalDB, QStringLiteral("PackDBOnExit"), false);

    v.importFolder =
        resolvePath(path(kImport, QStringLiteral("ImportFolder")), pf, QStringLiteral("auto_import"));
    v.importReadyFolder =
        resolvePath(path(kImport, QStringLiteral("ImportReadyFolder")), pf, QStringLiteral("import_ready"));
    v.autoSearchInImportFolder = ini.readBool(kImport, QStringLiteral("AutoSearchInImportFolder"), false);
    v.copyImportedToReadyFolder = ini.readBool(kImport, QStringLiteral("CopyImportedToReadyFolder"), true);
    v.importErrorToFaultFolder = ini.readBool(kImport, QStringLiteral("ImportErrorToFaultFolder"), true);

    v.exportFolder = resolvePath(path(kExport, QStringLiteral("ExportFolder")), pf, QStringLiteral("export"));
    v.exportRecordsStateFile = resolvePath(path(kExport, QStringLiteral("ExportRecordsStateFile")), pf,
                                           QStringLiteral("export/records_state.xml"));
    v.exportRecordsState = ini.readBool(kExport, QStringLiteral("ExportRecordsState"), false);

    v.serviceUrl = ini.readString(kNetConnect, QStringLiteral("ServiceURL"), defaultServiceUrl());
    v.useProxy = ini.readBool(kNetConnect, QStringLiteral("UseProxy"), false);
    v.proxyHost = ini.readString(kNetConnect, QStringLiteral("ProxyHost"), defaultProxyHost());
    v.proxyPort = ini.readInteger(kNetConnect, QStringLiteral("ProxyPort"), 8080);
    v.proxyUserName = ini.readString(kNetConnect, QStringLiteral("ProxyUserName"));
    try {
        v.proxyPassword =
            protectedtext::unprotect(ini.readString(kNetConnect, QStringLiteral("ProxyPassword")));
    } catch (const EQrtError& e) {
        // One unreadable secret must not keep every other setting from the modules.
        sink.AddMessage(e.message(), MessageKind::Error);
    }
    v.askForProxyPassword = ini.readBool(kNetConnect, QStringLiteral("AskForProxyPassword"), false);
    v.autoConnectInterval = ini.readInteger(kNetConnect, QStringLiteral("AutoConnectInterval"), 20);
    if (v.autoConnectInterval < kMinAutoConnectInterval) {
        // A zero interval would start the sessions back to back against the bureau.
        sink.AddMessage(QStringLiteral("Неверный период автоматического сеанса связи "
                                       "(NetConnect/AutoConnectInterval = %1): сеанс связи будет "
                                       "запускаться не чаще одного раза в минуту")
                            .arg(v.autoConnectInterval),
                        MessageKind::Notice);
        v.autoConnectInterval = kMinAutoConnectInterval;
    }

    v.checkModulesAtStartUp = ini.readBool(kCommon, QStringLiteral("CheckModulesAtStartUp"), true);
    v.debugMode = ini.readBool(kCommon, QStringLiteral("DebugMode"), false);
    v.disableCryptoProvCheck = ini.readBool(kCommon, QStringLiteral("DisableCryptoProvCheck"), true);
    v.disableServerSignCheck = ini.readBool(kCommon, QStringLiteral("DisableServerSignCheck"), false);
    v.statusMessagesMode =
        ini.readString(kCommon, QStringLiteral("StatusMessagesMode"), QStringLiteral("auto"));
    v.messagesMode = messagesModeFromText(v.statusMessagesMode);

    // Minutes are turned into milliseconds in 64 bits: 20 gives 1200000. The clamp keeps very
    // large intervals from overflowing int.
    const qint64 ms = qint64(v.autoConnectInterval) * 60000;
    v.sessionTimerIntervalMs = int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max()));
    return v;
}

} // namespace config

CommSettings commSettings(const ConfigValues& v) {
    return CommSettings{v.serviceUrl, v.useProxy, v.clientCert.certPath, v.proxyPassword, v.proxyUserName,
                        v.proxyPort,  v.proxyHost};
}

SignerSettings signerSettings(const ConfigValues& v) {
    return SignerSettings{v.databaseCert.localMachine, v.databaseCert.storeName, v.clientCert.issuer,
                          v.clientCert.serial,         v.clientCert.storeName,   v.clientCert.localMachine};
}

ImportSettings importSettings(const ConfigValues& v) {
    return ImportSettings{v.importFolder, v.importReadyFolder, v.importErrorToFaultFolder,
                          v.copyImportedToReadyFolder, v.autoSearchInImportFolder};
}

ExportSettings exportSettings(const ConfigValues& v) {
    return ExportSettings{v.exportFolder, v.exportRecordsStateFile, v.exportRecordsState};
}

ConfigValues LoadConfiguration(IProfile& ini, const QString& programFolder, const ConfigTargets& t) {
    NullMessageSink nullSink;
    IMessageSink& sink = t.messages ? *t.messages : nullSink;

    ConfigValues v = config::readValues(ini, programFolder, sink);
    // The session timer is set before the certificate and organization keys are read.
    call(t.setSessionTimerInterval, v.sessionTimerIntervalMs);

    CertSettings& client = v.clientCert;
    client.storeName =
        ini.readString(kCertificates, QStringLiteral("ClientCertStore"), config::defaultClientStore());
    client.localMachine = ini.readBool(kCertificates, QStringLiteral("ClientCertStoreLocal"), false);
    // Store "MY" and CN "Client" give "MY\Client"; with an empty CN the path ends in the
    // backslash.
    client.certPath =
        client.storeName + u'\\' + ini.readString(kCertificates, QStringLiteral("CurrentClientCertCN"));
    client.subject = ini.readString(kCertificates, QStringLiteral("CurrentClientCertSubject"));
    client.issuer = ini.readString(kCertificates, QStringLiteral("CurrentClientCertIssuer"));
    client.serial =
        config::serialFromText(ini.readString(kCertificates, QStringLiteral("CurrentClientCertSN")));
    v.databaseCert.storeName =
        ini.readString(kCertificates, QStringLiteral("DatabaseCertStore"), QStringLiteral("TRUST"));
    v.databaseCert.localMachine =
        ini.readBool(kCertificates, QStringLiteral("DatabaseCertStoreLocal"), false);

    OperatorInfo& op = v.operatorInfo;
    op.operatorName = cut(ini.readString(kOrganization, QStringLiteral("OperatorName")));
    op.operatorPhone = cut(ini.readString(kOrganization, QStringLiteral("OperatorPhone")));
    op.organizationName = cut(ini.readString(kOrganization, QStringLiteral("OrganizationName")));
    op.organizationFeedback = cut(ini.readString(kOrganization, QStringLiteral("OrganizationFeedback")));
    op.operatorGuid = cut(ini.readString(kOrganization, QStringLiteral("OperatorGuid")));
    // A GUID is made only when the profile has none; a GUID left from an earlier failed write in
    // this run is reused, so the operator keeps one identity.
    if (op.operatorGuid.isEmpty()) {
        QString fresh = t.unsavedOperatorGuid ? *t.unsavedOperatorGuid : QString();
        if (fresh.isEmpty()) fresh = QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
        try {
            ini.writeString(kOrganization, QStringLiteral("OperatorGuid"), fresh);
            // The value is read back so the stored text is what is used, with fresh as the
            // default.
            op.operatorGuid = cut(ini.readString(kOrganization, QStringLiteral("OperatorGuid"), fresh));
            // Cleared once saved, so a later load does not write it again.
            if (t.unsavedOperatorGuid) t.unsavedOperatorGuid->clear();
        } catch (const EQrtError& e) {
            // Every other setting is sound: losing them over one key the file cannot take would open
            // an empty table in the built-in folder. The GUID holds for this run and is written later.
            sink.AddMessage(e.message() + QStringLiteral(" - Идентификатор оператора (OperatorGuid) не "
                                                         "сохранён, он действует до завершения программы"),
                            MessageKind::Notice);
            op.operatorGuid = cut(fresh);
            if (t.unsavedOperatorGuid) *t.unsavedOperatorGuid = fresh;
        }
    }

    // The module callbacks run in this fixed order; signerSettings is built twice from the same
    // values, once for each signer.
    call(t.setMainCaption, QStringLiteral("Quorvel Ventra (оператор: ") + op.operatorName + u')');
    call(t.configureSchemaRepository,
         SchemaRepositoryConfig{v.dataFolder, config::repositoryName(), v.mainSchema});
    call(t.configureRecordTable, StoreSettings{v.dataFolder, v.packDbOnExit});
    call(t.configureRecordXml1, op);
    call(t.configureRecordXml2, op);
    call(t.configureTextDoc, TextDocSettings{v.disableServerSignCheck});
    if (t.configureInputFormFrame) t.configureInputFormFrame();
    if (t.configureCategoryTreeFrame) t.configureCategoryTreeFrame();
    call(t.setMessagesMode, v.messagesMode);
    call(t.configureComm, commSettings(v));
    call(t.configureSigner, signerSettings(v));
    call(t.configureCryptoApiSigner, signerSettings(v));
    call(t.configureImport, importSettings(v));
    call(t.configureExport, exportSettings(v));
    call(t.setMainSchemaPath, v.mainSchema);

    // Each listed quiet callback gets the same flag: quiet unless DebugMode is on.
    const bool quiet = !v.debugMode;
    for (const auto* f :
         {&t.quietSchemaRepository, &t.quietRecordTable, &t.quietRecordXml1, &t.quietRecordXml2,
          &t.quietTextDoc, &t.quietInputFormFrame, &t.quietCategoryTreeFrame, &t.quietComm, &t.quietSigner,
          &t.quietCryptoApiSigner, &t.quietExport, &t.quietImport, &t.quietSlotQueryForm,
          &t.quietSlotDeleteForm, &t.quietCreditReportQueryForm})
        call(*f, quiet);

    // This info message is sent even when errors were reported above.
    sink.AddMessage(QStringLiteral("Модули системы настроены"), MessageKind::Info);
    return v;
}

bool ProxyPasswordRule::askIfDue(const ConfigValues& config, const Ask& ask,
                                 const std::function<void(const QString&)>& setPassword) {
    // A question is due only once per object, and only with asking enabled, the proxy in use and a
    // user name set.
    if (m_asked || !config.askForProxyPassword || !config.useProxy || config.proxyUserName.isEmpty())
        return false;
    // Set before asking, so a cancelled question is not repeated, and the method still returns
    // true.
    m_asked = true;
    const std::optional<QString> answer =
        ask(QStringLiteral("Сеанс связи с БКИ"), QStringLiteral("Пароль для ПРОКСИ-сервера"),
            config.proxyPassword);
    // An empty optional, meaning no answer, leaves the stored password unchanged.
    if (answer && setPassword) setPassword(*answer);
    return true;
}

} // namespace qv
