/*
 * Builds and runs the application's main window: a record tree and an input form above a status
 * panel, with a toolbar, menus, context menus and a status bar of readiness lamps. Two inner
 * adapters, `WorkflowSide` and its `SessionFrame`, let the workflow controller reach the window's
 * state, dialogs, tree and progress window during batches and communication sessions. The
 * constructor wires hooks into the modules in `WindowServices` (input form, tree, readiness check,
 * importer, main-window initialisation), and the destructor detaches them again. A set of flags
 * decides what may run and what the record view shows: editing, session and batch running, closing
 * and inactive. `EditingGuard` refuses other commands while a record is being edited. The text
 * commands (undo, cut, copy, paste, select all) act on whichever text pane last held the focus.
 */
#include "ui/mainform.h"

#include "comm/commmodule.h"
#include "common/cp1251.h"
#include "common/errorkit.h"
#include "common/errors.h"
#include "config/configuration.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "logic/session.h"
#include "logic/workflowlogic.h"
#include "readiness/componentitems.h"
#include "readiness/readinesscheck.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "ui/auxwindows.h"
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/schemabrowser.h"
#include "ui/statusframe.h"
#include "ui/statuswidgets.h"
#include "ui/xmlinspector.h"
#include "workflow/workflowcontroller.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

// Logging category for the window's own log lines: the start-up check, restoring by a second copy
// and external commands.
Q_LOGGING_CATEGORY(lcQuorvelApp, "quorvel.app")

namespace qv {

namespace {
// The application-wide filter: Escape cancels a running session, batch, import or export wherever the
// focus is (the progress window included); the key goes on to its target.
class EscapeFilter final : public QObject {
public:
    EscapeFilter(std::function<void()> onEscape, QObject* parent)
        : QObject(parent), m_onEscape(std::move(onEscape)) {}
    // Fires the callback on every Escape press seen anywhere in the application, then returns the
    // base class result, so the event is never consumed here.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
            m_onEscape();
        return QObject::eventFilter(watched, event);
    }

private:
    // Called for each Escape press; the window's lambda decides whether anything is running that
    // can be cancelled.
    std::function<void()> m_onEscape;
};

} // namespace

// Picks the refusal text for the command that was blocked by an edit in progress; most cases
// append the shared tail that names the Save and Cancel buttons.
QString TMainForm::GuardMessage(GuardedOp op) {
    // The blank line plus the instruction; it is appended to every message except the Delete one,
    // which carries its own ending.
    const QString tail = QStringLiteral("\r\n\r\nДля этого нужно нажать кнопку Сохранить или Отмена");
    switch (op) {
    case GuardedOp::TreeFocus:
        return QStringLiteral(
                   "Чтобы выделить новую запись в дереве, нужно закончить\r\nредактирование старой записи.") +
               tail;
    case GuardedOp::PageSwitch:
        return QStringLiteral("Чтобы перейти на другую страницу, нужно закончить\r\nредактирование записи.") +
               tail;
    case GuardedOp::Add:
        return QStringLiteral(
                   "Чтобы добавить новую запись, нужно закончить\r\nредактирование старой записи.") +
               tail;
    case GuardedOp::QueryEdit:
        return QStringLiteral("Чтобы сделать запрос на редактирование, нужно закончить\r\nредактирование "
                              "старой записи.") +
               tail;
    case GuardedOp::CHQuery:
        return QStringLiteral("Чтобы сделать запрос на Кредитную Историю, нужно закончить\r\nредактирование "
                              "старой записи.") +
               tail;
    // Delete names the buttons in the other order, Cancel first, which matches `EditingGuard`
    // anchoring this message on the cancel button.
    case GuardedOp::Delete:
        return QStringLiteral("Чтобы удалить выбранную запись нужно закончить\r\nредактирование "
                              "записи.\r\n\r\nДля этого нужно нажать кнопку Отмена или Сохранить");
    case GuardedOp::Prepare:
        return QStringLiteral(
                   "Чтобы подготовить выбранную запись нужно закончить\r\nредактирование записи.") +
               tail;
    case GuardedOp::Duplicate:
        return QStringLiteral(
                   "Чтобы дублировать выбранную запись нужно закончить\r\nредактирование записи.") +
               tail;
    case GuardedOp::Session:
        return QStringLiteral("Для проведения сеанса связи нужно закончить редактирование\r\nзаписи.") + tail;
    case GuardedOp::Close:
        return QStringLiteral(
                   "Чтобы закончить работу с программой нужно закончить \r\nредактирование записи.") +
               tail;
    case GuardedOp::Import:
        return QStringLiteral("Для импорта новой записи нужно закончить редактирование.") + tail;
    case GuardedOp::Export:
        return QStringLiteral("Для экспорта записи нужно закончить редактирование.") + tail;
    case GuardedOp::LoadDicts:
        return QStringLiteral("Для загрузки списков значений нужно закончить редактирование записи.") + tail;
    case GuardedOp::AddAttach:
        return QStringLiteral("Для добавления приложения к записи нужно закончить редактирование записи.") +
               tail;
    }
    // Reached only for a value outside the listed cases; the caller then shows an empty message.
    return {};
}

// ---- The window side of the workflow commands and of the session.

// The session's frame: the window locked, the panel enlarged, the progress shown.
class TMainForm::SessionFrame final : public ISessionFrame {
public:
    // Holds a reference to the window, which owns the `WorkflowSide` that in turn owns this frame,
    // so the reference lives as long as the frame.
    explicit SessionFrame(TMainForm& w) : m_w(w) {}
    // Ignores both flags: the controller's frame always enlarges the panel and shows the progress.
    // The certificate check and the communicator connection done by `TMainForm::BeginSessionFrame`
    // are not part of this path.
    void BeginSessionFrame(bool, bool) override { m_w.beginFrame(true, true); }
    void EndSessionFrame(const QString& text) override { m_w.EndSessionFrame(text); }
    void EnsureClientCertificate() override { m_w.EnsureClientCertificate(); }
    std::optional<QString> AskPassword(const QString& caption, const QString& prompt,
                                       const QString& initial) override {
        return m_w.AskPassword(caption, prompt, initial);
    }
    void RightsChecked(const QString& certificateText, const ClientCertRights& rights) override {
        m_w.showRights(certificateText, rights, false);
    }
    // Reloads one category node of the tree, given by container and state, after the session has
    // moved records.
    void RefreshCategory(ContainerType c, RecordState s) override { m_w.m_tree->RefreshCategory(c, s); }
    // The tree is rebuilt first so that the quiet reload of the record view reads the node that is
    // now focused.
    void RefreshAll() override {
        m_w.m_tree->RefreshAll();
        m_w.ShowFocusedRecord(true);
    }
    // Session notes for the operator come up as a modal information box with a single OK button.
    void OperatorNote(const QString& text) override {
        m_w.ShowBalloon(text, BalloonKind::Information, BalloonButtons::Ok);
    }
    // A value list received during the session is registered with the input form, so fields that
    // use it can offer its values.
    void ValueListLoaded(const QString& name, std::shared_ptr<TXMLDictionary> dictionary) override {
        m_w.m_frame->RegisterDictionary(name, std::move(dictionary));
    }
    void OpenRecordForEditing(qint64 id) override { m_w.openForEditing(id); }
    // Lets the event loop run during a long session step, so that the progress and the cancel
    // button stay responsive.
    void ProcessEvents() override { QCoreApplication::processEvents(); }
    bool Closing() const override { return m_w.Closing(); }

private:
    // The window whose members the session callbacks read and change.
    TMainForm& m_w;
};

