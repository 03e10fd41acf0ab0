/*
 * Creates the program's modules, connects them to the configuration and shuts them down. The
 * constructor builds each module once, in a fixed order, and wireModules fills m_targets with
 * callbacks; loading the configuration calls these callbacks to push settings into the matching
 * module. InitializeMainWindow creates the program folders, loads the configuration file, opens
 * the record table and refreshes the component registry. LoadConfiguration and ReloadConfiguration
 * can be called again later, and each load also passes its result on to the workflow logic and the
 * readiness check. End releases the modules in a set order and closes the schema repository and
 * the record table last. End does nothing after its first call, so the destructor can always call
 * it.
 */
#include "app/appmodules.h"

#include "app/startupsink.h"
#include "comm/commmodule.h"
#include "common/errors.h"
#include "config/programfolder.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "logic/workflowlogic.h"
#include "readiness/componentitems.h"
#include "readiness/readinesscheck.h"
#include "schema/schemarepository.h"
#include "sign/cryptoapisigner.h"
#include "sign/signermodule.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qv {

AppModules::AppModules(StartupOptions options, IMessageSink& messages)
    : m_options(std::move(options)), m_messages(messages), m_programFolder(programfolder::path()) {
    // These pointers refer to members of this object, so the targets are valid only while it
    // lives.
    m_targets.messages = &m_messages;
    m_targets.unsavedOperatorGuid = &m_unsavedOperatorGuid;
    // Created once, in this order (the communication facade, import, export, the component registry
    // and the workflow logic join as they are built). The text document module works on both signers,
    // so the CryptoAPI signer is made just before it.
    m_table = std::make_unique<TDataModule1>();
    m_schemas = std::make_unique<TSchemaRepository>();
    m_comm = std::make_unique<TCommModule>();
    m_signer = std::make_unique<TSignerModule>();
    m_export = std::make_unique<TExportModule>();
    // The schema repository must already exist here, because the component registry and both
    // record modules receive its pointer.
    m_components = std::make_unique<TComponentItems>(m_schemas.get());
    m_recordXml1 = std::make_unique<TXmlRecordModule>(m_schemas.get());
    m_recordXml2 = std::make_unique<TXmlRecordModule>(m_schemas.get());
    m_cryptoSigner = std::make_unique<TCryptoApiSigner>();
    // Holds references to both signers, which are created above.
    m_textDoc = std::make_unique<TTextDocModule>(*m_cryptoSigner, *m_signer);
    m_logic = std::make_unique<TBLogic>();
    m_logic->setMessageSink(&m_messages);
    m_logic->setSigners(m_signer.get(), m_cryptoSigner.get());
    // Imports work with the background record module, beside the one the operator sees.
    m_import =
        std::make_unique<TImportModule>(*m_table, *m_recordXml2, *m_logic, m_export.get(), &m_messages);
    // Holds references to the component registry, the communication module and the signer, all
    // built above.
    m_readiness = std::make_unique<ReadinessCheck>(*m_components, *m_comm, *m_signer, m_messages);
    m_table->setMessageSink(&m_messages);
    m_table->setSchemaSource(m_schemas.get());
    // The targets are filled only once every module exists. The callbacks reach the modules
    // through this when they are called.
    wireModules();
}

