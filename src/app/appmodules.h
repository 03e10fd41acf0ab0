#pragma once
// The composition root: the program's long-lived modules, created once in a fixed order and kept until
// the end, with the start-up values, the configuration file and the configuration loaded from it.
// The main window works through it as its window services.
#include "app/commandline.h"
#include "common/messages.h"
#include "config/configuration.h"
#include "config/inifile.h"
#include "store/storestartup.h"
#include "ui/windowservices.h"

#include <QString>

#include <functional>
#include <memory>

namespace qv {

class TDataModule1;
class TSchemaRepository;
class TSignerModule;
class TXmlRecordModule;
class TTextDocModule;
class TCryptoApiSigner;
class TCommModule;
class TComponentItems;
class ReadinessCheck;
class TExportModule;
class TBLogic;
class TImportModule;

class AppModules final : public WindowServices {
public:
    AppModules(StartupOptions options, IMessageSink& messages);
    ~AppModules();
    AppModules(const AppModules&) = delete;
    AppModules& operator=(const AppModules&) = delete;

    const StartupOptions& options() const { return m_options; }
    // Shared with AutoModeAction, which may switch it later.
    bool autoMode() const override { return m_options.autoMode; }
    void setAutoMode(bool on) override { m_options.autoMode = on; }
    bool schemaAdmin() const override { return m_options.schemaAdmin; }

    IMessageSink& messages() override { return m_messages; }
    void forwardMessagesTo(IMessageSink* panel) override;
    void setMessagesModeHandler(std::function<void(bool, bool)> handler) override {
        setMessagesMode = std::move(handler);
    }
    int startupExternalCommand() const override { return m_options.externalCommand; }
    QString programFolder() const override { return m_programFolder; }

    // Where the modules take their settings; a module that lands wires itself here.
    ConfigTargets& configTargets() { return m_targets; }

    // The long-lived modules.
    TDataModule1& recordTable() override { return *m_table; }
    TSchemaRepository& schemaRepository() override { return *m_schemas; }
    TSignerModule& signer() override { return *m_signer; }
    // The first serves the record the operator sees; the second background work (session, import).
    TXmlRecordModule& recordXml() override { return *m_recordXml1; }
    TXmlRecordModule& backgroundRecordXml() override { return *m_recordXml2; }
    TTextDocModule& textDocuments() override { return *m_textDoc; }
    TCryptoApiSigner& cryptoSigner() { return *m_cryptoSigner; }
    TCommModule& comm() override { return *m_comm; }
    TExportModule& exporter() override { return *m_export; }
    TComponentItems& components() override { return *m_components; }
    ReadinessCheck& readiness() override { return *m_readiness; }
    TBLogic& logic() override { return *m_logic; }
    TImportModule& importer() override { return *m_import; }
    // The message panel's mode from the configuration (important-only, automatic).
    std::function<void(bool importantOnly, bool automatic)> setMessagesMode;

    // OpenTableAction's part without the tree: opens (creating or upgrading) the record table.
    bool OpenRecordTable();

    // The steps that run while the main window is created: program folder, the program's folders,
    // the configuration file, the configuration, auto mode and the version. Never throws: failures
    // are shown as messages and start-up goes on.
    void InitializeMainWindow(const MainWindowHooks& hooks) override;

    // After InitializeMainWindow: whether the configuration was loaded and the modules configured, and
    // whether the record table is open.
    bool configurationLoaded() const { return m_configLoaded; }
    bool recordTableOpen() const { return m_tableOpen; }
    // Demo and test homes: the templates the bureau would otherwise deliver, from the folder named by
    // $QUORVEL_LOAD_SCHEMAS, put into the repository.
    void LoadSchemasFromEnvironment();

    // Loads the configuration and configures the modules; throws EQrtError.
    void LoadConfiguration() override;
    // After the settings dialog: reload, failures shown with " - Ошибка при настройке модулей".
    bool ReloadConfiguration();

    IProfile* configFile() override { return m_configFile.get(); }
    QString configFileName() const { return m_configFileName; }
    const ConfigValues& config() const override { return m_config; }
    ProxyPasswordRule& proxyPasswordRule() override { return m_proxyPassword; }

    // The operator name or the organisation name is missing: the settings dialog comes first.
    bool firstStart() const override;

    // 8001 and 8002 restore the window and run the slot query; anything else is ignored.
    static bool DispatchExternalCommand(int command, const ExternalCommandHooks& hooks);
    bool RunExternalCommand(int command, const ExternalCommandHooks& hooks) override {
        return DispatchExternalCommand(command, hooks);
    }

    // The end: releases the configuration file and the modules in the fixed order.
    void End();

private:
    void wireModules();
    void applyToLogic();

    StartupOptions m_options;
    IMessageSink& m_messages;
    QString m_programFolder;
    QString m_configFileName;
    std::unique_ptr<IniFile> m_configFile;
    ConfigValues m_config;
    QString m_unsavedOperatorGuid;
    ConfigTargets m_targets;
    ProxyPasswordRule m_proxyPassword;
    RecordTableSettings m_tableSettings;
    std::unique_ptr<TDataModule1> m_table;
    std::unique_ptr<TSchemaRepository> m_schemas;
    std::unique_ptr<TSignerModule> m_signer;
    std::unique_ptr<TXmlRecordModule> m_recordXml1;
    std::unique_ptr<TXmlRecordModule> m_recordXml2;
    std::unique_ptr<TCryptoApiSigner> m_cryptoSigner;
    std::unique_ptr<TTextDocModule> m_textDoc;
    std::unique_ptr<TCommModule> m_comm;
    std::unique_ptr<TExportModule> m_export;
    std::unique_ptr<TComponentItems> m_components;
    std::unique_ptr<ReadinessCheck> m_readiness;
    std::unique_ptr<TBLogic> m_logic;
    std::unique_ptr<TImportModule> m_import;
    bool m_ended = false;
    bool m_configLoaded = false;
    bool m_tableOpen = false;
};

} // namespace qv