// What the workflow controller asks of the window.
class TMainForm::WorkflowSide final : public WorkflowHost {
public:
    // The session frame is built over the same window, so both adapters act on one set of flags.
    explicit WorkflowSide(TMainForm& w) : m_w(w), m_frame(w) {}
    BalloonResult Ask(const QString& text, BalloonKind kind, BalloonButtons buttons) override {
        return m_w.ShowBalloon(text, kind, buttons);
    }
    bool EditingGuard(GuardedOp op) override { return m_w.EditingGuard(op); }
    bool Editing() const override { return m_w.Editing(); }
    bool SessionRunning() const override { return m_w.SessionRunning(); }
    bool WizardOpen() const override { return m_w.m_wizardOpen; }
    // Marked records take priority over the focused one. Example: with three records marked, `ids`
    // holds their three ids and `container` comes from the marked category, if the model reports
    // one; with none marked, `ids` holds only the focused id.
    WorkSelection Selection() override {
        WorkSelection s;
        TCatTreeFrame& tree = *m_w.m_tree;
        s.marked = tree.MarkedCount() > 0;
        if (s.marked) {
            s.ids = tree.MarkedRecords();
            if (const auto category = tree.model().markedCategory()) s.container = category->first;
        } else {
            s.ids << tree.FocusedRecordId();
            // `FocusedContainer` can be negative when nothing in a container is focused; clamping
            // turns, for example, -1 into container 0, so the cast never yields a negative enum
            // value.
            s.container = static_cast<ContainerType>(std::max(0, tree.FocusedContainer()));
        }
        return s;
    }
    IMessageSink& Panel() override { return *m_w.m_status; }
    IProgress& Progress() override { return *m_w.m_progress; }
    // Clears both cancel signals, the window's flag and the progress window's pressed state, so
    // that a cancel left over from an earlier run is not read by the next one.
    void ResetCancel() override {
        m_w.m_sessionCancel = false;
        m_w.m_progress->resetCancel();
    }
    // The record view is cleared before the window is locked. The progress is shown only while the
    // window is neither minimised nor in the background; `changeEvent` keeps that flag.
    void BeginBatch() override {
        m_w.m_batchRunning = true;
        m_w.ClearRecordView();
        m_w.setLocked(true);
        if (!m_w.m_inactive) m_w.m_progress->ShowProgress();
    }
    // Mirrors `BeginBatch`. Hiding the progress is conditional because it was not shown while the
    // window was inactive.
    void EndBatch() override {
        if (m_w.m_progress->isVisible()) m_w.m_progress->HideProgress();
        m_w.m_batchRunning = false;
        m_w.setLocked(false);
    }
    // With marks, each prepared id is removed by its own node. Without marks, `Selection` put only
    // the focused id in the list, so the focused node is removed once.
    void RemovePreparedNodes(const QList<qint64>& ids, const WorkSelection& selection) override {
        for (const qint64 id : ids) {
            if (selection.marked)
                m_w.m_tree->RemoveRecordNode(id);
            else
                m_w.m_tree->RemoveFocusedRecordNode();
        }
    }
    // Marks are cleared and the view reloaded only after a marked batch. The Out category is
    // refreshed only when something was prepared, because that is where prepared records are
    // placed.
    void AfterPrepare(bool anyPrepared, const WorkSelection& selection) override {
        if (selection.marked) {
            m_w.m_tree->UnmarkAll();
            m_w.ShowFocusedRecord(true);
        }
        try {
            if (anyPrepared) m_w.m_tree->RefreshCategory(selection.container, RecordState::Out);
            m_w.m_tree->FocusTree();
        } catch (const std::exception&) {
            // The tree reports its own failures on the panel.
        }
    }
    // A failed check on a single record shows its Document page, so the operator sees the record
    // that failed.
    void PrepareCheckFailed() override {
        m_w.m_frame->SelectTab(TInputFormFrame::Page::Document);
        m_w.ShowFocusedRecord(true);
    }
    // After a signing run, the three categories involved (In, Signed, Ready) are reloaded so that
    // signed records appear in their new place before the marks are cleared.
    void RecordsSigned(bool anySigned, const WorkSelection& selection) override {
        if (anySigned) {
            for (RecordState s : {RecordState::In, RecordState::Signed, RecordState::Ready})
                m_w.m_tree->RefreshCategory(selection.container, s);
            m_w.m_tree->UnmarkAll();
        }
        // The batch cleared the view.
        if (selection.marked) m_w.ShowFocusedRecord(true);
        m_w.m_tree->FocusTree();
    }
    void SigningFailed() override { m_w.ShowFocusedRecord(true); }
    // Runs the certificate check only when it has not passed yet, and repaints the lamps after it.
    // If the check still fails, the operator is prompted and signing is refused by returning
    // false.
    bool SigningCertificateReady() override {
        auto& readiness = m_w.m_modules.readiness();
        if (!readiness.certificatePassed()) {
            readiness.RunReadinessCheck(ReadinessScope::SignatureCertificate);
            m_w.RefreshLamps();
        }
        if (readiness.certificatePassed()) return true;
        m_w.certificatePrompt();
        return false;
    }
    ISessionFrame& SessionFrame() override { return m_frame; }
    // An empty final message closes the frame without the closing information box.
    void CloseSessionFrame() override {
        if (m_w.m_sessionRunning) m_w.EndSessionFrame(QString());
    }
    QString RecordPrefix() override { return m_w.recordPrefix(); }
    // True only when the active modal window is a message box; an input dialog or any other modal
    // window does not count.
    bool QuestionOpen() const override {
        return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    }
    // Closes whatever modal window is active, not only message boxes.
    void CloseQuestion() override {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    }

private:
    TMainForm& m_w;
    TMainForm::SessionFrame m_frame;
};