void AppModules::wireModules() {
    auto& t = m_targets;
    // The repository is closed if it is open, then reopened with the new folder and names. It
    // keeps its current quiet-errors flag.
    t.configureSchemaRepository = [this](const SchemaRepositoryConfig& c) {
        SchemaRepositorySettings s;
        s.dataFolder = c.dataFolder;
        s.defaultSchemaName = c.repositoryName;
        s.mainSchemaPath = c.mainSchema;
        s.quietErrors = m_schemas->quietErrors();
        if (m_schemas->isOpen()) m_schemas->Close();
        OpenSchemaRepository(*m_schemas, s, m_messages);
    };
    t.configureRecordTable = [this](const StoreSettings& s) {
        // Only a new data folder on an open table closes and reopens it. For example, open on "A"
        // with settings "B": the table is reopened at "B" and readiness is updated. Settings "A"
        // again only call Configure.
        const bool moved = m_table->isOpen() && s.dataFolder != m_tableSettings.dataFolder;
        // Stored before the reopen, because OpenRecordTable reads m_tableSettings.
        m_tableSettings.dataFolder = s.dataFolder;
        m_tableSettings.packOnExit = s.packOnExit;
        if (moved) {
            CloseRecordTable(*m_table);
            m_tableOpen = OpenRecordTable();
            m_readiness->setDatabaseReady(m_tableOpen);
        } else {
            m_table->Configure(s.dataFolder, s.packOnExit);
        }
    };
    // Shared by both record modules, so they receive the same operator data.
    auto operatorData = [](const OperatorInfo& op) {
        return TXmlRecordModule::OperatorData{op.operatorName, op.operatorPhone, op.organizationName,
                                              op.organizationFeedback, op.operatorGuid};
    };
    t.configureRecordXml1 = [this, operatorData](const OperatorInfo& op) {
        m_recordXml1->setOperatorInfo(operatorData(op));
    };
    t.configureRecordXml2 = [this, operatorData](const OperatorInfo& op) {
        m_recordXml2->setOperatorInfo(operatorData(op));
    };
    t.configureTextDoc = [this](const TextDocSettings& s) {
        m_textDoc->BureauCheckDisabled = s.disableServerSignCheck;
    };
    t.configureSigner = [this](const SignerSettings& s) {
        m_signer->Configure(s.databaseStoreLocal, s.databaseStoreName, s.clientCertIssuer, s.clientCertSerial,
                            s.clientStoreName, s.clientStoreLocal);
    };
    t.configureCryptoApiSigner = [this](const SignerSettings& s) {
        m_cryptoSigner->Configure(s.databaseStoreLocal, s.databaseStoreName, s.clientCertIssuer,
                                  s.clientCertSerial, s.clientStoreName, s.clientStoreLocal);
    };
    t.configureComm = [this](const CommSettings& s) { m_comm->Configure(s); };
    t.quietComm = [this](bool q) { m_comm->setQuietErrors(q); };
    t.configureExport = [this](const ExportSettings& s) {
        m_export->Configure(s.exportFolder, s.recordsStateFile, s.exportRecordsState);
    };
    t.quietExport = [this](bool q) { m_export->setQuietErrors(q); };
    t.configureImport = [this](const ImportSettings& s) {
        m_import->Configure(s.importFolder, s.readyFolder, s.errorToFaultFolder, s.copyImportedToReadyFolder,
                            s.autoSearchInImportFolder);
    };
    t.quietImport = [this](bool q) { m_import->setQuietErrors(q); };
    // The hook is optional. Important maps to (true, false), Auto maps to (false, true), and any
    // other mode maps to (false, false).
    t.setMessagesMode = [this](StatusMessagesMode mode) {
        if (setMessagesMode)
            setMessagesMode(mode == StatusMessagesMode::Important, mode == StatusMessagesMode::Auto);
    };
    t.quietSchemaRepository = [this](bool q) { m_schemas->setQuietErrors(q); };
    t.quietRecordTable = [this](bool q) {
        // Kept in m_tableSettings as well, so a later reopen keeps the flag.
        m_tableSettings.quietErrors = q;
        m_table->setQuietErrors(q);
    };
    t.quietRecordXml1 = [this](bool q) { m_recordXml1->setQuietErrors(q); };
    t.quietRecordXml2 = [this](bool q) { m_recordXml2->setQuietErrors(q); };
    t.quietTextDoc = [this](bool q) { m_textDoc->setQuietErrors(q); };
    t.quietSigner = [this](bool q) { m_signer->setQuietErrors(q); };
    t.quietCryptoApiSigner = [this](bool q) { m_cryptoSigner->setQuietErrors(q); };
}

// Uses m_tableSettings as they stand, so the folder must be set before this is called.
bool AppModules::OpenRecordTable() {
    return qv::OpenRecordTable(*m_table, m_tableSettings, m_messages);
}

AppModules::~AppModules() {
    End();
}

void AppModules::InitializeMainWindow(const MainWindowHooks& hooks) {
    m_programFolder = programfolder::path();
    // A failure to create the folders is only reported; start-up goes on.
    try {
        programfolder::createFolders(m_programFolder);
    } catch (const std::exception& e) {
        m_messages.AddMessage(errorText(e) +
                                  QStringLiteral(" - Не удалось создать системную папку для программы"),
                              MessageKind::Error);
    }

    m_targets.setMainCaption = hooks.setCaption;
    m_targets.setSessionTimerInterval = hooks.setSessionTimerInterval;
    m_configFileName = programfolder::configFile(m_programFolder, m_options.configFile, m_messages);
    // A failed load is reported and m_configLoaded stays false. The table below is still opened.
    try {
        m_configFile = std::make_unique<IniFile>(m_configFileName);
        LoadConfiguration();
        m_configLoaded = true;
    } catch (const std::exception& e) {
        m_messages.AddMessage(errorText(e) + QStringLiteral(" - Не удалось загрузить конфигурацию, файл: ") +
                                  m_configFileName,
                              MessageKind::Error);
    }

    // Without a loaded configuration the table still lives in the built-in folder.
    if (m_tableSettings.dataFolder.isEmpty())
        m_tableSettings.dataFolder = config::resolveDataFolder(QStringLiteral("local"), m_programFolder);
    // The table is opened whether or not the configuration loaded, and readiness follows the
    // result.
    m_tableOpen = OpenRecordTable();
    m_readiness->setDatabaseReady(m_tableOpen);
    m_components->Refresh();

    if (m_options.autoMode) {
        m_messages.AddMessage(QStringLiteral("Включен режим АВТОМАТИЧЕСКОЙ ОБРАБОТКИ"), MessageKind::Info);
        if (hooks.startAutoMode) hooks.startAutoMode();
    }
    // The hooks are optional; each is called only if set.
    if (hooks.setStatusVersion) hooks.setStatusVersion(VersionText());
}

