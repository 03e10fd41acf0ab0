#pragma once
// The main window: the category tree, the shown record and the message panel; the status bar with the
// version, the four readiness lamps and the certificate access label; the commands of the command table
// (windowcommands.cpp); the window states and the editing guard; the session frame and the start-up and
// end sequences. The workflow commands themselves are the WorkflowController's; the window is its host.
#include "common/progress.h"
#include "ui/commandcatalogue.h"
#include "ui/windowservices.h"
#include "workflow/operatorprompts.h"

#include <QMainWindow>
#include <QTimer>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QSplitter;
class QHBoxLayout;
class QToolButton;
class QMenu;
class QLineEdit;
class QTextEdit;

namespace qv {

class TStatusFrame;
class TCatTreeFrame;
class TProgressBarForm;
class TfmStartup;
class TfmAbout;
class TComponentsForm;
class WorkflowController;
class ClickableLabel;
class ReadinessLamp;
class TInputFormFrame;
class TTreeSlotQueryForm;
class TCHQueryForm;
class TQueryForm;
class TQueryFrame;
class TNewRecForm;
class TCertPrintForm;
class TConfigForm;
struct ClientCertRights;
enum class ConfigurationKind;
struct TemplateInfo;

// The main window: tree, shown record, message panel, status bar and every command.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(WindowServices& modules, QWidget* parent = nullptr);
    ~TMainForm() override;

    // ---- Window states.
    bool Editing() const { return m_editing; }
    bool RecordShown() const { return m_recordShown; }
    bool BatchRunning() const { return m_batchRunning; }
    bool Closing() const { return m_closing; }
    bool SessionRunning() const { return m_sessionRunning; }
    bool SessionCancelRequested() const { return m_sessionCancel; }
    bool WindowInactive() const { return m_inactive; }
    // Entering and leaving editing.
    void SetEditing(bool on);
    TInputFormFrame* inputForm() const { return m_frame; }

    // ---- Services for the other parts.
    BalloonResult ShowBalloon(const QString& text, BalloonKind kind, BalloonButtons buttons,
                              const QRect& target = {});
    // Tests and the automatic mode answer balloons here instead of the operator.
    std::function<BalloonResult(const QString&, BalloonKind, BalloonButtons)> balloonHook;
    // Tests answer the input boxes here: the value typed, or nullopt for Cancel.
    std::function<std::optional<QString>(const QString& caption, const QString& prompt, const QString& value)>
        inputHook;
    // Tests choose the file of a save dialog here (empty for Cancel), given the title and the name proposed.
    std::function<QString(const QString& title, const QString& filter, const QString& proposed)> saveFileHook;
    // Records per volume of a package export (tests make volumes small).
    int packageVolumeSize = 20000;
    // Tests choose the file of an open-file dialog here: empty for Cancel.
    std::function<QString(const QString& title, const QString& filter)> openFileHook;
    // Tests choose the folder of a folder chooser here (empty for Cancel), given the caption and the start.
    std::function<QString(const QString& caption, const QString& start)> folderHook;
    // Tests look at the filled certificate card here instead of the operator.
    std::function<void(TCertPrintForm&)> certCardHook;
    bool EditingGuard(GuardedOp op);
    static QString GuardMessage(GuardedOp op);
    void ShowFocusedRecord(bool quiet);
    void ClearRecordView();
    void UpdateActionStates();
    // The text commands (undo, cut, copy, paste, select all, add and remove element) by the pane that has
    // the focus: the tree, the message panel or the shown record.
    void UpdateTextActions();
    void BeginSessionFrame(bool enlargePanel, bool showProgress);
    void EndSessionFrame(const QString& finalMessage);
    void RequestCancel();
    // The readiness check of the client certificate and, when it still fails, the certificate prompt.
    void EnsureClientCertificate();
    // A masked input box (the proxy password); nullopt when the operator cancels.
    std::optional<QString> AskPassword(const QString& caption, const QString& prompt, const QString& initial);

    QAction* action(const QString& name) const;
    TStatusFrame* statusFrame() const { return m_status; }
    TCatTreeFrame* treeFrame() const { return m_tree; }
    WorkflowController* workflow() const { return m_workflow; }
    TProgressBarForm* progressWindow() const { return m_progress; }
    QLabel* lamp(int number) const;
    // What a click on the certificate access label shows; empty until a rights check told.
    QString rightsText() const { return m_rightsText; }
    // The lamp's state as its picture shows it.
    int lampPicture(int number) const;
    void RefreshLamps();