// The order matters: the status frame and tree exist before the workflow adapters. `buildLayout`
// creates the input form and buttons that `buildActions` and the hooks below use. The module hooks
// are installed before `InitializeMainWindow` and before the table is opened.
TMainForm::TMainForm(WindowServices& modules, QWidget* parent) : QMainWindow(parent), m_modules(modules) {
    setObjectName(QStringLiteral("MainForm"));
    QApplication::setApplicationDisplayName(QString());
    // The splash screen has no parent and is shown with one pass of the event loop, so it paints
    // before the slow construction below; `startupCheck` or the destructor deletes it.
    m_splash = new TfmStartup(nullptr);
    m_splash->show();
    QCoreApplication::processEvents();

    m_status = new TStatusFrame;
    m_tree = new TCatTreeFrame(modules.recordTable(), m_status);
    m_workflowSide = std::make_unique<WorkflowSide>(*this);
    m_workflow = new WorkflowController(modules, *m_workflowSide, this);
    // Must precede `buildActions`, which places the sort button in `m_treeBar` and ties the header
    // buttons created here to their actions.
    buildLayout();
    buildActions();
    // The controller's mode changes are shown as the check state of the toolbar's toggle actions.
    connect(m_workflow, &WorkflowController::autoModeChanged, this,
            [this](bool on) { action(QStringLiteral("AutoModeAction"))->setChecked(on); });
    connect(m_workflow, &WorkflowController::sessionTimerChanged, this,
            [this](bool on) { action(QStringLiteral("NetSessionTimerAction"))->setChecked(on); });
    buildStatusBar();
    resize(997, 607);
    setMinimumSize(700, 400);

    // Created after `setLocked` could first need it, but before any batch or session runs; every
    // lock path re-enables this window.
    m_progress = new TProgressBarForm(this);
    // Any change of the progress window's cancel request sets the window-wide cancel flag that
    // sessions poll.
    connect(m_progress, &TProgressBarForm::cancelRequestedChanged, this, [this] { m_sessionCancel = true; });
    m_components = new TComponentsForm(modules.components(), this);
    m_about = new TfmAbout(
        m_components,
        [this] { ShowSchemaBrowser(m_modules.schemaRepository(), m_modules.schemaAdmin(), this); }, this);

    // The input form calls back into the window through these hooks: balloons, messages on the
    // panel, command states and the edit guard on page switches.
    InputFormHooks& form = m_frame->hooks;
    form.locateRecord = [this] { return m_tree->LocateFocusedRecord(); };
    // The anchor widget, when given, becomes a screen rectangle at its top-left corner.
    form.balloon = [this](const QString& text, BalloonKind kind, BalloonButtons buttons, QWidget* anchor) {
        return ShowBalloon(text, kind, buttons,
                           anchor ? QRect(anchor->mapToGlobal(QPoint()), anchor->size()) : QRect());
    };
    form.errorLine = [this](const QString& text) { m_status->AddMessage(text, MessageKind::Error); };
    form.showHint = [this](const QString& text) {
        if (text.isEmpty())
            m_status->ClearHints();
        else
            m_status->ShowHintText(text);
    };
    // Commands are looked up by object name; an unknown name is ignored.
    form.enableCommand = [this](const QString& name, bool on) {
        if (QAction* a = action(name)) a->setEnabled(on);
    };
    form.runCommand = [this](const QString& name) {
        if (QAction* a = action(name)) a->trigger();
    };
    form.allowPageSwitch = [this] { return EditingGuard(GuardedOp::PageSwitch); };
    form.refreshRecordView = [this] { ShowFocusedRecord(true); };
    form.infoLine = [this](const QString& text) { m_status->AddMessage(text, MessageKind::Info); };
    // Tries to enter editing first and selects the field at `path` only if editing actually began.
    form.openFinding = [this](const QString& path) {
        editRecord();
        if (m_editing) m_frame->SelectField(path);
    };
    // A field asks for a list missing from the registry: the free certificates, or the list it names.
    form.loadDictionary = [this](const QString& name) {
        // The free-certificate list has its own load request; any other name is loaded alone by
        // that name.
        if (name == QLatin1String("FreeCertDict"))
            m_workflow->LoadValueLists(1);
        else
            m_workflow->LoadValueLists(0, {name});
    };
    // The shown record's document goes before the record XML module lets it go.
    m_modules.recordXml().setReleaseNotification([this] { m_frame->DetachRecord(); });
    connect(m_frame, &TInputFormFrame::signatureCheckFailed, this, [this](const QString& text) {
        m_status->AddMessage(recordPrefix() + text +
                                 QStringLiteral(" - Не удалось проверить подпись документа"),
                             MessageKind::Error);
    });

    // The tree asks the window before moving the focus (refused while editing), reloads or clears
    // the record view, refreshes command states and opens context menus.
    m_tree->setHooks(
        {[this] { return EditingGuard(GuardedOp::TreeFocus); },
         [this](bool quiet) { ShowFocusedRecord(quiet); },
         [this] { ClearRecordView(); },
         [this] { UpdateActionStates(); },
         [this](const QPoint& at, const QModelIndex& node) {
             const int level = CatTreeModel::level(node);
             const int s = CatTreeModel::stateIndex(node);
             // Tree depth picks the menu: depth 0 is a container, depth 1 a category, anything
             // deeper a record.
             QMenu* menu = level == 0 ? m_containerMenu : level == 1 ? m_categoryMenu : m_recordMenu;
             // Only items listed in `m_visibleFor` change their visibility; an item is shown when
             // the clicked node's state is in its set. Items that are not listed keep whatever
             // visibility they had.
             for (QAction* a : menu->actions())
                 if (const auto it = m_visibleFor.find(a); it != m_visibleFor.end())
                     a->setVisible(it->second.contains(s));
             menu->popup(at);
         },
         {}});

    // The status panel is initialised before the modules forward messages to it.
    m_status->Initialize();
    modules.setMessagesModeHandler(
        [this](bool important, bool automatic) { m_status->SetMode(important, automatic); });

    // The readiness check drives the lamps, the busy cursor, warnings, the proxy password request
    // and the rights display through these hooks.
    ReadinessHooks rh;
    rh.repaintLamps = [this] {
        // Repaints at once, so that a lamp changes while a long check is still running.
        RefreshLamps();
        QCoreApplication::processEvents();
    };
    rh.busyCursor = [](bool busy) {
        if (busy)
            QApplication::setOverrideCursor(Qt::BusyCursor);
        else
            QApplication::restoreOverrideCursor();
    };
    rh.warningBox = [this](const QString& text) {
        ShowBalloon(text, BalloonKind::Warning, BalloonButtons::Ok);
    };
    // The proxy password is asked for only when the rule finds a request due; an accepted password
    // goes straight into the communication settings.
    rh.askProxyPassword = [this] {
        m_modules.proxyPasswordRule().askIfDue(
            m_modules.config(),
            [this](const QString& caption, const QString& prompt, const QString& initial) {
                return AskPassword(caption, prompt, initial);
            },
            [this](const QString& password) {
                CommSettings s = commSettings(m_modules.config());
                s.proxyPassword = password;
                m_modules.comm().Configure(s);
            });
    };
    rh.resetRightsUi = [this] { resetRightsUi(); };
    rh.checkRights = [this] { checkRights(true); };
    modules.readiness().setHooks(rh);
    // Starts from the reset rights display until a rights check fills it in.
    resetRightsUi();

    // The importer may start only when the window is idle: no edit, wizard, session, batch, export
    // or readiness check in progress.
    ImportHost host;
    host.busy = [this] {
        return m_editing || m_wizardOpen || m_sessionRunning || m_batchRunning ||
               m_modules.exporter().busy() || m_modules.readiness().running();
    };
    host.setWindowEnabled = [this](bool on) { setLocked(!on); };
    host.setStatusText = [this](const QString& text) { m_hint->setText(text); };
    host.applicationEnding = [this] { return m_closing; };
    host.refreshCategories = [this](const QSet<ContainerType>& containers, const QSet<RecordState>& states) {
        for (ContainerType c : containers)
            for (RecordState s : states)
                m_tree->RefreshCategory(c, s);
    };
    // During an import the session timer still advances, but only while it is switched on.
    host.sessionTick = [this] {
        if (m_workflow->sessionTimerOn()) m_workflow->SessionTimerTick();
    };
    modules.importer().setHost(host);

    // Main-window initialisation sets the caption, the session timer interval, automatic mode and
    // the version text through these hooks.
    MainWindowHooks hooks;
    hooks.setCaption = [this](const QString& caption) { setWindowTitle(caption); };
    hooks.setSessionTimerInterval = [this](int ms) { m_workflow->SetSessionTimerInterval(ms); };
    hooks.startAutoMode = [this] { m_workflow->StartAutoMode(); };
    hooks.setStatusVersion = [this](const QString& text) { m_version->setText(text); };
    QApplication::setApplicationName(QStringLiteral("Quorvel Ventra"));
    // The application name is set first, so the initialisation sees it.
    modules.InitializeMainWindow(hooks);
    modules.forwardMessagesTo(m_status);

    // Opening the table builds the tree through the action's handler; the record view is then
    // emptied until a record is focused.
    action(QStringLiteral("OpenTableAction"))->trigger();
    ClearRecordView();
    wireTextCommands();
    // Escape cancels only while a session, batch, export or import is running; otherwise the key
    // only reaches its target.
    m_escapeFilter = new EscapeFilter(
        [this] {
            if (m_sessionRunning || m_batchRunning || m_modules.exporter().busy() ||
                m_modules.importer().busy())
                RequestCancel();
        },
        this);
    qApp->installEventFilter(m_escapeFilter);
}

// Removes the filter and clears every hook and handler installed by the constructor, so that
// modules outliving the window no longer call into it.
TMainForm::~TMainForm() {
    qApp->removeEventFilter(m_escapeFilter);
    m_modules.forwardMessagesTo(nullptr);
    m_modules.setMessagesModeHandler(nullptr);
    m_modules.readiness().setHooks({});
    m_modules.importer().setHost({});
    // Deletes the splash screen if `startupCheck` never ran; after it has run, the pointer is
    // already null.
    delete m_splash;
}

// Returns the command registered under `name` in `m_commands`; the callers here use names that
// `buildActions` registers.
QAction* TMainForm::action(const QString& name) const {
    return m_commands.action(name);
}

// Reloads the Ready category of the focused container; a negative container index is clamped to 0.
// On failure, the error text with `failure` appended goes to the panel as information, not as an
// error.
void TMainForm::refreshReady(const QString& failure) {
    try {
        m_tree->RefreshCategory(static_cast<ContainerType>(std::max(0, m_tree->FocusedContainer())),
                                RecordState::Ready);
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + failure, MessageKind::Info);
    }
}

// Disabling the main window also blocks its menus and shortcuts for the length of the lock.
void TMainForm::setLocked(bool locked) {
    setEnabled(!locked);
    // Qt disables the child windows of a disabled window too; the progress window, made before the lock,
    // stays usable (a window may be enabled under a disabled parent).
    if (locked) m_progress->setEnabled(true);
}