// Demo and test homes: templates the bureau would otherwise deliver, put into the repository. An
// installed program fills an empty repository from the schemas shipped beside it.
void AppModules::LoadSchemasFromEnvironment() {
    // The environment variable takes priority. The shipped folder is used only when the variable
    // is empty, the folder exists, the repository is open and it has no rows.
    QString folder = qEnvironmentVariable("QUORVEL_LOAD_SCHEMAS");
    const QString shipped = QCoreApplication::applicationDirPath() + QStringLiteral("/schemas");
    if (folder.isEmpty() && QFileInfo(shipped).isDir() && m_schemas->isOpen() && m_schemas->Rows().isEmpty())
        folder = shipped;
    if (folder.isEmpty()) return;
    for (const QFileInfo& xsd : QDir(folder).entryInfoList({QStringLiteral("*.xsd")}, QDir::Files)) {
        QFile f(xsd.filePath());
        QString error;
        // A file that fails to open is skipped silently. A schema the repository refuses is
        // reported as a notice with the file name.
        if (f.open(QIODevice::ReadOnly) && !m_schemas->AddSchema(f.readAll(), error))
            m_messages.AddMessage(xsd.fileName() + QStringLiteral(": ") + error, MessageKind::Notice);
    }
}

void AppModules::LoadConfiguration() {
    // The file object is created here when absent, for example after the creation in
    // InitializeMainWindow threw or after End released it.
    if (!m_configFile) m_configFile = std::make_unique<IniFile>(m_configFileName);
    m_config = qv::LoadConfiguration(*m_configFile, m_programFolder, m_targets);
    // A proxy password kept from before is dropped on every load.
    m_proxyPassword.reset();
    applyToLogic();
}

// Passes the loaded certificate, operator and check flags to the workflow logic, and a subset of
// them to the readiness check.
void AppModules::applyToLogic() {
    m_logic->setClientCertificate(m_config.clientCert);
    m_logic->setOperatorInfo(m_config.operatorInfo);
    m_logic->setDisableServerSignCheck(m_config.disableServerSignCheck);
    ReadinessSettings r;
    r.checkModulesAtStartUp = m_config.checkModulesAtStartUp;
    r.disableCryptoProvCheck = m_config.disableCryptoProvCheck;
    r.debugMode = m_config.debugMode;
    r.clientCertIssuer = m_config.clientCert.issuer;
    r.clientStoreName = m_config.clientCert.storeName;
    r.clientCertPath = m_config.clientCert.certPath;
    m_readiness->setSettings(r);
}

// Reports any failure of the load as a message and returns false instead of throwing.
bool AppModules::ReloadConfiguration() {
    try {
        LoadConfiguration();
        return true;
    } catch (const std::exception& e) {
        m_messages.AddMessage(errorText(e) + QStringLiteral(" - Ошибка при настройке модулей"),
                              MessageKind::Error);
        return false;
    }
}

// Has an effect only when the sink is a BufferedMessageSink; with any other sink, nothing happens.
void AppModules::forwardMessagesTo(IMessageSink* panel) {
    // Messages kept since start-up (also echoed to standard error) reach the panel now; later ones go
    // straight to it.
    if (auto* buffered = dynamic_cast<BufferedMessageSink*>(&m_messages)) buffered->forwardTo(panel);
}

bool AppModules::firstStart() const {
    return m_config.operatorInfo.operatorName.isEmpty() || m_config.operatorInfo.organizationName.isEmpty();
}

bool AppModules::DispatchExternalCommand(int command, const ExternalCommandHooks& hooks) {
    // Only these two commands are handled. Any other returns false and is left to the caller.
    // restore runs before querySlot.
    if (command != kCommandQuerySlotRestore && command != kCommandQuerySlotSysRestore) return false;
    if (hooks.restore) hooks.restore();
    if (hooks.querySlot) hooks.querySlot();
    return true;
}

// Runs once. m_targets is cleared before the modules are released, so no callback can reach a
// module that is gone. m_comm, m_signer and m_export are not released here, and the schema
// repository and the table are only closed.
void AppModules::End() {
    if (m_ended) return;
    m_ended = true;
    // The configuration file object goes first; the table is closed (and packed when configured) last.
    m_configFile.reset();
    m_targets = ConfigTargets{};
    m_recordXml1.reset();
    m_recordXml2.reset();
    // The import is stopped before its module is destroyed.
    if (m_import) m_import->Stop();
    m_import.reset();
    m_textDoc.reset();
    m_logic.reset();
    m_readiness.reset();
    m_components.reset();
    m_cryptoSigner.reset();
    if (m_schemas) m_schemas->Close();
    if (m_table) CloseRecordTable(*m_table);
}

} // namespace qv