    // From a second copy, on the GUI thread.
    void restoreFromSecondCopy();
    void runExternalCommand(int command);
    // Set when the queued start-up steps ran (tests wait for them).
    bool startupCheckDone() const { return m_startupDone; }
    bool firstStartDone() const { return m_firstStartDone; }
    int lastExternalCommand() const { return m_lastExternal; }
    // The chooser of record templates behind NewRecAction, made on first use.
    TNewRecForm* newRecordChooser();
    TTreeSlotQueryForm* slotQueryChooser();
    // The settings dialog, made on first use and kept; tests set its hooks (configcommands.cpp).
    TConfigForm* configForm();
    // ConfigAction on a page: fill, show, and on confirmation write, reload and check; true when confirmed.
    bool openSettings(int page);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildActions();
    void buildLayout();
    void buildStatusBar();
    // The command table (windowcommands.cpp) and the menu bar's menus.
    std::vector<CommandRow> commandTable();
    static std::vector<TopMenu> topMenus();
    // Locks the window's own controls while a session, a batch or an import runs.
    void setLocked(bool locked);
    void refreshReady(const QString& failure);
    void startupCheck();
    void firstStartRequest();
    void gettingStartedTour();
    void layoutInputHeader();
    void setStatusPanelShown(bool shown);
    void beginFrame(bool enlargePanel, bool showProgress);
    void runGuarded(const QString& what, const std::function<void()>& body);
    QString recordPrefix();
    enum class TextArea { None, Tree, Panel, Input };
    enum class EditCommand { Undo, Cut, Copy, Paste, SelectAll };
    void wireTextCommands();
    void editCommand(EditCommand command);
    // The text the edit commands act on in the shown page (nullptr when the page has none).
    QLineEdit* shownInspectorEdit() const;
    QTextEdit* shownTextView() const;

    void certificatePrompt();

    // The editing commands (recordcommands.cpp).
    void addRecord(RecordTemplate tmpl);
    void editRecord();
    void saveRecord();
    void cancelEdit();
    void addElement();
    void removeElement();
    // Loads the located row's XML with its schema into the record XML module; true for a row that had
    // no XML yet. A stored text that cannot be read fails the load.
    bool loadShownRecordXml();
    void addFirstCredit();
    // DeleteRecAction (`operatorCall` false: after a package export) and DuplicateAction.
    void deleteRecords(bool operatorCall);
    void duplicateRecords();
    // PrintAction, the two extra identifiers (`subject`: SubjectInnerId) and AddAttachAction.
    void printRecord();
    void editInnerId(bool subject);
    void addAttachment();
    // The focused record located and its XML loaded into the form's record module, to be changed.
    void loadFocusedForChange();
    // ExportPackageAction: the records into ZIP volumes, then the offer to delete them.
    void exportPackage();
    // ExportFolderAction: each record's XML, text document and ticket into a folder, then the same offer.
    void exportFolder();
    // ExportRecAction, ExportTextDocAction and ExportTextDocCSVAction: one file for a single record, or one
    // group file of the marked records.
    enum class GroupExport { Xml, Text, Csv };
    void exportGroup(GroupExport kind);
    // ExportTicketAction.
    void exportTicket();
    // ImportRecAction and ImportFolderAction (importcommands.cpp).
    void importFile();
    void importFolder();
    QString askFolder(const QString& caption, const QString& start);
    // OpenTableAction: the tree of the open record table.
    void openTable();
    QString askSaveFile(const QString& title, const QString& filter, const QString& proposed);
    // The save dialog of an export; empty when cancelled. `extension` (".zip") is added when none was typed.
    QString chooseExportFile(const QString& title, const QString& filter, const QString& extension,
                             bool proposeName);
    // Inside a catch handler: the running export's cancel as a notice, any other failure as an error.
    void exportFailed(const QString& prefix, const QString& suffix);
    // The batch note in the status bar ("(Escape) - отмена...").
    void setStatusNote(const QString& text);
    std::optional<QString> askText(const QString& caption, const QString& prompt, const QString& value);
    QString askOpenFile(const QString& title, const QString& filter);
    // The records a command takes: the marked ones, or else the focused one.
    struct Targets {
        QList<qint64> ids;
        ContainerType container = ContainerType::Records;
        int stateIndex = 0;
        bool batch = false;
    };
    Targets selectedRecords();
    // The question before a batch export ("<lead>N шт.) из категории [...<tail>"); true for a single record.
    bool confirmBatchExport(const Targets& t, const QString& lead, const QString& tail);
    bool confirmDeletion(const Targets& t, int stateIndex, RecordTemplate tmpl, bool sendCutOff);
    class BatchScope;
    void loadValueLists(int which);
    // The slot query wizard for editing or deletion (querycommands.cpp).
    void querySlot(bool juridical, bool deletion);
    // QuerySlotAction: a slot query template from the list, then its wizard.
    void querySlotFromList();
    // The credit report wizard of a query template of the query schema, captioned `caption`.
    void queryCreditReport(const QString& templateName, const QString& caption);
    // The open credit report wizard's query stored in the mail for a later session.
    void saveCreditReportQuery();
    // A wizard of the window: its caption, errors raised, notes as the window's balloons.
    void prepareWizard(TQueryForm& wizard, TQueryFrame& query, const QString& caption);
    void runSlotWizard(const QString& schema, const QString& version, const QString& templateName,
                       const QString& caption, bool deletion, bool deletionForm);
    // Records from any template the stored schemas offer (templatecommands.cpp).
    void newRecordFromTemplate();
    void createRecordFromTemplate(const TemplateInfo& info);
    // The configuration records (templatecommands.cpp); hidden until the rights check shows them.
    void requestConfiguration(ConfigurationKind kind);
    void hideConfigurationCommands();
    // The client certificate's rights (rightscommands.cpp): the default state, the check on the bureau's
    // server, what the rights switch, the label's balloon; the certificate card.
    void resetRightsUi();
    void checkRights(bool quiet);
    void showRights(const QString& certificateText, const ClientCertRights& rights, bool quiet);
    void showConfigurationCommand(const char* name);
    void showRightsBalloon();
    bool canDeleteSchemas() const;
    void showCertificateCard();
    void openForEditing(qint64 id);