// Lays out the tree beside the input panel in a horizontal splitter, above the status panel in a
// vertical one.
void TMainForm::buildLayout() {
    auto* frame = new QWidget;
    auto* outer = new QVBoxLayout(frame);
    outer->setContentsMargins(2, 2, 2, 2);
    m_vertical = new QSplitter(Qt::Vertical);
    m_vertical->setObjectName(QStringLiteral("StatusSplitter"));
    m_upper = new QSplitter(Qt::Horizontal);
    m_upper->setObjectName(QStringLiteral("TreeSplitter"));
    m_upper->setChildrenCollapsible(true);
    // The tree under a slim bar whose right corner holds the sort button (made with the commands).
    auto* treePanel = new QWidget;
    treePanel->setObjectName(QStringLiteral("TreePanel"));
    auto* tv = new QVBoxLayout(treePanel);
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSpacing(0);
    m_treeBar = new QHBoxLayout;
    m_treeBar->setContentsMargins(0, 0, 0, 0);
    m_treeBar->addStretch();
    tv->addLayout(m_treeBar);
    tv->addWidget(m_tree);
    m_upper->addWidget(treePanel);

    m_inputPanel = new QWidget;
    m_inputPanel->setObjectName(QStringLiteral("InputPanel"));
    auto* iv = new QVBoxLayout(m_inputPanel);
    iv->setContentsMargins(0, 0, 0, 0);
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("InputHeader"));
    header->setFixedHeight(28);
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(4, 2, 4, 2);
    hl->setSpacing(4);
    hl->addWidget(new QLabel(QStringLiteral("Запись")));
    hl->addStretch();
    // Makes a fixed-width header button placed to the right of the stretch; the widths fit the
    // captions.
    auto button = [&](const QString& name, const QString& text, int width) {
        auto* b = new QToolButton;
        b->setObjectName(name);
        b->setText(text);
        b->setFixedWidth(width);
        hl->addWidget(b);
        return b;
    };
    m_attachButton = button(QStringLiteral("AttachButton"), QStringLiteral("Приложение"), 99);
    m_editButton = button(QStringLiteral("EditButton"), QStringLiteral("Ред. (F2)"), 78);
    m_saveButton = button(QStringLiteral("SaveButton"), QStringLiteral("Сохр. (F3)"), 81);
    m_cancelButton = button(QStringLiteral("CancelEditButton"), QStringLiteral("Отмена (F4)"), 96);
    iv->addWidget(header);
    // The form shares the record table, text documents and record XML modules with the rest of the
    // window.
    m_frame = new TInputFormFrame(m_modules.recordTable(), m_modules.textDocuments(), m_modules.recordXml());
    // Lets `eventFilter` refuse tab clicks while a record is being edited.
    m_frame->pages()->tabBar()->installEventFilter(this);
    // Outside editing, every page change reloads the record quietly, so the new page shows current
    // data.
    connect(m_frame->pages(), &QTabWidget::currentChanged, this, [this](int) {
        if (!m_editing) ShowFocusedRecord(true);
    });
    iv->addWidget(m_frame);
    m_upper->addWidget(m_inputPanel);
    // 260 + 737 = 997, the window width set in the constructor; the stretch factor gives any later
    // growth to the input panel.
    m_upper->setSizes({260, 737});
    m_upper->setStretchFactor(1, 1);

    m_vertical->addWidget(m_upper);
    m_vertical->addWidget(m_status);
    // The status panel starts at 77 pixels, the same step `setStatusPanelShown` uses to reopen it.
    m_vertical->setSizes({500, 77});
    m_vertical->setStretchFactor(0, 1);
    m_vertical->setCollapsible(0, false);
    // The Show Status check follows the panel's height after a drag: over 40 pixels counts as
    // shown. The blocker keeps setting the check from emitting the action's signals.
    connect(m_vertical, &QSplitter::splitterMoved, this, [this] {
        const int h = m_status->height();
        if (QAction* a = action(QStringLiteral("ShowStatusAction"))) {
            QSignalBlocker block(a);
            a->setChecked(h > 40);
        }
    });
    outer->addWidget(m_vertical);
    setCentralWidget(frame);
}

// Builds the menus and actions from the command table, then the toolbar, the sort button, the
// header buttons and the three tree context menus.
void TMainForm::buildActions() {
    m_commands.build(menuBar(), topMenus(), commandTable());
    // Configuration commands start hidden; the comment at the configuration buttons says the
    // rights check shows them.
    hideConfigurationCommands();

    QToolBar* tb = addToolBar(QStringLiteral("Панель инструментов"));
    tb->setObjectName(QStringLiteral("ToolBar"));
    tb->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The two add buttons: a drop-down list each; the face shows the last used of adding and asking for
    // editing, switched by a short timer after the command (deletion leaves it).
    const char* buttonNames[] = {"AddJPButton", "AddNPButton"};
    const char* glyphTimerNames[] = {"GlyphTimer1", "GlyphTimer2"};
    const char* kinds[] = {"JP", "NP"};
    // Two passes, one for each kind: index 0 for JP and index 1 for NP, which share the same
    // action-name pattern.
    for (int i = 0; i < 2; ++i) {
        QAction* addAction = action(QStringLiteral("Add%1Action").arg(QLatin1String(kinds[i])));
        QAction* queryAction = action(QStringLiteral("Query%1Action").arg(QLatin1String(kinds[i])));
        QAction* deleteAction = action(QStringLiteral("Delete%1Action").arg(QLatin1String(kinds[i])));
        auto* button = new QToolButton(tb);
        button->setObjectName(QLatin1String(buttonNames[i]));
        button->setPopupMode(QToolButton::MenuButtonPopup);
        auto* list = new QMenu(button);
        list->addActions({addAction, queryAction, deleteAction});
        button->setMenu(list);
        button->setDefaultAction(addAction);
        tb->addWidget(button);
        m_addButtons.at(i) = button;
        // Single-shot 100 ms timer that swaps the button face after the command has run, not while
        // its triggered handlers are still running.
        auto* timer = new QTimer(this);
        m_glyphTimers.at(i) = timer;
        timer->setObjectName(QLatin1String(glyphTimerNames[i]));
        timer->setSingleShot(true);
        timer->setInterval(100);
        // Toggles the face between add and query. Example: the face shows Add, and the operator
        // picks Query from the list; the timer starts, and after 100 ms the face shows Query.
        connect(timer, &QTimer::timeout, this, [button, addAction, queryAction] {
            button->setDefaultAction(button->defaultAction() == addAction ? queryAction : addAction);
        });
        // Delete is not connected, so it never changes the face; re-running the command already on
        // the face does not start the timer.
        for (QAction* a : {addAction, queryAction})
            connect(a, &QAction::triggered, this, [button, timer, a] {
                if (button->defaultAction() != a) timer->start();
            });
    }
    tb->addSeparator();
    for (const char* n : {"CHQueryJPAction", "CHQueryNPAction", "CHQueryNPInfoAction"})
        tb->addAction(action(QLatin1String(n)));
    // Reached from the menu and the keyboard only once the start-up check is done.
    // They stand in the bar as widgets of their own so that hiding them leaves the actions alone.
    auto ownButton = [tb](QAction* a) {
        auto* button = new QToolButton(tb);
        button->setObjectName(a->objectName() + QStringLiteral("Button"));
        button->setDefaultAction(a);
        button->setAutoRaise(true);
        return tb->addWidget(button);
    };
    // The separator and the two buttons are recorded so that `startupCheck` can hide them. Hiding
    // the widget actions that `addWidget` returns leaves the commands themselves usable from the
    // menu and the keyboard.
    m_templateButtons = {tb->addSeparator(), ownButton(action(QStringLiteral("NewRecAction"))),
                         ownButton(action(QStringLiteral("QuerySlotAction")))};
    m_templateButtons[0]->setObjectName(QStringLiteral("TemplateSeparator"));
    tb->addSeparator();
    // The configuration buttons follow their actions, which the rights check shows.
    tb->addAction(action(QStringLiteral("QuerySourceCfgAction")));
    tb->addAction(action(QStringLiteral("QueryCentralCfgAction")));
    tb->addSeparator()->setObjectName(QStringLiteral("ConfigSeparator"));
    for (const char* n : {"EditRecAction",
                          "SaveRecAction",
                          "CancelEditAction",
                          "|",
                          "CheckRecAction",
                          "CopyAction",
                          "PastAction",
                          "UndoAction",
                          "AddElementAction",
                          "RemoveElementAction",
                          "|",
                          "PrepareAction",
                          "SignDocAction",
                          "NetSessionAction",
                          "|",
                          "AutoModeAction",
                          "NetSessionTimerAction",
                          "|",
                          "Action21",
                          "|",
                          "Action23",
                          "Action22"}) {
        // A "|" entry stands for a separator, not for an action name.
        if (QLatin1String(n) == QLatin1String("|"))
            tb->addSeparator();
        else
            tb->addAction(action(QLatin1String(n)));
    }
    // A click reverses the order of the ready records; the drop-down list chooses the order.
    auto* sortButton = new QToolButton;
    sortButton->setObjectName(QStringLiteral("SortButton"));
    sortButton->setAutoRaise(true);
    sortButton->setPopupMode(QToolButton::MenuButtonPopup);
    sortButton->setDefaultAction(action(QStringLiteral("SortAction")));
    sortButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    auto* sortList = new QMenu(sortButton);
    sortList->addActions({action(QStringLiteral("NativeSortAction")),
                          action(QStringLiteral("NameSortAction")),
                          action(QStringLiteral("DateSortAction"))});
    sortButton->setMenu(sortList);
    m_treeBar->addWidget(sortButton);
    // The header buttons keep their own short captions; they run and follow their actions.
    const std::pair<QToolButton*, const char*> headerButtons[] = {{m_editButton, "EditRecAction"},
                                                                  {m_saveButton, "SaveRecAction"},
                                                                  {m_cancelButton, "CancelEditAction"},
                                                                  {m_attachButton, "AddAttachAction"}};
    // Each header button triggers its action and follows its enabled state. The state is copied
    // once at the start because `enabledChanged` reports only later changes.
    for (const auto& [b, name] : headerButtons) {
        QAction* a = action(QLatin1String(name));
        connect(b, &QToolButton::clicked, a, &QAction::trigger);
        connect(a, &QAction::enabledChanged, b, &QToolButton::setEnabled);
        b->setEnabled(a->isEnabled());
        b->setToolTip(a->toolTip());
    }

    // Tree context menus; m_visibleFor holds the states whose nodes show an item.
    m_containerMenu = new QMenu(this);
    m_containerMenu->addAction(action(QStringLiteral("NetSessionAction")));
    m_containerMenu->addAction(action(QStringLiteral("ReloadTreeAction")));
    m_containerMenu->addSeparator();
    m_containerMenu->addAction(action(QStringLiteral("UncheckAllRecsAction")));
    m_categoryMenu = new QMenu(this);
    // Clears earlier marks, marks all, and prepares, so that only what `MarkAll` marks is
    // prepared.
    QAction* prepareAll = m_categoryMenu->addAction(QStringLiteral("&Подготовить все"), this, [this] {
        m_tree->UnmarkAll();
        m_tree->MarkAll();
        m_workflow->Prepare();
    });
    prepareAll->setObjectName(QStringLiteral("PrepareAllItem"));
    m_visibleFor[prepareAll] = {RecordState::Draft};
    QAction* signAll = m_categoryMenu->addAction(QStringLiteral("П&одписать все"), this, [this] {
        m_tree->UnmarkAll();
        m_tree->MarkAll();
        m_workflow->Sign();
    });
    signAll->setObjectName(QStringLiteral("SignAllItem"));
    m_visibleFor[signAll] = {RecordState::In};
    // Items shown by the category's state stand in for shared actions, whose own visibility is the menu
    // bar's.
    auto stand = [this](QMenu* menu, const QString& itemName, const QString& actionName, StateSet states) {
        QAction* a = action(actionName);
        QAction* item = menu->addAction(a->icon(), a->text(), a, &QAction::trigger);
        item->setObjectName(itemName);
        item->setStatusTip(a->statusTip());
        m_visibleFor[item] = states;
        item->setEnabled(a->isEnabled());
        connect(a, &QAction::enabledChanged, item, &QAction::setEnabled);
        return item;
    };
    stand(m_categoryMenu, QStringLiteral("CategorySessionItem"), QStringLiteral("NetSessionAction"),
          {RecordState::Out, RecordState::Sent, RecordState::Signed});
    // Separators can also be listed, so this one shows only with the Draft items it separates.
    m_visibleFor[m_categoryMenu->addSeparator()] = {RecordState::Draft};
    stand(m_categoryMenu, QStringLiteral("CategoryAddNPItem"), QStringLiteral("AddNPAction"),
          {RecordState::Draft});
    stand(m_categoryMenu, QStringLiteral("CategoryAddJPItem"), QStringLiteral("AddJPAction"),
          {RecordState::Draft});
    m_categoryMenu->addSeparator();
    m_categoryMenu->addAction(action(QStringLiteral("CheckAllRecsAction")));
    m_categoryMenu->addAction(action(QStringLiteral("UncheckAllRecsAction")));
    m_recordMenu = new QMenu(this);
    stand(m_recordMenu, QStringLiteral("RecordEditItem"), QStringLiteral("EditRecAction"),
          {RecordState::Draft, RecordState::Out});
    stand(m_recordMenu, QStringLiteral("RecordPrepareItem"), QStringLiteral("PrepareAction"),
          {RecordState::Draft});
    stand(m_recordMenu, QStringLiteral("RecordSignItem"), QStringLiteral("SignDocAction"), {RecordState::In});
    m_visibleFor[m_recordMenu->addSeparator()] = {RecordState::Draft, RecordState::Out, RecordState::In};
    m_recordMenu->addAction(action(QStringLiteral("CheckRecAction")));
}

