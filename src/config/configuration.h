#pragma once
// Loading the configuration file and handing each module its settings.
#include "common/messages.h"
#include "config/inifile.h"
#include "config/settings.h"

#include <QString>

#include <functional>
#include <optional>

namespace qv {

// Every key of the file, read with its default; paths resolved against the program folder.
struct ConfigValues {
    // LocalDB
    QString dataFolder;
    QString mainSchema;
    bool clearOldSlotIdRecords = true;
    bool packDbOnExit = false;
    // Import
    QString importFolder;
    QString importReadyFolder;
    bool autoSearchInImportFolder = false;
    bool copyImportedToReadyFolder = true;
    bool importErrorToFaultFolder = true;
    // Export
    QString exportFolder;
    QString exportRecordsStateFile;
    bool exportRecordsState = false;
    // NetConnect
    QString serviceUrl;
    bool useProxy = false;
    QString proxyHost;
    int proxyPort = 8080;
    QString proxyUserName;
    QString proxyPassword; // in the clear, in memory only
    bool askForProxyPassword = false;
    int autoConnectInterval = 20;
    // Common
    bool checkModulesAtStartUp = true;
    bool debugMode = false;
    bool disableCryptoProvCheck = true;
    bool disableServerSignCheck = false;
    QString statusMessagesMode;
    // Derived
    int sessionTimerIntervalMs = 20 * 60000;
    StatusMessagesMode messagesMode = StatusMessagesMode::Auto;
    OperatorInfo operatorInfo;
    CertSettings clientCert;
    CertSettings databaseCert;
};

namespace config {
// Built-in defaults that are settings of the build.
QString defaultServiceUrl();
QString defaultProxyHost();
// The one spelling of the default client store, as the store list names it.
inline QString defaultClientStore() {
    return QStringLiteral("MY");
}
inline QString repositoryName() {
    return QStringLiteral("IQRT_QV");
}

// "local" (any letter case) and an empty value name the built-in place `programFolder` + `builtIn`;
// any other text is the path as written.
QString resolvePath(const QString& value, const QString& programFolder, const QString& builtIn);
// A folder or file the operator names must be a full path: a relative one would land in whatever the
// working directory happens to be (and the watched import deletes the files it takes in).
bool acceptablePath(const QString& value);
// The message refusing `value` for the setting captioned `what`.
QString relativePathMessage(const QString& what, const QString& value);
// The data folder: resolved as above, trailing "\" and "/" removed.
QString resolveDataFolder(const QString& value, const QString& programFolder);

// "0A:1B:2C" -> three bytes: a byte starts at every third position; (length + 1) / 3 bytes; a text
// shorter than three characters gives three zero bytes, a pair that is no hexadecimal number a zero byte.
QByteArray serialFromText(const QString& text);

StatusMessagesMode messagesModeFromText(const QString& text);

// Reads every key (step 1 of the load) without touching the file or any module.
ConfigValues readValues(const IProfile& ini, const QString& programFolder, IMessageSink& sink);
} // namespace config

// Where the load hands the settings. A module that is not there (yet) is an empty callback.
struct ConfigTargets {
    IMessageSink* messages = nullptr;
    // The operator GUID made in this run while the file could not take it: later loads of the run use
    // it instead of making another one (and write it once the file can be written). Optional.
    QString* unsavedOperatorGuid = nullptr;
    std::function<void(int ms)> setSessionTimerInterval;
    std::function<void(const QString&)> setMainCaption;
    std::function<void(const SchemaRepositoryConfig&)> configureSchemaRepository;
    std::function<void(const StoreSettings&)> configureRecordTable;
    std::function<void(const OperatorInfo&)> configureRecordXml1;
    std::function<void(const OperatorInfo&)> configureRecordXml2;
    std::function<void(const TextDocSettings&)> configureTextDoc;
    std::function<void()> configureInputFormFrame;
    std::function<void()> configureCategoryTreeFrame;
    std::function<void(StatusMessagesMode)> setMessagesMode;
    std::function<void(const CommSettings&)> configureComm;
    std::function<void(const SignerSettings&)> configureSigner;
    std::function<void(const SignerSettings&)> configureCryptoApiSigner;
    std::function<void(const ImportSettings&)> configureImport;
    std::function<void(const ExportSettings&)> configureExport;
    std::function<void(const QString&)> setMainSchemaPath;

    // QuietErrors := not DebugMode, in this order.
    std::function<void(bool)> quietSchemaRepository;
    std::function<void(bool)> quietRecordTable;
    std::function<void(bool)> quietRecordXml1;
    std::function<void(bool)> quietRecordXml2;
    std::function<void(bool)> quietTextDoc;
    std::function<void(bool)> quietInputFormFrame;
    std::function<void(bool)> quietCategoryTreeFrame;
    std::function<void(bool)> quietComm;
    std::function<void(bool)> quietSigner;
    std::function<void(bool)> quietCryptoApiSigner;
    std::function<void(bool)> quietExport;
    std::function<void(bool)> quietImport;
    std::function<void(bool)> quietSlotQueryForm;
    std::function<void(bool)> quietSlotDeleteForm;
    std::function<void(bool)> quietCreditReportQueryForm;
};

// Settings per module from the values.
CommSettings commSettings(const ConfigValues& v);
SignerSettings signerSettings(const ConfigValues& v);
ImportSettings importSettings(const ConfigValues& v);
ExportSettings exportSettings(const ConfigValues& v);

// Loads the configuration and configures the modules, in the fixed order. Writes a new operator GUID
// when the file has none; a file that cannot take it is reported and the GUID kept in memory.
// Throws EQrtError; the caller reports it with the file name.
ConfigValues LoadConfiguration(IProfile& ini, const QString& programFolder, const ConfigTargets& targets);

// The proxy password question: at most once per load of the configuration, and only when asking is
// configured, a proxy is used and a proxy user name is set.
class ProxyPasswordRule {
public:
    // ask(caption, prompt, initial) shows a masked input box; nullopt when the operator cancels.
    using Ask = std::function<std::optional<QString>(const QString& caption, const QString& prompt,
                                                     const QString& initial)>;

    // Call after every load.
    void reset() { m_asked = false; }
    bool asked() const { return m_asked; }

    // Before the first session or connection check after a load. The answer goes to `setPassword`
    // (for the rest of the run, never to the file). Returns true when the question was shown.
    bool askIfDue(const ConfigValues& config, const Ask& ask,
                  const std::function<void(const QString&)>& setPassword);

private:
    bool m_asked = false;
};

} // namespace qv
