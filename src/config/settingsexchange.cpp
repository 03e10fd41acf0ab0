/*
 * Moves the settings dialog's values between the configuration profile and the dialog, and runs
 * the confirmation sequence. FillSettingsDialog reads every key with its default, then asks the
 * optional lists and preselects the configured certificate. WriteSettingsDialog writes the
 * confirmed values back section by section, with the program version last. ConfirmSettingsDialog
 * chains the write, a reload and the readiness check. A std::exception during the fill or the
 * write becomes one error message in the sink, built from the exception text, a fixed suffix and
 * the profile's file name.
 */
#include "config/settingsexchange.h"

#include "common/errors.h"
#include "config/configuration.h"
#include "config/protectedtext.h"
#include "config/sections.h"

namespace qv {

namespace {
using namespace config::section;

// Auto leaves the switch and, like any value the switch does not name, is stored as "auto".
QString modeText(StatusMessagesMode m) {
    switch (m) {
    case StatusMessagesMode::Full:
        return QStringLiteral("full");
    case StatusMessagesMode::Important:
        return QStringLiteral("important");
    case StatusMessagesMode::Auto:
        break;
    }
    return QStringLiteral("auto");
}

// One error line is built from the exception's text, then the suffix, then the file name. The file
// name may be empty, as the reload failure passes none.
void showFailure(IMessageSink& sink, const std::exception& e, const QString& suffix, const QString& file) {
    sink.AddMessage(errorText(e) + suffix + file, MessageKind::Error);
}
} // namespace

// Each key is read with the default it gets when the file lacks it, and folders, schema and export
// file default to the text "local". The reads run in order inside one try, so a throw leaves every
// later field at its SettingsDialogValues default while the fields already read keep their values.
SettingsDialogValues FillSettingsDialog(const IProfile& ini, const SettingsLists& lists, IMessageSink& sink) {
    SettingsDialogValues v;
    const QString local = QStringLiteral("local");
    try {
        v.dataFolder = ini.readString(kLocalDB, QStringLiteral("DataFolder"), local);
        v.mainSchema = ini.readString(kLocalDB, QStringLiteral("MainSchema"), local);
        v.clearOldSlotIdRecords = ini.readBool(kLocalDB, QStringLiteral("ClearOldSlotIdRecords"), false);
        v.packDbOnExit = ini.readBool(kLocalDB, QStringLiteral("PackDBOnExit"), false);
        v.importFolder = ini.readString(kImport, QStringLiteral("ImportFolder"), local);
        v.importReadyFolder = ini.readString(kImport, QStringLiteral("ImportReadyFolder"), local);
        v.autoSearchInImportFolder = ini.readBool(kImport, QStringLiteral("AutoSearchInImportFolder"), false);
        v.copyImportedToReadyFolder =
            ini.readBool(kImport, QStringLiteral("CopyImportedToReadyFolder"), true);
        v.importErrorToFaultFolder = ini.readBool(kImport, QStringLiteral("ImportErrorToFaultFolder"), true);
        v.exportFolder = ini.readString(kExport, QStringLiteral("ExportFolder"), local);
        v.exportRecordsStateFile = ini.readString(kExport, QStringLiteral("ExportRecordsStateFile"), local);
        v.exportRecordsState = ini.readBool(kExport, QStringLiteral("ExportRecordsState"), false);

        v.serviceUrl = ini.readString(kNetConnect, QStringLiteral("ServiceURL"), config::defaultServiceUrl());
        v.useProxy = ini.readBool(kNetConnect, QStringLiteral("UseProxy"), false);
        v.proxyHost = ini.readString(kNetConnect, QStringLiteral("ProxyHost"), config::defaultProxyHost());
        // The port is read as a number and kept as text, as the dialog edits it, so a missing key
        // shows "8080".
        v.proxyPort = QString::number(ini.readInteger(kNetConnect, QStringLiteral("ProxyPort"), 8080));
        v.proxyUserName = ini.readString(kNetConnect, QStringLiteral("ProxyUserName"));
        v.askForProxyPassword = ini.readBool(kNetConnect, QStringLiteral("AskForProxyPassword"), false);
        v.autoConnectInterval = ini.readInteger(kNetConnect, QStringLiteral("AutoConnectInterval"), 20);

        v.checkModulesAtStartUp = ini.readBool(kCommon, QStringLiteral("CheckModulesAtStartUp"), true);
        v.debugMode = ini.readBool(kCommon, QStringLiteral("DebugMode"), false);
        const QString mode =
            ini.readString(kCommon, QStringLiteral("StatusMessagesMode"), QStringLiteral("auto"));
        // Any other text means "show everything" to the load, so the dialog shows it as such.
        v.statusMessagesMode = mode == QLatin1String("auto")        ? StatusMessagesMode::Auto
                               : mode == QLatin1String("important") ? StatusMessagesMode::Important
                                                                    : StatusMessagesMode::Full;

        v.operatorName = ini.readString(kOrganization, QStringLiteral("OperatorName"));
        v.operatorPhone = ini.readString(kOrganization, QStringLiteral("OperatorPhone"));
        v.organizationName = ini.readString(kOrganization, QStringLiteral("OrganizationName"));
        v.organizationFeedback = ini.readString(kOrganization, QStringLiteral("OrganizationFeedback"));
        v.operatorGuid = ini.readString(kOrganization, QStringLiteral("OperatorGuid"));

        v.clientCertStore =
            ini.readString(kCertificates, QStringLiteral("ClientCertStore"), config::defaultClientStore());
        v.currentCertificate.displayName =
            ini.readString(kCertificates, QStringLiteral("CurrentClientCertCN"));
        v.currentCertificate.subject =
            ini.readString(kCertificates, QStringLiteral("CurrentClientCertSubject"));
        v.currentCertificate.serial = ini.readString(kCertificates, QStringLiteral("CurrentClientCertSN"));
        v.currentCertificate.issuer =
            ini.readString(kCertificates, QStringLiteral("CurrentClientCertIssuer"));
        v.databaseCertStore =
            ini.readString(kCertificates, QStringLiteral("DatabaseCertStore"), QStringLiteral("TRUST"));
        // This flag only picks the store location for the certificate list below. It is not kept
        // in the values, so the write never touches this key.
        const bool storeLocal = ini.readBool(kCertificates, QStringLiteral("ClientCertStoreLocal"), false);

        // Last: the only step that may fail on a sound file.
        v.proxyPassword =
            protectedtext::unprotect(ini.readString(kNetConnect, QStringLiteral("ProxyPassword")));
        // The lists come after the password, so a password that cannot be unprotected also leaves
        // the schema, store and certificate lists empty. Each list is asked for only when its
        // function is set.
        if (lists.schemas) v.schemas = lists.schemas();
        if (lists.stores) v.stores = lists.stores();
        if (lists.certificates) {
            v.certificates = lists.certificates(v.clientCertStore, storeLocal);
            // This preselects the first listed certificate that sameCertificate matches with the
            // file's one. With no match, or a file without a serial number, chosenCertificate
            // stays -1 and the write then keeps the old certificate keys.
            for (int i = 0; i < v.certificates.size(); ++i) {
                if (sameCertificate(v.certificates.at(i), v.currentCertificate)) {
                    v.chosenCertificate = i;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        showFailure(sink, e, QStringLiteral(" - Не удалось загрузить конфигурацию, файл: "), ini.fileName());
    }
    return v;
}

// A match needs a non-empty serial on a. Serials compare without regard to case, so "0a:1b"
// matches "0A:1B", while issuers must be equal character for character. Two entries with empty
// serials never match, even with the same issuer.
bool sameCertificate(const CertificateChoice& a, const CertificateChoice& b) {
    return !a.serial.isEmpty() && a.serial.compare(b.serial, Qt::CaseInsensitive) == 0 &&
           a.issuer == b.issuer;
}

// Returns empty when no certificate is chosen or the index lies outside the list. Otherwise it
// looks for any other entry with exactly the same display name, and the first one found produces
// the warning, which names the shared name.
QString duplicateCertificateWarning(const SettingsDialogValues& v) {
    if (v.chosenCertificate < 0 || v.chosenCertificate >= v.certificates.size()) return {};
    const QString name = v.certificates.at(v.chosenCertificate).displayName;
    for (int i = 0; i < v.certificates.size(); ++i)
        if (i != v.chosenCertificate && v.certificates.at(i).displayName == name)
            return QStringLiteral("В выбранном хранилище есть несколько сертификатов с именем \r\n  ") +
                   name +
                   QStringLiteral("\r\nнастоятельно рекомендуется переместить старые одноимённые сертификаты!"
                                  "\r\n\r\nВозможны проблемы связи с ") +
                   QStringLiteral("БКИ");
    return {};
}

// The sections are written in a fixed order inside one try. The first failing write outside the
// certificate block stops all later ones, ClientVer included, and the keys written before it stay
// changed.
bool WriteSettingsDialog(IProfile& ini, const SettingsDialogValues& v, const QString& clientVer,
                         IMessageSink& sink, const std::function<void(const QString&)>& warn) {
    try {
        ini.writeString(kLocalDB, QStringLiteral("DataFolder"), v.dataFolder);
        ini.writeBool(kLocalDB, QStringLiteral("ClearOldSlotIdRecords"), v.clearOldSlotIdRecords);
        ini.writeBool(kLocalDB, QStringLiteral("PackDBOnExit"), v.packDbOnExit);

        ini.writeString(kImport, QStringLiteral("ImportFolder"), v.importFolder);
        ini.writeString(kImport, QStringLiteral("ImportReadyFolder"), v.importReadyFolder);
        ini.writeBool(kImport, QStringLiteral("AutoSearchInImportFolder"), v.autoSearchInImportFolder);
        ini.writeBool(kImport, QStringLiteral("CopyImportedToReadyFolder"), v.copyImportedToReadyFolder);
        ini.writeBool(kImport, QStringLiteral("ImportErrorToFaultFolder"), v.importErrorToFaultFolder);

        ini.writeString(kExport, QStringLiteral("ExportRecordsStateFile"), v.exportRecordsStateFile);
        ini.writeBool(kExport, QStringLiteral("ExportRecordsState"), v.exportRecordsState);

        try {
            // The store name is written before the choice is checked, so it changes even when the
            // throw below skips the certificate keys. A failure on a later key of this block
            // leaves the keys before it already rewritten, and a std::exception thrown by warn is
            // swallowed here too.
            ini.writeString(kCertificates, QStringLiteral("ClientCertStore"), v.clientCertStore);
            if (v.chosenCertificate < 0 || v.chosenCertificate >= v.certificates.size())
                throw EQrtError(QStringLiteral("Сертификат не выбран"));
            const QString warning = duplicateCertificateWarning(v);
            // The warning only informs: the duplicate is still written as the current certificate.
            if (!warning.isEmpty() && warn) warn(warning);
            const CertificateChoice& c = v.certificates.at(v.chosenCertificate);
            ini.writeString(kCertificates, QStringLiteral("CurrentClientCertCN"), c.displayName);
            ini.writeString(kCertificates, QStringLiteral("CurrentClientCertSubject"), c.subject);
            ini.writeString(kCertificates, QStringLiteral("CurrentClientCertSN"), c.serial);
            ini.writeString(kCertificates, QStringLiteral("CurrentClientCertIssuer"), c.issuer);
        } catch (const std::exception&) {
            // The certificate keys keep their old values.
        }
        // An empty store name keeps the file's DatabaseCertStore value.
        if (!v.databaseCertStore.isEmpty())
            ini.writeString(kCertificates, QStringLiteral("DatabaseCertStore"), v.databaseCertStore);

        // The file's address stays when the dialog had none to show.
        if (!v.serviceUrl.isEmpty()) ini.writeString(kNetConnect, QStringLiteral("ServiceURL"), v.serviceUrl);
        ini.writeBool(kNetConnect, QStringLiteral("UseProxy"), v.useProxy);
        ini.writeString(kNetConnect, QStringLiteral("ProxyHost"), v.proxyHost);
        bool portOk = false;
        // The typed port is trimmed and parsed in base 10, and text that is not a number, an empty
        // field included, stores 8080. For example, " 3128 " stores 3128 and "31a8" stores 8080.
        const int port = v.proxyPort.trimmed().toInt(&portOk, 10);
        ini.writeInteger(kNetConnect, QStringLiteral("ProxyPort"), portOk ? port : 8080);
        ini.writeString(kNetConnect, QStringLiteral("ProxyUserName"), v.proxyUserName);
        // Only the protected form of the password reaches the file; FillSettingsDialog turns it
        // back with unprotect.
        ini.writeString(kNetConnect, QStringLiteral("ProxyPassword"),
                        protectedtext::protect(v.proxyPassword));
        ini.writeBool(kNetConnect, QStringLiteral("AskForProxyPassword"), v.askForProxyPassword);
        ini.writeInteger(kNetConnect, QStringLiteral("AutoConnectInterval"), v.autoConnectInterval);

        ini.writeBool(kCommon, QStringLiteral("CheckModulesAtStartUp"), v.checkModulesAtStartUp);
        ini.writeBool(kCommon, QStringLiteral("DebugMode"), v.debugMode);
        ini.writeString(kCommon, QStringLiteral("StatusMessagesMode"), modeText(v.statusMessagesMode));

        ini.writeString(kOrganization, QStringLiteral("OperatorName"), v.operatorName);
        ini.writeString(kOrganization, QStringLiteral("OperatorPhone"), v.operatorPhone);
        ini.writeString(kOrganization, QStringLiteral("OrganizationName"), v.organizationName);
        ini.writeString(kOrganization, QStringLiteral("OrganizationFeedback"), v.organizationFeedback);
        ini.writeString(kOrganization, QStringLiteral("OperatorGuid"), v.operatorGuid);

        // Written last, so the version changes only when every earlier key was written without a
        // failure.
        ini.writeString(kCommon, QStringLiteral("ClientVer"), clientVer);
    } catch (const std::exception& e) {
        showFailure(sink, e, QStringLiteral(" - Не удалось сохранить конфигурацию, файл: "), ini.fileName());
        return false;
    }
    return true;
}

bool ConfirmSettingsDialog(IProfile& ini, const SettingsDialogValues& values, const QString& clientVer,
                           IMessageSink& sink, const std::function<void(const QString&)>& warn,
                           const std::function<void()>& reload, const std::function<void()>& readinessCheck) {
    // The write's result does not stop the rest: the reload and the readiness check run even after
    // a failed write. The return value reports only the write.
    const bool written = WriteSettingsDialog(ini, values, clientVer, sink, warn);
    // What did reach the file is what the modules must work with.
    try {
        // A std::exception from the reload is shown without a file name, and the readiness check
        // still runs.
        if (reload) reload();
    } catch (const std::exception& e) {
        showFailure(sink, e, QStringLiteral(" - Ошибка при настройке модулей"), QString());
    }
    // Unlike the reload, an exception thrown here is not caught and leaves this function.
    if (readinessCheck) readinessCheck();
    return written;
}

} // namespace qv