// The status bar holds the clickable version text, four readiness lamps, the hint text and the
// hidden certificate-rights label.
void TMainForm::buildStatusBar() {
    QStatusBar* sb = statusBar();
    sb->setObjectName(QStringLiteral("StatusBar"));
    sb->setFixedHeight(22);
    sb->setSizeGripEnabled(false);
    m_version = new ClickableLabel;
    m_version->setObjectName(QStringLiteral("StatusVersion"));
    m_version->setFixedWidth(130);
    connect(m_version, &ClickableLabel::clicked, this,
            [this] { action(QStringLiteral("AboutAction"))->trigger(); });
    sb->addWidget(m_version);
    auto* lamps = new QWidget;
    lamps->setFixedWidth(80);
    auto* lh = new QHBoxLayout(lamps);
    lh->setContentsMargins(2, 0, 2, 0);
    lh->setSpacing(2);
    // Left to right: signature modules, client certificate, communicator, link to the bureau.
    for (int n : {3, 4, 1, 2}) {
        // The lamps are created in screen order 3, 4, 1, 2 but stored at index `n - 1`, so
        // `lamp(1)` is the third lamp from the left and `m_lamps` stays in number order.
        auto* l = new ReadinessLamp(n);
        connect(l, &ReadinessLamp::checkRequested, this, [this](int number) {
            // Lamp n stands for the check of scope n.
            m_modules.readiness().RunReadinessCheck(static_cast<ReadinessScope>(number));
            RefreshLamps();
        });
        m_lamps.at(n - 1) = l;
        lh->addWidget(l);
    }
    sb->addWidget(lamps);
    m_hint = new QLabel;
    m_hint->setObjectName(QStringLiteral("StatusHint"));
    sb->addWidget(m_hint, 1);
    m_certLabel = new ClickableLabel;
    m_certLabel->setObjectName(QStringLiteral("CertAccessLabel"));
    QFont certFont = m_certLabel->font();
    certFont.setPixelSize(12);
    m_certLabel->setFont(certFont);
    m_certLabel->setContentsMargins(0, 0, 15, 0);
    m_certLabel->hide();
    // The certificate label starts hidden; clicking it opens the rights balloon.
    connect(m_certLabel, &ClickableLabel::clicked, this, &TMainForm::showRightsBalloon);
    sb->addPermanentWidget(m_certLabel);
    // Transient status-bar messages are copied into the hint label with a leading space; an empty
    // message, sent when a tip is cleared, leaves the last hint in place.
    connect(sb, &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) m_hint->setText(QLatin1Char(' ') + text);
    });
    RefreshLamps();
}

// `number` runs from 1 to 4; `at` throws for anything outside that range.
QLabel* TMainForm::lamp(int number) const {
    return m_lamps.at(number - 1);
}

// The lamp's current state as an integer.
int TMainForm::lampPicture(int number) const {
    return int(m_lamps.at(number - 1)->state());
}

// Copies the readiness module's lamp for each of the four scopes into the lamp of the same number.
void TMainForm::RefreshLamps() {
    for (int n = 1; n <= 4; ++n)
        m_lamps.at(n - 1)->setLamp(m_modules.readiness().lamp(n));
}

// ---- States and services.

void TMainForm::SetEditing(bool on) {
    // The Edit and Add Attachment commands require a shown record and no edit in progress; Save
    // and Cancel exist only while editing.
    m_editing = on;
    action(QStringLiteral("EditRecAction"))->setEnabled(!on && m_recordShown);
    action(QStringLiteral("SaveRecAction"))->setEnabled(on);
    action(QStringLiteral("CancelEditAction"))->setEnabled(on);
    action(QStringLiteral("AddAttachAction"))->setEnabled(!on && m_recordShown);
}

BalloonResult TMainForm::ShowBalloon(const QString& text, BalloonKind kind, BalloonButtons buttons,
                                     const QRect&) {
    // A hook, when set, replaces the dialog entirely and supplies the answer.
    if (balloonHook) return balloonHook(text, kind, buttons);
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("Balloon"));
    box.setWindowTitle(QStringLiteral("Quorvel Ventra"));
    // Windows line breaks in the texts become plain newlines for the message box.
    box.setText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    box.setIcon(kind == BalloonKind::Warning    ? QMessageBox::Warning
                : kind == BalloonKind::Error    ? QMessageBox::Critical
                : kind == BalloonKind::Question ? QMessageBox::Question
                                                : QMessageBox::Information);
    switch (buttons) {
    case BalloonButtons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        break;
    case BalloonButtons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        break;
    case BalloonButtons::None:
        box.setStandardButtons(QMessageBox::NoButton);
        break;
    case BalloonButtons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    // The standard buttons get Russian captions; only buttons present in the box are renamed.
    if (QAbstractButton* b = box.button(QMessageBox::Yes)) b->setText(QStringLiteral("Да"));
    if (QAbstractButton* b = box.button(QMessageBox::No)) b->setText(QStringLiteral("Нет"));
    if (QAbstractButton* b = box.button(QMessageBox::Cancel)) b->setText(QStringLiteral("Отмена"));
    // Maps the pressed button to the balloon result.
    switch (box.exec()) {
    case QMessageBox::Yes:
        return BalloonResult::Yes;
    case QMessageBox::No:
        return BalloonResult::No;
    case QMessageBox::Cancel:
        return BalloonResult::Cancel;
    case QMessageBox::Ok:
        return BalloonResult::Ok;
    // Closed without an answer (also when the program is ending).
    default:
        // A box closed without a button yields the refusing answer: No for Yes/No, Cancel for
        // OK/Cancel, otherwise OK.
        return buttons == BalloonButtons::YesNo      ? BalloonResult::No
               : buttons == BalloonButtons::OkCancel ? BalloonResult::Cancel
                                                     : BalloonResult::Ok;
    }
}

