#pragma once
// What the main window needs from the program beyond the workflow's modules: the signers, the component
// registry, the start-up steps it lends its hooks to and the messages kept since start-up. The composition
// root implements it; the window never sees how the modules are made or ended.
#include "common/messages.h"
#include "workflow/workflowservices.h"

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

class WindowServices : public WorkflowServices {
public:
    // The stores and certificates: the settings dialog's lists, the certificate card.
    virtual TSignerModule& signer() = 0;
    virtual TComponentItems& components() = 0;
    // Loads the configuration again and configures the modules (after the settings dialog); throws.
    virtual void LoadConfiguration() = 0;
    virtual QString programFolder() const = 0;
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