    WindowServices& m_modules;
    TStatusFrame* m_status = nullptr;
    TCatTreeFrame* m_tree = nullptr;
    QSplitter* m_upper = nullptr;
    QSplitter* m_vertical = nullptr;
    QWidget* m_inputPanel = nullptr;
    TInputFormFrame* m_frame = nullptr;
    QHBoxLayout* m_treeBar = nullptr;
    QToolButton* m_editButton = nullptr;
    QToolButton* m_saveButton = nullptr;
    QToolButton* m_cancelButton = nullptr;
    QToolButton* m_attachButton = nullptr;
    ClickableLabel* m_version = nullptr;
    QLabel* m_hint = nullptr;
    ClickableLabel* m_certLabel = nullptr;
    std::array<ReadinessLamp*, 4> m_lamps{};
    CommandCatalogue m_commands{this};
    // The tree's context-menu items shown only on the nodes of some states.
    std::map<QAction*, StateSet> m_visibleFor;
    class SessionFrame;
    class WorkflowSide;
    std::unique_ptr<WorkflowSide> m_workflowSide;
    QObject* m_escapeFilter = nullptr;
    WorkflowController* m_workflow = nullptr;
    TProgressBarForm* m_progress = nullptr;
    TfmStartup* m_splash = nullptr;
    TComponentsForm* m_components = nullptr;
    TfmAbout* m_about = nullptr;
    TNewRecForm* m_newRecChooser = nullptr;
    TConfigForm* m_configForm = nullptr;
    QMenu* m_categoryMenu = nullptr;
    QMenu* m_recordMenu = nullptr;
    QMenu* m_containerMenu = nullptr;
    std::array<QToolButton*, 2> m_addButtons{};
    std::array<QTimer*, 2> m_glyphTimers{};
    TextArea m_textArea = TextArea::None;

    bool m_editing = false;
    bool m_wizardOpen = false;
    // The credit report wizard while it is open (its save button runs SaveCHQueryAction), and whether
    // that command stored the query.
    TCHQueryForm* m_creditWizard = nullptr;
    bool m_creditQuerySaved = false;
    // The client certificate's right to full credit histories, as the last rights check told.
    bool m_fullHistoryAllowed = false;
    bool m_bureauAdminRight = false;
    QString m_rightsText;
    TTreeSlotQueryForm* m_slotChooser = nullptr;
    bool m_recordShown = false;
    bool m_batchRunning = false;
    bool m_closing = false;
    bool m_sessionRunning = false;
    bool m_sessionCancel = false;
    bool m_inactive = false;
    bool m_firstActivation = true;
    bool m_startupDone = false;
    // The separator and the two template buttons of the tool bar, hidden after the start-up check.
    std::array<QAction*, 3> m_templateButtons{};
    bool m_firstStartDone = false;
    int m_lastExternal = 0;
    int m_panelHeightBeforeSession = -1;
    bool m_panelEnlarged = false;
};

} // namespace qv