// Passes every command while no record is being edited. During an edit, it shows the command's
// refusal, puts the focus back on the form and returns false. The rectangle points at the cancel
// button for Delete and at the save button otherwise.
bool TMainForm::EditingGuard(GuardedOp op) {
    if (!m_editing) return true;
    ShowBalloon(
        GuardMessage(op), BalloonKind::Information, BalloonButtons::Ok,
        QRect((op == GuardedOp::Delete ? m_cancelButton : m_saveButton)->mapToGlobal(QPoint()), QSize(1, 1)));
    m_frame->setFocus();
    return false;
}

QString TMainForm::recordPrefix() {
    // A prefix without a name still tells the failure that follows.
    QString name;
    bestEffort([&] { name = m_modules.recordTable().subjectName(); });
    // Example: a subject named `X` gives "[X] "; an empty name gives "[] ".
    return QStringLiteral("[") + name + QStringLiteral("] ");
}

// Loads the focused record into the form. On failure, `quiet` decides whether the error reaches
// the panel, and the view is cleared either way. Nothing is loaded while closing or during a
// batch, which clears the view at its start.
void TMainForm::ShowFocusedRecord(bool quiet) {
    if (m_closing || m_batchRunning) return;
    auto& table = m_modules.recordTable();
    try {
        m_frame->ShowRecord();
        m_recordShown = true;
        UpdateActionStates();
    } catch (const std::exception& e) {
        if (!quiet) {
            QString text = recordPrefix() + errorText(e) +
                           QStringLiteral(" - Не удалось загрузить данные в форму просмотра записи");
            // The code only adds to a message about a failure already caught.
            QString code;
            bestEffort([&] { code = table.errorCodeText(); });
            // The record's error code is appended only when it is neither empty nor "0". For
            // example, a code of "12" adds ", код ошибки записи: 12".
            if (!code.isEmpty() && code != QLatin1String("0"))
                text += QStringLiteral(", код ошибки записи: ") + code;
            m_status->AddMessage(text, MessageKind::Error);
        }
        ClearRecordView();
    }
}

// Empties the form and marks no record as shown, which disables the commands that need a record.
void TMainForm::ClearRecordView() {
    // A batch clears the view at its start: only closing leaves it as it is.
    if (m_closing) return;
    m_frame->ClearInputForm();
    m_recordShown = false;
    UpdateActionStates();
    // Save and Cancel are set again from the editing flag, so clearing the view during an edit
    // keeps them usable.
    action(QStringLiteral("SaveRecAction"))->setEnabled(m_editing);
    action(QStringLiteral("CancelEditAction"))->setEnabled(m_editing);
}

// Sets the record commands from three facts: a record is shown (`r`), records are marked (`m`),
// and the index of the marked category (`c`). It returns at once while the command table is still
// empty.
void TMainForm::UpdateActionStates() {
    if (m_commands.empty()) return;
    const bool r = m_recordShown;
    const bool m = m_tree->MarkedCount() > 0;
    const int c = m_tree->MarkedCategoryIndex();
    action(QStringLiteral("DeleteRecAction"))->setEnabled(r || (m && c < 7));
    action(QStringLiteral("DuplicateAction"))->setEnabled(r || m);
    for (const char* name :
         {"ExportPackageAction", "ExportFolderAction", "ExportRecAction", "ExportTextDocAction"})
        action(QLatin1String(name))->setEnabled(r || m);
    for (const char* name : {"PrintAction", "ExportTicketAction", "AllExpandAction",
                             "EditSubjectInnerIdAction", "EditRecordInnerIdAction"})
        action(QLatin1String(name))->setEnabled(r);
    action(QStringLiteral("AddAttachAction"))->setEnabled(r && !m_editing);
    // A submenu follows its menu's own enabled state, which Qt sets again whenever the window is enabled
    // after a batch: the rule goes to the menu, which then keeps it.
    m_commands.menu(CommandMenu::ExtraFields)->setEnabled(r);
    // No operation behind them.
    action(QStringLiteral("DeleteAttachAction"))->setEnabled(false);
    action(QStringLiteral("Action5"))->setEnabled(false);
    // Prepare works on a shown record or on marks in the Draft category; Sign works on a shown
    // record or on marks in the In category.
    action(QStringLiteral("PrepareAction"))->setEnabled(r || (m && c == int(RecordState::Draft)));
    action(QStringLiteral("SignDocAction"))->setEnabled(r || (m && c == int(RecordState::In)));
    action(QStringLiteral("EditRecAction"))->setEnabled(r && !m_editing);
    action(QStringLiteral("CheckRecAction"))->setEnabled(r);
    action(QStringLiteral("UncheckAllRecsAction"))->setEnabled(m);
}

// Showing moves 77 pixels from the upper part to the panel, for example {500, 0} to {423, 77];
// hiding gives the panel's whole height back to the upper part, for example {423, 77} to {500, 0}.
void TMainForm::setStatusPanelShown(bool shown) {
    QList<int> sizes = m_vertical->sizes();
    if (shown) {
        sizes[0] -= 77;
        sizes[1] += 77;
    } else {
        sizes[0] += sizes[1];
        sizes[1] = 0;
    }
    m_vertical->setSizes(sizes);
}

void TMainForm::RequestCancel() {
    // The first press of the progress window's cancel button; the session sees it through the progress.
    if ((m_sessionRunning || m_batchRunning) && !m_progress->cancelRequested()) m_progress->PressCancel();
    // The cancel flag is set only while a session or batch runs; the exporter is asked to cancel
    // every time, and the importer only while it is busy.
    if (m_sessionRunning || m_batchRunning) m_sessionCancel = true;
    m_modules.exporter().RequestCancel();
    if (m_modules.importer().busy()) m_modules.importer().RequestStop();
}

// ---- Session frame.

void TMainForm::BeginSessionFrame(bool enlargePanel, bool showProgress) {
    // Unlike the controller's frame, this path also makes sure of the client certificate and
    // throws if the communicator does not connect; the frame stays open and locked for
    // `EndSessionFrame` to close.
    beginFrame(enlargePanel, showProgress);
    EnsureClientCertificate();
    if (!m_modules.comm().Connect())
        throw EQrtError(QStringLiteral("Не удалось загрузить модуль связи Коммуникатор (QRTCommunicator)"));
}

// Runs the certificate check only when it has not passed yet; the operator is prompted only when
// it still fails afterwards.
void TMainForm::EnsureClientCertificate() {
    if (m_modules.readiness().certificatePassed()) return;
    m_modules.readiness().RunReadinessCheck(ReadinessScope::SignatureCertificate);
    RefreshLamps();
    if (!m_modules.readiness().certificatePassed()) certificatePrompt();
}

// Locks the window for the session and resets both cancel signals, so that a press from an earlier
// run does not cancel this one.
void TMainForm::beginFrame(bool enlargePanel, bool showProgress) {
    m_sessionRunning = true;
    m_sessionCancel = false;
    m_progress->resetCancel();
    setLocked(true);
    m_panelEnlarged = enlargePanel;
    if (enlargePanel) {
        // Remembers the panel height for `EndSessionFrame`. The panel is enlarged only when the
        // window is at least 301 pixels high and the panel is at most 199: for a total of 580, the
        // sizes become {380, 200}.
        m_panelHeightBeforeSession = m_status->height();
        if (height() >= 301 && m_status->height() <= 199) {
            QList<int> sizes = m_vertical->sizes();
            const int total = sizes[0] + sizes[1];
            m_vertical->setSizes({total - 200, 200});
        }
    }
    m_status->ShowMessagesPage();
    // An enlarged panel starts the session with an empty report line.
    if (enlargePanel) m_status->AddMessage(QString(), MessageKind::Report);
    m_status->setSessionLock(true);
    // This wait cursor is pushed on top of any others; `EndSessionFrame` pops them all.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_progress->SetCaptionLine(QStringLiteral("Подготовка к сеансу связи с БКИ"));
    m_progress->SetDetailLine(QStringLiteral("..."));
    // The progress window is skipped while the main window is inactive, but its caption and detail
    // are still set for later.
    if (showProgress && !m_inactive) m_progress->ShowProgress();
    QCoreApplication::processEvents();
}

