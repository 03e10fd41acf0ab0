#pragma once
// What the main window needs from the program: the long-lived modules it works on, the configuration
// it reads and the start-up steps it lends its hooks to. The composition root implements it; the window
// never sees how the modules are made or ended.
#include "common/messages.h"

#include <QString>

#include <functional>

namespace qv {

class TDataModule1;
class TSchemaRepository;
class TSignerModule;
class TXmlRecordModule;
class TTextDocModule;
class TCommModule;
class TComponentItems;
class ReadinessCheck;
class TExportModule;
class TBLogic;
class TImportModule;
class TSignerModule;
class IProfile;
class ProxyPasswordRule;
struct ConfigValues;

// What the main window lends to the start-up steps that run while it is created.
struct MainWindowHooks {
    std::function<void(const QString&)> setCaption;
    std::function<void(int ms)> setSessionTimerInterval;
    // Auto mode: check AutoModeAction and run NetSessionTimerAction.
    std::function<void()> startAutoMode;
    std::function<void(const QString&)> setStatusVersion;
};

// What an external command reaches in the main window.
struct ExternalCommandHooks {
    std::function<void()> restore;   // restore the application and bring it to the front
    std::function<void()> querySlot; // QuerySlotAction
};

class WindowServices {
public:
    virtual ~WindowServices() = default;

    // The long-lived modules.
    virtual TDataModule1& recordTable() = 0;
    virtual TSchemaRepository& schemaRepository() = 0;
    // The stores and certificates: the settings dialog's lists, the certificate card.
    virtual TSignerModule& signer() = 0;
    // The first serves the record the operator sees; the second background work (session, import).
    virtual TXmlRecordModule& recordXml() = 0;
    virtual TXmlRecordModule& backgroundRecordXml() = 0;
    virtual TTextDocModule& textDocuments() = 0;
    virtual TCommModule& comm() = 0;
    virtual TExportModule& exporter() = 0;
    virtual TComponentItems& components() = 0;
    virtual ReadinessCheck& readiness() = 0;
    virtual TBLogic& logic() = 0;
    virtual TImportModule& importer() = 0;

    // The configuration.
    virtual IProfile* configFile() = 0;
    virtual const ConfigValues& config() const = 0;
    virtual ProxyPasswordRule& proxyPasswordRule() = 0;
    // Loads the configuration again and configures the modules (after the settings dialog); throws.
    virtual void LoadConfiguration() = 0;
    virtual QString programFolder() const = 0;
    // Shared with AutoModeAction, which may switch it later.
    virtual bool autoMode() const = 0;
    virtual void setAutoMode(bool on) = 0;
    // Started with "-schemas": stored schemas may be deleted whatever the certificate's rights.
    virtual bool schemaAdmin() const = 0;
    // The operator name or the organisation name is missing: the settings dialog comes first.
    virtual bool firstStart() const = 0;
    // The command a second copy's command line carried at start-up (0 for none).
    virtual int startupExternalCommand() const = 0;

    // Messages: where they are kept since start-up, and the panel that shows them from now on
    // (nullptr lets go of it); the panel's mode from the configuration.
    virtual IMessageSink& messages() = 0;
    virtual void forwardMessagesTo(IMessageSink* panel) = 0;
    virtual void setMessagesModeHandler(std::function<void(bool importantOnly, bool automatic)> handler) = 0;

    // The start-up steps that run while the main window is created; never throws.
    virtual void InitializeMainWindow(const MainWindowHooks& hooks) = 0;
    // Runs an external command through the hooks; false when the command is not one of ours.
    virtual bool RunExternalCommand(int command, const ExternalCommandHooks& hooks) = 0;
};

} // namespace qv