// Closes the session frame: hides the progress, unlocks unless a modal window is open, and
// restores every override cursor.
void TMainForm::EndSessionFrame(const QString& finalMessage) {
    if (m_progress->isVisible()) m_progress->HideProgress();
    if (!QApplication::activeModalWidget()) setLocked(false);
    // Pops the whole cursor stack, including the wait cursor from `beginFrame` and any busy
    // cursors left by the readiness hooks.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    // The final message is shown only when the session was not started by the timer, and it brings
    // a minimised window back.
    if (!finalMessage.isEmpty() && !action(QStringLiteral("NetSessionTimerAction"))->isChecked()) {
        ShowBalloon(finalMessage, BalloonKind::Information, BalloonButtons::Ok);
        if (isMinimized()) showNormal();
    }
    // The panel is restored only if it is still at most 200 pixels high. It goes back to its
    // earlier height while Show Status is checked, otherwise to 0. Example: a saved 77 with a
    // total of 580 gives {503, 77}.
    if (m_panelEnlarged && m_status->height() <= 200 && m_panelHeightBeforeSession >= 0) {
        QList<int> sizes = m_vertical->sizes();
        const int total = sizes[0] + sizes[1];
        const int h =
            action(QStringLiteral("ShowStatusAction"))->isChecked() ? m_panelHeightBeforeSession : 0;
        m_vertical->setSizes({total - h, h});
        m_status->ScrollToEnd();
    }
    m_status->setSessionLock(false);
    // Cleared last, after the panel is unlocked.
    m_sessionRunning = false;
}

// Masked input; an empty optional means the dialog was cancelled, while an accepted empty entry
// gives an empty string.
std::optional<QString> TMainForm::AskPassword(const QString& caption, const QString& prompt,
                                              const QString& initial) {
    bool ok = false;
    const QString t = QInputDialog::getText(this, caption, prompt, QLineEdit::Password, initial, &ok);
    return ok ? std::optional<QString>(t) : std::nullopt;
}

// ---- Start-up, end, events.

void TMainForm::showEvent(QShowEvent* event) {
    // Any show makes the window active; the rest runs only on the first show.
    QMainWindow::showEvent(event);
    m_inactive = false;
    if (!m_firstActivation) return;
    m_firstActivation = false;
    // The focus is a courtesy; the tree shows its own failures on the panel.
    bestEffort([&] {
        if (m_tree->model().rowCount() > 0) m_tree->FocusTree();
    });
    if (m_splash) m_splash->raise();
    // Queued calls run after the show completes, in the order posted: the start-up check, then the
    // first-start request, then the external command given at start.
    QMetaObject::invokeMethod(this, &TMainForm::startupCheck, Qt::QueuedConnection);
    if (m_modules.firstStart())
        QMetaObject::invokeMethod(this, &TMainForm::firstStartRequest, Qt::QueuedConnection);
    if (const int command = m_modules.startupExternalCommand(); command != 0)
        QMetaObject::invokeMethod(
            this, [this, command] { runExternalCommand(command); }, Qt::QueuedConnection);
}

// Builds the tree from the record table, using the table's setting for quiet errors.
void TMainForm::openTable() {
    // The table itself was opened by the readiness check; a table that did not open leaves the tree empty.
    if (!m_modules.readiness().databaseReady()) return;
    m_tree->setQuietErrors(m_modules.recordTable().quietErrors());
    m_tree->BuildTree(2);
}

// Runs the full readiness check, closes the splash screen and hides the template buttons;
// `m_startupDone` is set only once all this has finished.
void TMainForm::startupCheck() {
    qCInfo(lcQuorvelApp) << "start-up check";
    m_modules.readiness().RunReadinessCheck(ReadinessScope::Everything);
    RefreshLamps();
    delete m_splash;
    m_splash = nullptr;
    for (QAction* item : m_templateButtons)
        item->setVisible(false);
    m_startupDone = true;
}

// Shows each step with OK and Cancel. Cancel, or closing a box, which counts as Cancel, ends the
// tour. After the last step, Yes repeats the tour from the start, and No or closing ends it.
void TMainForm::gettingStartedTour() {
    const QString steps[] = {
        QStringLiteral("Для создания нового сообщения о кредитной истории нужно нажать на одну из этих "
                       "кнопок.\r\nОтдельная кнопка для Юридических и Физичеких лиц\r\n\r\nНажмите OK для "
                       "продолжения. Эти подсказки можно вызывать из меню помощи."),
        QStringLiteral("После окончания редактирования нужно нажать эту кнопку.\r\nДля сохранения записи "
                       "достаточно заполнить ФИО клиента или название организации"),
        QStringLiteral(
            "Мой портфель - это хранилище записей о кредитных историях, здесь они проходят\r\nсвой жизненный "
            "путь:\r\n   Создание, Проверка, Подпись в БКИ, Наша подпись, Отправка на хранение в БКИ"),
        QStringLiteral("Сюда попадают записи после создания, Вы можете сначала создать несколько "
                       "записей,\r\nа потом подготовить их к отправке"),
        QStringLiteral("Если запись находится в Черновиках, её всегда можно отредактировать"),
        QStringLiteral("Если редактировать запись больше не нужно, её можно Подготовить к отправке"),
        QStringLiteral("После подготовки записи попадают в Исходящие"),
        QStringLiteral("Для отправки подготовленных записей на проверку и подписание в БКИ нужно\r\nнажать "
                       "на кнопку \"Сеанс связи\""),
        QStringLiteral("Теперь записи попадают в Отправленные"),
        QStringLiteral("Когда БКИ проверит и поставит свою подпись на записях, они переместятся\r\nв "
                       "Подписанные БКИ. Это произойдёт при следующих сеансах связи"),
        QStringLiteral("У записей, подписанных БКИ, появляется Текстовый Документ, в котором отражены\r\nвсе "
                       "поля записи о кредитной истории. Он и содержит цифровые подписи, и именно\r\nон "
                       "имеет юридическую силу"),
        QStringLiteral("Подписанный в БКИ документ нужно проверить и подписать нашей цифровой подписью"),
        QStringLiteral(
            "Когда документ имеет подпись БКИ и нашу подпись, запись перемещается в Подписанные нами"),
        QStringLiteral(
            "Для отправки документа с нашей подписью в БКИ на хранение нужно повторить Сеанс связи"),
        QStringLiteral("БКИ проверит обе цифровые подписи и подготовит квитанцию о приёме записи на "
                       "хранение.\r\nПри следующих сеансах связи запись переместится в Готовые, у неё "
                       "появится квитанция.\r\nКвитанция - это документ с цифровой подписью БКИ, который "
                       "подтверждает факт приёма\r\nзаписи на хранение в БКИ"),
        QStringLiteral("Если запись на каком-либо этапе не прошла проверку в БКИ, она попадает в Проблемные"),
        QStringLiteral(
            "Такая схема отправки записей с двумя подписями и квитанцией необходима для:\r\n   - контроля "
            "целостности и корректности отправляемых данных;\r\n   - надежности, защищённости и "
            "неотказуемости со стороны БКИ и источника инф. (требование закона);\r\n   - удобного "
            "представления данных для пользователя и быстрого анализа средствами ЭВМ.")};
    for (;;) {
        for (const QString& s : steps)
            if (ShowBalloon(s, BalloonKind::Information, BalloonButtons::OkCancel) == BalloonResult::Cancel)
                return;
        if (ShowBalloon(
                QStringLiteral("Это был краткий экскурс. Подсказки можно вызывать из меню помощи.\r\nВ этом "
                               "меню можно найти и более подробную информацию.\r\n\r\nПовторить ещё раз?"),
                BalloonKind::Information, BalloonButtons::YesNo) == BalloonResult::No)
            return;
    }
}

// Brings the window to the front when another copy of the program hands over to this one.
void TMainForm::restoreFromSecondCopy() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    qCInfo(lcQuorvelApp) << "restored by a second copy";
}

// Remembers the command and hands it to the modules with two callbacks: restoring the window and
// requesting a slot query.
void TMainForm::runExternalCommand(int command) {
    m_lastExternal = command;
    qCInfo(lcQuorvelApp) << "external command" << command;
    m_modules.RunExternalCommand(
        command, {[this] { restoreFromSecondCopy(); },
                  [this] {
                      qCInfo(lcQuorvelApp) << "slot query requested";
                      // A question, chooser or wizard already open stays the one the operator answers.
                      if (QWidget* modal = QApplication::activeModalWidget()) {
                          modal->raise();
                          modal->activateWindow();
                          return;
                      }
                      // Queued: the command's modal chooser must not run inside the hand-over of the command.
                      QMetaObject::invokeMethod(
                          this, [this] { action(QStringLiteral("QuerySlotAction"))->trigger(); },
                          Qt::QueuedConnection);
                  }});
}

// Closing is refused while a record is being edited. Otherwise `m_closing` is set first, so that
// view updates during shutdown do nothing; then the signature check, the session timer and the
// open text document are stopped.
void TMainForm::closeEvent(QCloseEvent* event) {
    if (!EditingGuard(GuardedOp::Close)) {
        event->ignore();
        return;
    }
    m_closing = true;
    m_frame->StopSignatureCheck();
    m_workflow->StopSessionTimer();
    m_modules.textDocuments().FreeDocument();
    QMainWindow::closeEvent(event);
    // A question still open (the first-start tour, say) must not keep the program alive.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// ---- Text commands: enabled by where the focus is, acting on the text pane that has it.

void TMainForm::wireTextCommands() {
    // Tracks which pane holds the focus. Focus moving to a widget outside the tree, panel and
    // form, such as a toolbar button, keeps the previous area, so a command clicked there still
    // acts on the last text pane.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!now) return;
        const TextArea area = (now == m_tree || m_tree->isAncestorOf(now))       ? TextArea::Tree
                              : (now == m_status || m_status->isAncestorOf(now)) ? TextArea::Panel
                              : m_frame->isAncestorOf(now)                       ? TextArea::Input
                                                                                 : m_textArea;
        // The text commands are updated only when the area actually changes.
        if (area == m_textArea) return;
        m_textArea = area;
        UpdateTextActions();
    });
    connect(m_status, &TStatusFrame::selectionChanged, this, [this](bool) { UpdateTextActions(); });
    connect(m_frame->pages(), &QTabWidget::currentChanged, this, [this](int) { UpdateTextActions(); });
    for (QTextEdit* view : {m_frame->documentView(), m_frame->ticketView()})
        connect(view, &QTextEdit::copyAvailable, this, [this](bool) { UpdateTextActions(); });
    for (TXMLInspector* inspector : {m_frame->formInspector(), m_frame->infoInspector()})
        connect(inspector->Editors().edit(), &QLineEdit::selectionChanged, this,
                [this] { UpdateTextActions(); });
    // The context menus of the text panes.
    auto menuOn = [this](QWidget* widget, const QString& name, std::initializer_list<const char*> items) {
        // The pane's context menu is built from action names, with "|" standing for a separator.
        auto* menu = new QMenu(this);
        menu->setObjectName(name);
        for (const char* n : items) {
            if (QLatin1String(n) == QLatin1String("|"))
                menu->addSeparator();
            else
                menu->addAction(action(QLatin1String(n)));
        }
        widget->setContextMenuPolicy(Qt::CustomContextMenu);
        // Right-clicking first moves the focus to the pane, so the menu's commands are enabled for
        // that pane.
        connect(widget, &QWidget::customContextMenuRequested, this, [this, widget, menu](const QPoint& at) {
            widget->setFocus(Qt::MouseFocusReason);
            UpdateTextActions();
            menu->popup(widget->mapToGlobal(at));
        });
    };
    menuOn(m_status->log(), QStringLiteral("StatusMenu"),
           {"CopyAction", "SelectAllAction", "ClearLogAction", "|", "ShowStatusAction"});
    menuOn(m_frame->formInspector(), QStringLiteral("FormMenu"),
           {"UndoAction", "|", "CutAction", "CopyAction", "PastAction", "|", "AddElementAction",
            "RemoveElementAction"});
    menuOn(m_frame->documentView(), QStringLiteral("DocumentMenu"),
           {"CopyAction", "SelectAllAction", "|", "SignDocAction"});
    menuOn(m_frame->ticketView(), QStringLiteral("TicketMenu"), {"CopyAction", "SelectAllAction"});
    menuOn(m_frame->infoInspector(), QStringLiteral("InfoMenu"), {"CopyAction"});
    UpdateTextActions();
}

// Enables undo, cut, copy, paste and select all for the current area; the tree area leaves all of
// them disabled.
void TMainForm::UpdateTextActions() {
    bool undo = false, cut = false, copy = false, paste = false, selectAll = false;
    if (m_textArea == TextArea::Panel) {
        copy = m_status->hasSelection();
        selectAll = true;
    } else if (m_textArea == TextArea::Input) {
        // Undo and paste are allowed only while editing on the Form page, and cut also needs a
        // selection; on the Description page the editor only copies.
        if (QLineEdit* edit = shownInspectorEdit()) {
            // The in-place editor of the form or description page.
            const bool editable = m_editing && m_frame->ActiveTab() == TInputFormFrame::Page::Form;
            copy = edit->hasSelectedText();
            undo = paste = editable;
            cut = editable && copy;
        } else if (QTextEdit* t = shownTextView()) {
            copy = t->textCursor().hasSelection();
            selectAll = true;
        }
    }
    const std::pair<const char*, bool> states[] = {{"UndoAction", undo},
                                                   {"CutAction", cut},
                                                   {"CopyAction", copy},
                                                   {"PastAction", paste},
                                                   {"SelectAllAction", selectAll}};
    for (const auto& [name, on] : states)
        action(QLatin1String(name))->setEnabled(on);
    // The form's selection handler enables them while a record is edited.
    if (!m_editing) {
        action(QStringLiteral("AddElementAction"))->setEnabled(false);
        action(QStringLiteral("RemoveElementAction"))->setEnabled(false);
    }
}

// Returns the in-place editor of the Form or Description page, or null for the other pages.
QLineEdit* TMainForm::shownInspectorEdit() const {
    switch (m_frame->ActiveTab()) {
    case TInputFormFrame::Page::Form:
        return m_frame->formInspector()->Editors().edit();
    case TInputFormFrame::Page::Description:
        return m_frame->infoInspector()->Editors().edit();
    default:
        return nullptr;
    }
}

// Returns the text view of the Document or Ticket page, or null for the other pages.
QTextEdit* TMainForm::shownTextView() const {
    switch (m_frame->ActiveTab()) {
    case TInputFormFrame::Page::Document:
        return m_frame->documentView();
    case TInputFormFrame::Page::Ticket:
        return m_frame->ticketView();
    default:
        return nullptr;
    }
}

// Runs a text command on the pane whose area `m_textArea` names. Read-only text views handle only
// copy and select all, and the tree area ignores every command.
void TMainForm::editCommand(EditCommand command) {
    if (m_textArea == TextArea::Input) {
        if (QLineEdit* e = shownInspectorEdit()) {
            switch (command) {
            case EditCommand::Undo:
                e->undo();
                break;
            case EditCommand::Cut:
                e->cut();
                break;
            case EditCommand::Copy:
                e->copy();
                break;
            case EditCommand::Paste:
                e->paste();
                break;
            case EditCommand::SelectAll:
                e->selectAll();
                break;
            }
        } else if (QTextEdit* t = shownTextView()) {
            if (command == EditCommand::Copy) t->copy();
            if (command == EditCommand::SelectAll) t->selectAll();
        }
        UpdateTextActions();
        return;
    }
    if (m_textArea != TextArea::Panel) return;
    if (command == EditCommand::Copy) m_status->Copy();
    if (command == EditCommand::SelectAll) m_status->SelectAll();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    // The page tabs: leaving the edited record's page is refused.
    if (event->type() == QEvent::MouseButtonPress && watched == m_frame->pages()->tabBar() &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !EditingGuard(GuardedOp::PageSwitch))
        return true;
    // A press swallowed by the guard returns true above, so the tab bar never sees it and the page
    // stays put.
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::changeEvent(QEvent* event) {
    // `m_inactive` is true while the window is minimised or in the background, except while the
    // progress window is visible; batch and session start read it before showing their progress.
    if (event->type() == QEvent::WindowStateChange) m_inactive = isMinimized();
    if (event->type() == QEvent::ActivationChange) m_inactive = !isActiveWindow() && !m_progress->isVisible();
    QMainWindow::changeEvent(event);
}

// Keypad-only shortcuts: Ctrl with keypad plus starts a new record, and Ctrl with keypad star asks
// for a slot. The same keys on the main keyboard lack the keypad modifier and go to the base
// handler.
void TMainForm::keyPressEvent(QKeyEvent* event) {
    if ((event->modifiers() & Qt::ControlModifier) && (event->modifiers() & Qt::KeypadModifier) &&
        event->key() == Qt::Key_Plus) {
        action(QStringLiteral("NewRecAction"))->trigger();
        event->accept();
        return;
    }
    if ((event->modifiers() & Qt::ControlModifier) && (event->modifiers() & Qt::KeypadModifier) &&
        event->key() == Qt::Key_Asterisk) {
        event->accept();
        action(QStringLiteral("QuerySlotAction"))->trigger();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

} // namespace qv
