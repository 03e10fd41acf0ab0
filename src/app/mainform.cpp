/*
 * The main window: it lays out the category tree, the record pages and the message panel, builds
 * every menu, toolbar and context-menu command as a QAction kept by name in m_actions, and shows
 * four readiness lamps in the status bar. The constructor installs hooks into the readiness check,
 * the importer and the modules before it runs InitializeMainWindow, and the destructor removes
 * them, so the modules may outlive the window. Commands such as prepare, sign and session first
 * pass the editing guard, then set the shared flags m_batchRunning or m_sessionRunning while they
 * call the logic and session modules, and at the end refresh the affected tree categories. The
 * flags m_editing, m_closing and m_inactive are read across all of these paths.
 */
#include "app/mainform.h"

#include "app/startupsink.h"
#include "comm/commmodule.h"
#include "common/cp1251.h"
#include "common/errors.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "logic/blogic.h"
#include "logic/session.h"
#include "readiness/componentitems.h"
#include "readiness/readinesscheck.h"
#include "sign/textdocmodule.h"
#include "store/datamodule.h"
#include "store/xmlrecordmodule.h"
#include "ui/auxwindows.h"
#include "ui/cattree.h"
#include "ui/recordview.h"
#include "ui/statusframe.h"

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

// The category used by the qCInfo lines for the start-up check, restores and external commands.
Q_LOGGING_CATEGORY(lcQuorvelApp, "quorvel.app")

namespace qv {

namespace {
// Draws a 16×16 transparent pixmap holding a 12-pixel circle inset by 2 pixels: green for Ready,
// amber for Warning, red for Failed and grey for any other state, outlined in a darker shade of
// the same colour.
QPixmap lampPixmap(LampState state) {
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    QColor c = state == LampState::Ready     ? QColor(0, 170, 0)
               : state == LampState::Warning ? QColor(230, 170, 0)
               : state == LampState::Failed  ? QColor(210, 20, 20)
                                             : QColor(160, 160, 160);
    g.setBrush(c);
    g.setPen(c.darker());
    g.drawEllipse(2, 2, 12, 12);
    return p;
}
} // namespace

// Gives the text shown when an operation is refused because a record is being edited. Each case
// names the operation; all but Delete end with the shared tail asking for Save or Cancel, and
// Delete has its own wording that names Cancel first.
QString TMainForm::GuardMessage(GuardedOp op) {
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
    // Reached only for a value outside the listed cases; the result is then an empty text.
    return {};
}

// The order of the steps matters: the splash is shown first, the tree exists before buildLayout
// places it, buildActions runs after buildLayout because it wires the header buttons made there,
// and buildStatusBar ends with RefreshLamps, which reads the readiness lamps.
TMainForm::TMainForm(TAppModules& modules, QWidget* parent) : QMainWindow(parent), m_modules(modules) {
    setObjectName(QStringLiteral("MainForm"));
    QApplication::setApplicationDisplayName(QString());
    m_splash = new TfmStartup(nullptr);
    m_splash->show();
    // Lets the splash paint before the slow work of building the window begins.
    QCoreApplication::processEvents();

    m_status = new TStatusFrame;
    m_tree = new TCatTreeFrame(modules.recordTable(), m_status);
    buildLayout();
    buildActions();
    buildStatusBar();
    resize(997, 607);
    setMinimumSize(700, 400);

    m_progress = new TProgressBarForm(this);
    // Any change of the progress window's cancel request sets m_sessionCancel, which the
    // preparation loop checks after each record.
    connect(m_progress, &TProgressBarForm::cancelRequestedChanged, this, [this] { m_sessionCancel = true; });
    m_components = new TComponentsForm(modules.components(), this);
    m_about = new TfmAbout(m_components, {}, this);

    // The pages ask the tree to position the record table on the focused record before they show
    // it.
    m_pages->locateRecord = [this] { return m_tree->LocateFocusedRecord(); };
    connect(m_pages, &RecordView::signatureCheckFailed, this, [this](const QString& text) {
        m_status->AddMessage(recordPrefix() + text +
                                 QStringLiteral(" - Не удалось проверить подпись документа"),
                             MessageKind::Error);
    });
    // The session timer has no interval here; InitializeMainWindow sets it through
    // hooks.setSessionTimerInterval.
    connect(&m_sessionTimer, &QTimer::timeout, this, &TMainForm::sessionTimerTick);

    // Tree hooks in order: the guard before the focus moves, showing the record, clearing the
    // view, updating the actions, and the context menu, with the last left empty. The menu is
    // chosen by the node's level: 0 for a container, 1 for a category, anything else for a record.
    m_tree->setHooks(
        {[this] { return EditingGuard(GuardedOp::TreeFocus); },
         [this](bool quiet) { ShowFocusedRecord(quiet); },
         [this] { ClearRecordView(); },
         [this] { UpdateActionStates(); },
         [this](const QPoint& at, const QModelIndex& node) {
             const int level = TCatTreeModel::level(node);
             const int s = TCatTreeModel::stateIndex(node);
             QMenu* menu = level == 0 ? m_containerMenu : level == 1 ? m_categoryMenu : m_recordMenu;
             for (QAction* a : menu->actions()) {
                 const QString key = a->property("visibleFor").toString();
                 // Items without "visibleFor" keep their visibility. Otherwise an item shows only
                 // if the key holds the node's state index: a category in state 3 shows
                 // "SignAllItem" (key "3") and hides "PrepareAllItem" (key "0").
                 if (!key.isEmpty()) a->setVisible(key.contains(QString::number(s)));
             }
             menu->popup(at);
         },
         {}});

    m_status->Initialize();
    // Installed before InitializeMainWindow below, which loads the configuration that holds the
    // panel's mode.
    modules.setMessagesMode = [this](bool important, bool automatic) {
        m_status->SetMode(important, automatic);
    };

    // The readiness check draws on the window only through these hooks. repaintLamps also
    // processes events, so the lamps change colour while a long check is still running.
    TReadinessHooks rh;
    rh.repaintLamps = [this] {
        RefreshLamps();
        QCoreApplication::processEvents();
    };
    // Each true call pushes one override cursor and each false call pops one, so the calls must
    // come in pairs.
    rh.busyCursor = [](bool busy) {
        if (busy)
            QApplication::setOverrideCursor(Qt::BusyCursor);
        else
            QApplication::restoreOverrideCursor();
    };
    rh.warningBox = [this](const QString& text) {
        ShowBalloon(text, BalloonKind::Warning, BalloonButtons::Ok);
    };
    // The rule decides whether a password is due. The first function asks with a masked input box
    // and returns nothing on cancel. The second applies the entered password to the communicator.
    rh.askProxyPassword = [this] {
        m_modules.proxyPasswordRule().askIfDue(
            m_modules.config(),
            [this](const QString& caption, const QString& prompt,
                   const QString& initial) -> std::optional<QString> {
                bool ok = false;
                const QString t =
                    QInputDialog::getText(this, caption, prompt, QLineEdit::Password, initial, &ok);
                return ok ? std::optional<QString>(t) : std::nullopt;
            },
            [this](const QString& password) {
                // A local copy of the settings derived from the configuration, with only the proxy
                // password replaced; the configuration itself is left as it is.
                CommSettings s = commSettings(m_modules.config());
                s.proxyPassword = password;
                m_modules.comm().Configure(s);
            });
    };
    // Clears and hides the red certificate-access label in the status bar.
    rh.resetRightsUi = [this] {
        m_certLabel->clear();
        m_certLabel->hide();
    };
    modules.readiness().setHooks(rh);

    ImportHost host;
    // The window counts as busy while a record is edited, a session or batch runs, the exporter is
    // busy or a readiness check runs.
    host.busy = [this] {
        return m_editing || m_sessionRunning || m_batchRunning || m_modules.exporter().busy() ||
               m_modules.readiness().running();
    };
    host.setWindowEnabled = [this](bool on) { setEnabled(on); };
    host.setStatusText = [this](const QString& text) { m_hint->setText(text); };
    // Tells the importer that the window is closing, once closeEvent has set m_closing.
    host.applicationEnding = [this] { return m_closing; };
    // Refreshes every pair of container and state: 2 containers and 3 states give 6 refreshes. The
    // tree takes the state first and the container second.
    host.refreshCategories = [this](const QSet<ContainerType>& containers, const QSet<RecordState>& states) {
        for (ContainerType c : containers)
            for (RecordState s : states)
                m_tree->RefreshCategory(int(s), int(c));
    };
    // The importer may ask for a session tick; it runs only while automatic session start is
    // checked.
    host.sessionTick = [this] {
        if (action(QStringLiteral("NetSessionTimerAction"))->isChecked()) sessionTimerTick();
    };
    modules.importer().setHost(host);

    MainWindowHooks hooks;
    hooks.setCaption = [this](const QString& caption) { setWindowTitle(caption); };
    hooks.setSessionTimerInterval = [this](int ms) { m_sessionTimer.setInterval(ms); };
    // setChecked does not emit triggered, so autoModeAction's warning question is skipped here;
    // the timer is started directly through netSessionTimerAction(true).
    hooks.startAutoMode = [this] {
        action(QStringLiteral("AutoModeAction"))->setChecked(true);
        action(QStringLiteral("NetSessionTimerAction"))->setChecked(true);
        netSessionTimerAction(true);
    };
    hooks.setStatusVersion = [this](const QString& text) { m_version->setText(text); };
    QApplication::setApplicationName(QStringLiteral("Quorvel Ventra"));
    // Messages kept since start-up are passed on afterwards only when the sink is a
    // BufferedMessageSink; any other sink is left alone.
    modules.InitializeMainWindow(hooks);
    // Messages kept since start-up (also echoed to standard error) reach the panel now; later ones go
    // straight to it.
    if (auto* buffered = dynamic_cast<BufferedMessageSink*>(&modules.messages()))
        buffered->forwardTo(m_status);

    // OpenTableAction's tree part.
    if (modules.readiness().databaseReady()) {
        // The tree is built only when the database passed readiness; the table's quiet-errors
        // setting is copied to the tree first.
        m_tree->QuietErrors = modules.recordTable().quietErrors();
        m_tree->BuildTree(2);
    }
    // Sets the first action states with no record shown.
    ClearRecordView();
    wireTextCommands();
    // A filter on the whole application lets eventFilter see the tree view's keys and clicks on
    // the lamps, the version label and the tab bar.
    qApp->installEventFilter(this);
}

// Undoes what the constructor installed, so nothing in the modules calls back into a window that
// is gone: main destroys the window before ending the modules.
TMainForm::~TMainForm() {
    qApp->removeEventFilter(this);
    if (auto* buffered = dynamic_cast<BufferedMessageSink*>(&m_modules.messages()))
        buffered->forwardTo(nullptr);
    m_modules.setMessagesMode = nullptr;
    m_modules.readiness().setHooks({});
    m_modules.importer().setHost({});
    // The splash is still here only if startupCheck never ran; otherwise it is already null.
    delete m_splash;
}

// Returns nullptr for an unknown name. Many callers use the result directly, so names must match
// those registered in buildActions.
QAction* TMainForm::action(const QString& name) const {
    const auto it = m_actions.find(name);
    return it == m_actions.end() ? nullptr : it->second;
}

// Every action is owned by the window and added to it, so its shortcut works even when it sits
// only in a context menu or in no menu at all, like ReloadTreeAction. A later action with the same
// name replaces the earlier one in m_actions.
QAction* TMainForm::add(QMenu* menu, const QString& name, const QString& caption, const QKeySequence& key,
                        const QString& hint, std::function<void()> run) {
    auto* a = new QAction(caption, this);
    a->setObjectName(name);
    // An empty sequence leaves the action without a shortcut.
    if (!key.isEmpty()) a->setShortcut(key);
    // Shortcuts fire only while the focus is inside the main window.
    a->setShortcutContext(Qt::WindowShortcut);
    a->setStatusTip(hint);
    a->setToolTip(hint);
    // An empty run leaves triggered unconnected; the checkable actions connect triggered(bool)
    // themselves to receive the new state.
    if (run) connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
    if (menu) menu->addAction(a);
    m_actions[name] = a;
    addAction(a);
    return a;
}

// The layout is an outer vertical splitter holding, on top, a horizontal splitter with the tree
// and the input panel and, below, the message panel. The starting sizes are 260/737 across and
// 500/77 down.
void TMainForm::buildLayout() {
    auto* frame = new QWidget;
    auto* outer = new QVBoxLayout(frame);
    outer->setContentsMargins(2, 2, 2, 2);
    m_vertical = new QSplitter(Qt::Vertical);
    m_vertical->setObjectName(QStringLiteral("StatusSplitter"));
    m_upper = new QSplitter(Qt::Horizontal);
    m_upper->setObjectName(QStringLiteral("TreeSplitter"));
    m_upper->setChildrenCollapsible(true);
    m_upper->addWidget(m_tree);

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
    // Each header button gets a fixed width and goes to the right of the stretch, after the
    // "Запись" label.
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
    m_pages = new RecordView(m_modules.recordTable(), m_modules.textDocuments());
    // The tab bar's clicks pass through eventFilter, so switching pages is refused while editing.
    m_pages->tabBar()->installEventFilter(this);
    // A page change reloads the focused record quietly.
    connect(m_pages, &QTabWidget::currentChanged, this, [this](int) { ShowFocusedRecord(true); });
    iv->addWidget(m_pages);
    m_upper->addWidget(m_inputPanel);
    m_upper->setSizes({260, 737});
    // Extra width goes to the input panel, not the tree.
    m_upper->setStretchFactor(1, 1);

    m_vertical->addWidget(m_upper);
    m_vertical->addWidget(m_status);
    m_vertical->setSizes({500, 77});
    m_vertical->setStretchFactor(0, 1);
    // The upper part cannot collapse; only the message panel can be dragged shut.
    m_vertical->setCollapsible(0, false);
    // The panel counts as shown when it is taller than 40 pixels: dragging it to 30 pixels
    // unchecks ShowStatusAction. The blocker keeps this sync from reaching any handler.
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

// Builds the menu bar in five menus, then the toolbar and the tree's context menus, all from
// actions registered by name so later code finds them with action().
void TMainForm::buildActions() {
    QMenuBar* bar = menuBar();
    QMenu* rec = bar->addMenu(QStringLiteral("&Запись"));
    QMenu* edit = bar->addMenu(QStringLiteral("&Правка"));
    QMenu* tools = bar->addMenu(QStringLiteral("&Инструменты"));
    QMenu* view = bar->addMenu(QStringLiteral("&Вид"));
    QMenu* help = bar->addMenu(QStringLiteral("&?"));

    // New records and the bureau's records asked for editing or deletion: the editing guard runs now;
    // the forms and wizards behind them come with the input form.
    auto later = [this](GuardedOp op) {
        // Each generated handler runs the editing guard for its operation and, if it passes, posts
        // a notice to the message panel.
        return [this, op] {
            if (!EditingGuard(op)) return;
            m_status->AddMessage(
                QStringLiteral(
                    "Добавление и запрос записей появятся вместе с формой ввода и мастерами запросов"),
                MessageKind::Notice);
        };
    };
    auto submenu = [this](QMenu* parent, const QString& name, const QString& caption, const QString& hint) {
        // Submenus act like actions: their menu action is registered by name so it can be found
        // with action(); an empty name is not registered.
        QMenu* m = parent->addMenu(caption);
        m->menuAction()->setObjectName(name);
        m->menuAction()->setStatusTip(hint);
        if (!name.isEmpty()) m_actions[name] = m->menuAction();
        return m;
    };
    // The hint names the draft category of the record container through the shared vocabulary.
    QMenu* addRec = submenu(rec, QStringLiteral("AddRecAction"), QStringLiteral("&Добавить запись"),
                            QStringLiteral("Добавить запись в [") +
                                vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
                                QStringLiteral("] для последующей отправки в БКИ"));
    add(addRec, QStringLiteral("AddJPAction"), QStringLiteral("Добавить &Юр. лицо"), Qt::Key_F5,
        QStringLiteral("Добавить запись Кредитной Истории Юридического лица"), later(GuardedOp::Add));
    add(addRec, QStringLiteral("AddNPAction"), QStringLiteral("Добавить &Физ. лицо"), Qt::Key_F6,
        QStringLiteral("Добавить запись Кредитной Истории Физического лица"), later(GuardedOp::Add));
    QMenu* queryRec =
        submenu(rec, QStringLiteral("QueryRecAction"), QStringLiteral("Запрос на &редактирование"),
                QStringLiteral("Запросить на редактирование запись из БКИ"));
    add(queryRec, QStringLiteral("QueryJPAction"), QStringLiteral("Редактирование &Юр. лица"),
        QKeySequence(Qt::SHIFT | Qt::Key_F5),
        QStringLiteral("Запросить для редактирования Кредитный Слот Юридического лица"),
        later(GuardedOp::QueryEdit));
    add(queryRec, QStringLiteral("QueryNPAction"), QStringLiteral("Редактирование &Физ. лица"),
        QKeySequence(Qt::SHIFT | Qt::Key_F6),
        QStringLiteral("Запросить для редактирования Кредитный Слот Физического лица"),
        later(GuardedOp::QueryEdit));
    // Unnamed, so this submenu has no entry in m_actions.
    QMenu* deleteRec = submenu(rec, QString(), QStringLiteral("Запрос на удаление"), QString());
    add(deleteRec, QStringLiteral("DeleteJPAction"), QStringLiteral("Удалить запись Юр. лица"), {},
        QStringLiteral("Запросить для удаления ошибочную запись К.И. Юр. лица"), later(GuardedOp::QueryEdit));
    add(deleteRec, QStringLiteral("DeleteNPAction"), QStringLiteral("Удалить запись Физ. лица"), {},
        QStringLiteral("Запросить для удаления ошибочную запись К.И. Физ. лица"),
        later(GuardedOp::QueryEdit));
    rec->addSeparator();
    add(rec, QStringLiteral("EditRecAction"), QStringLiteral("&Редактировать"), Qt::Key_F2,
        QStringLiteral("Редактировать выбранную запись"), [this] {
            m_status->AddMessage(QStringLiteral("Редактирование записей появится вместе с формой ввода"),
                                 MessageKind::Notice);
        });
    // Save and Cancel both only leave editing mode here.
    add(rec, QStringLiteral("SaveRecAction"), QStringLiteral("Сохранить"), Qt::Key_F3,
        QStringLiteral("Сохранить запись после редактирования"), [this] { SetEditing(false); });
    add(rec, QStringLiteral("CancelEditAction"), QStringLiteral("Отмена редактирования"), Qt::Key_F4,
        QStringLiteral("Отменить редактирование записи"), [this] { SetEditing(false); });
    rec->addSeparator();
    QMenu* exchange = rec->addMenu(QStringLiteral("&Импорт/Экспорт"));
    add(exchange, QStringLiteral("ImportFolderAction"), QStringLiteral("Импорт из &папки с XML"), {},
        QStringLiteral("Импорт записей из XML файлов внутри папки импорта, указанной в настройках"), [this] {
            // Refused while editing or while the importer is busy; afterwards the whole tree is
            // reloaded, since imported records may land in any category.
            if (!EditingGuard(GuardedOp::Import)) return;
            auto& importer = m_modules.importer();
            if (importer.busy()) return;
            importer.ImportOperatorFolder(importer.importFolder());
            m_tree->RefreshAll();
        });
    rec->addSeparator();
    add(rec, QStringLiteral("Action29"), QStringLiteral("&Выход"), {}, QStringLiteral("Выход из программы"),
        [this] { close(); });

    add(edit, QStringLiteral("UndoAction"), QStringLiteral("&Отменить"), {},
        QStringLiteral("Отменить последний ввод"), [this] { editCommand(EditCommand::Undo); });
    edit->addSeparator();
    add(edit, QStringLiteral("CutAction"), QStringLiteral("&Вырезать"), {},
        QStringLiteral("Скопировать текст в буфер обмена с удалением текста"),
        [this] { editCommand(EditCommand::Cut); });
    add(edit, QStringLiteral("CopyAction"), QStringLiteral("&Копировать"), {},
        QStringLiteral("Скопировать текст в буфер обмена"), [this] { editCommand(EditCommand::Copy); });
    add(edit, QStringLiteral("PastAction"), QStringLiteral("В&ставить"), {},
        QStringLiteral("Вставить текст из буфера обмена"), [this] { editCommand(EditCommand::Paste); });
    add(edit, QStringLiteral("SelectAllAction"), QStringLiteral("&Выделить всё"),
        QKeySequence(Qt::CTRL | Qt::Key_5), QStringLiteral("Выделить весь текст"),
        [this] { editCommand(EditCommand::SelectAll); });
    edit->addSeparator();
    // The repeated elements of the input form; the inspector that has them comes with the form.
    add(edit, QStringLiteral("AddElementAction"), QStringLiteral("&Добавить элемент"),
        QKeySequence(Qt::CTRL | Qt::Key_I),
        QStringLiteral("Добавить в форме редактирования новый элемент, например, новый факт или договор"),
        {});
    add(edit, QStringLiteral("RemoveElementAction"), QStringLiteral("&Удалить элемент"),
        QKeySequence(Qt::CTRL | Qt::Key_R),
        QStringLiteral("Удалить элемент в форме редактирования, например, факт или договор"), {});
    edit->addSeparator();
    add(edit, QStringLiteral("CheckRecAction"), QStringLiteral("Выделить &запись"), {},
        QStringLiteral("Выделить запись в дереве (клавиши Пробел и Insert)"),
        [this] { m_tree->ToggleMark(); });
    add(edit, QStringLiteral("CheckAllRecsAction"), QStringLiteral("В&ыделить все записи"),
        QKeySequence(Qt::CTRL | Qt::Key_A), QStringLiteral("Выделить все записи выбранной категории"),
        [this] {
            // Failures of marking all are dropped without a message.
            try {
                m_tree->MarkAll();
            } catch (const std::exception&) {
            }
        });
    add(edit, QStringLiteral("UncheckAllRecsAction"), QStringLiteral("С&нять выделение"), {},
        QStringLiteral("Снять выделение со всех записей всех категорий"), [this] { m_tree->UnmarkAll(); });

    add(tools, QStringLiteral("PrepareAction"), QStringLiteral("&Подготовить"), Qt::Key_F7,
        QStringLiteral("Подготовить документы к отправке (проверить содержимое)"),
        [this] { prepareAction(); });
    add(tools, QStringLiteral("SignDocAction"), QStringLiteral("П&одписать"), Qt::Key_F11,
        QStringLiteral("Подписать документ электронно-цифровой подписью"), [this] { signDocAction(); });
    add(tools, QStringLiteral("NetSessionAction"), QStringLiteral("&Сеанс связи"), Qt::Key_F9,
        QStringLiteral("Сеанс связи с БКИ. Отправка и получение записей"), [this] { netSessionAction(); });
    tools->addSeparator();
    // Both checkable actions have no run; their triggered(bool) handlers receive the new check
    // state.
    QAction* timer =
        add(tools, QStringLiteral("NetSessionTimerAction"), QStringLiteral("Автозапуск сеанса связи"), {},
            QStringLiteral("Периодический запуск сеанса связи с Quorvel Ventra"), {});
    timer->setCheckable(true);
    connect(timer, &QAction::triggered, this, [this](bool on) { netSessionTimerAction(on); });
    QAction* automode = add(tools, QStringLiteral("AutoModeAction"), QStringLiteral("Режим автообработки"),
                            {}, QStringLiteral("Режим автоматической обработки и отправки записей"), {});
    automode->setCheckable(true);
    connect(automode, &QAction::triggered, this, [this](bool on) { autoModeAction(on); });

    // Toggles the sort direction and reloads the state 5 category of the focused container, or of
    // container 0 when nothing is focused.
    QAction* sort =
        add(view, QStringLiteral("SortAction"), QStringLiteral("Сортировка \"Готовых\""), {},
            QStringLiteral("Сортировка записей категории Готовые"), [this] {
                m_modules.recordTable().ToggleDirection();
                m_tree->RefreshCategory(5, m_tree->FocusedContainer() < 0 ? 0 : m_tree->FocusedContainer());
            });
    auto* sortMenu = new QMenu(this);
    auto* group = new QActionGroup(this);
    const QString sortNames[] = {QStringLiteral("NativeSortAction"), QStringLiteral("NameSortAction"),
                                 QStringLiteral("DateSortAction")};
    const QString sortCaptions[] = {QStringLiteral("В порядке добавления"), QStringLiteral("По наименованию"),
                                    QStringLiteral("По дате редактирования")};
    // Three exclusive sort modes whose index i is the table's sort mode. Pressing the current mode
    // again reverses the direction: with mode 1 active, pressing "По наименованию" (i = 1) toggles
    // the direction, while pressing i = 2 switches the mode.
    for (int i = 0; i < 3; ++i) {
        QAction* a = add(
            sortMenu, sortNames[i], sortCaptions[i], {},
            QStringLiteral("Повторное нажатие - сортировка в обратном порядке"), [this, i] {
                auto& t = m_modules.recordTable();
                if (t.sortMode() == i)
                    t.ToggleDirection();
                else
                    t.SetSortMode(i);
                try {
                    m_tree->RefreshCategory(5,
                                            m_tree->FocusedContainer() < 0 ? 0 : m_tree->FocusedContainer());
                } catch (const std::exception& e) {
                    // A failed reload after sorting is only an information message.
                    m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось отсортировать записи"),
                                         MessageKind::Info);
                }
            });
        a->setCheckable(true);
        // Mode 0 starts checked.
        a->setChecked(i == 0);
        group->addAction(a);
    }
    sort->setMenu(sortMenu);
    QAction* show = add(view, QStringLiteral("ShowStatusAction"), QStringLiteral("&Панель сообщений"), {},
                        QStringLiteral("Показать/убрать панель вспомогательных сообщений"), {});
    // Checked at start because the panel starts at 77 pixels.
    show->setCheckable(true);
    show->setChecked(true);
    connect(show, &QAction::triggered, this, [this](bool on) { setStatusPanelShown(on); });
    add(view, QStringLiteral("ClearLogAction"), QStringLiteral("Очистить сообщения"), {},
        QStringLiteral("Очистить список сообщений на панели сообщений (внизу)"),
        [this] { m_status->ClearLog(); });
    // Not in the menu bar; it appears in the container context menu.
    add(nullptr, QStringLiteral("ReloadTreeAction"), QStringLiteral("&Загрузить заново"), {}, {}, [this] {
        try {
            m_tree->RefreshAll();
        } catch (const std::exception& e) {
            m_status->AddMessage(
                errorText(e) + QStringLiteral(" - Не удалось загрузить заново содержимое дерева записей"),
                MessageKind::Error);
        }
    });

    add(help, QStringLiteral("Action21"), QStringLiteral("&Справка"), Qt::Key_F1,
        QStringLiteral("Справка по программе"), [this] {
            // The program folder is joined to "help/index.html" directly, so it must end with a
            // separator.
            QDesktopServices::openUrl(
                QUrl::fromLocalFile(m_modules.programFolder() + QStringLiteral("help/index.html")));
        });
    add(help, QStringLiteral("Action1"), QStringLiteral("Подсказк&и \"Начало работы\""), {},
        QStringLiteral("Показать подсказки для начинающих пользователей программы"),
        [this] { gettingStartedTour(); });
    add(help, QStringLiteral("Action22"), QStringLiteral("&Письмо разработчикам"), {},
        QStringLiteral("Отправить письмо разработчикам программы"),
        [] { QDesktopServices::openUrl(QUrl(SupportMailUrl(true))); });
    add(help, QStringLiteral("Action23"), QStringLiteral("&Домашняя страница"), {},
        QStringLiteral("Домашняя страница программы в сети Internet"),
        [] { QDesktopServices::openUrl(QUrl(WebSiteUrl())); });
    add(help, QStringLiteral("AboutAction"), QStringLiteral("&О программе"), {},
        QStringLiteral("О программе \"Quorvel Ventra\""), [this] { m_about->exec(); });

    QToolBar* tb = addToolBar(QStringLiteral("Панель инструментов"));
    tb->setObjectName(QStringLiteral("ToolBar"));
    // Icons only; the names and hints of the actions show as tooltips and in the status bar.
    tb->setToolButtonStyle(Qt::ToolButtonIconOnly);
    auto icon = [this](QStyle::StandardPixmap p) { return style()->standardIcon(p); };
    action(QStringLiteral("EditRecAction"))->setIcon(icon(QStyle::SP_FileDialogContentsView));
    action(QStringLiteral("SaveRecAction"))->setIcon(icon(QStyle::SP_DialogSaveButton));
    action(QStringLiteral("CancelEditAction"))->setIcon(icon(QStyle::SP_DialogCancelButton));
    action(QStringLiteral("CheckRecAction"))->setIcon(icon(QStyle::SP_DialogApplyButton));
    action(QStringLiteral("CopyAction"))->setIcon(icon(QStyle::SP_FileDialogNewFolder));
    action(QStringLiteral("PrepareAction"))->setIcon(icon(QStyle::SP_ArrowRight));
    action(QStringLiteral("SignDocAction"))->setIcon(icon(QStyle::SP_DialogYesButton));
    action(QStringLiteral("NetSessionAction"))->setIcon(icon(QStyle::SP_DriveNetIcon));
    action(QStringLiteral("AutoModeAction"))->setIcon(icon(QStyle::SP_MediaPlay));
    action(QStringLiteral("NetSessionTimerAction"))->setIcon(icon(QStyle::SP_BrowserReload));
    action(QStringLiteral("Action21"))->setIcon(icon(QStyle::SP_DialogHelpButton));
    action(QStringLiteral("Action23"))->setIcon(icon(QStyle::SP_ComputerIcon));
    action(QStringLiteral("Action22"))->setIcon(icon(QStyle::SP_MessageBoxInformation));
    action(QStringLiteral("PastAction"))->setIcon(icon(QStyle::SP_DialogOpenButton));
    action(QStringLiteral("UndoAction"))->setIcon(icon(QStyle::SP_ArrowBack));
    action(QStringLiteral("AddElementAction"))->setIcon(icon(QStyle::SP_FileDialogNewFolder));
    action(QStringLiteral("RemoveElementAction"))->setIcon(icon(QStyle::SP_TrashIcon));
    action(QStringLiteral("AddJPAction"))->setIcon(icon(QStyle::SP_DirHomeIcon));
    action(QStringLiteral("QueryJPAction"))->setIcon(icon(QStyle::SP_FileDialogDetailedView));
    action(QStringLiteral("DeleteJPAction"))->setIcon(icon(QStyle::SP_DialogDiscardButton));
    action(QStringLiteral("AddNPAction"))->setIcon(icon(QStyle::SP_FileIcon));
    action(QStringLiteral("QueryNPAction"))->setIcon(icon(QStyle::SP_FileDialogInfoView));
    action(QStringLiteral("DeleteNPAction"))->setIcon(icon(QStyle::SP_DialogDiscardButton));
    // The two add buttons: a drop-down list each; the face shows the last used of adding and asking for
    // editing, switched by a short timer after the command (deletion leaves it).
    const char* buttonNames[] = {"AddJPButton", "AddNPButton"};
    // The two add buttons are made in one loop, with the JP actions at index 0 and the NP actions
    // at index 1.
    const char* glyphTimerNames[] = {"GlyphTimer1", "GlyphTimer2"};
    const char* kinds[] = {"JP", "NP"};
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
        // The button starts with the add action as its face.
        button->setDefaultAction(addAction);
        tb->addWidget(button);
        m_addButtons.at(i) = button;
        // A 100 ms single-shot timer per button swaps the face between add and query. Triggering
        // the action that is not the face starts it: with Add shown, choosing Query from the list
        // turns the face to Query shortly afterwards.
        auto* timer = new QTimer(this);
        m_glyphTimers.at(i) = timer;
        timer->setObjectName(QLatin1String(glyphTimerNames[i]));
        timer->setSingleShot(true);
        timer->setInterval(100);
        connect(timer, &QTimer::timeout, this, [button, addAction, queryAction] {
            // The face is always the add or the query action, so toggling between them reaches the
            // one just used.
            button->setDefaultAction(button->defaultAction() == addAction ? queryAction : addAction);
        });
        for (QAction* a : {addAction, queryAction})
            connect(a, &QAction::triggered, this, [button, timer, a] {
                if (button->defaultAction() != a) timer->start();
            });
    }
    tb->addSeparator();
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
        // "|" marks a toolbar separator; every other entry must be a registered action name.
        if (QLatin1String(n) == QLatin1String("|"))
            tb->addSeparator();
        else
            tb->addAction(action(QLatin1String(n)));
    }
    // The header buttons keep their own short captions; they run and follow their actions.
    const std::pair<QToolButton*, const char*> headerButtons[] = {{m_editButton, "EditRecAction"},
                                                                  {m_saveButton, "SaveRecAction"},
                                                                  {m_cancelButton, "CancelEditAction"}};
    // A click triggers the action and the enabled state follows it. The first state is copied by
    // hand because enabledChanged fires only on a change.
    for (const auto& [b, name] : headerButtons) {
        QAction* a = action(QLatin1String(name));
        connect(b, &QToolButton::clicked, a, &QAction::trigger);
        connect(a, &QAction::enabledChanged, b, &QToolButton::setEnabled);
        b->setEnabled(a->isEnabled());
        b->setToolTip(a->toolTip());
    }
    // No action drives the attach button, so it stays disabled; SetEditing disables it again.
    m_attachButton->setEnabled(false);

    // Tree context menus; "visibleFor" lists the state indexes that show an item.
    m_containerMenu = new QMenu(this);
    // The container menu holds the shared actions themselves, so their state follows the menu bar.
    m_containerMenu->addAction(action(QStringLiteral("NetSessionAction")));
    m_containerMenu->addAction(action(QStringLiteral("ReloadTreeAction")));
    m_containerMenu->addSeparator();
    m_containerMenu->addAction(action(QStringLiteral("UncheckAllRecsAction")));
    m_categoryMenu = new QMenu(this);
    // "Prepare all" clears every mark, marks the whole category and runs the prepare command as a
    // batch. It is shown only for categories in state 0.
    QAction* prepareAll = m_categoryMenu->addAction(QStringLiteral("&Подготовить все"), this, [this] {
        m_tree->UnmarkAll();
        m_tree->MarkAll();
        prepareAction();
    });
    prepareAll->setObjectName(QStringLiteral("PrepareAllItem"));
    prepareAll->setProperty("visibleFor", QStringLiteral("0"));
    // The same for signing, shown only for state 3.
    QAction* signAll = m_categoryMenu->addAction(QStringLiteral("П&одписать все"), this, [this] {
        m_tree->UnmarkAll();
        m_tree->MarkAll();
        signDocAction();
    });
    signAll->setObjectName(QStringLiteral("SignAllItem"));
    signAll->setProperty("visibleFor", QStringLiteral("3"));
    // Items shown by the category's state stand in for shared actions, whose own visibility is the menu
    // bar's.
    auto stand = [this](QMenu* menu, const QString& itemName, const QString& actionName,
                        const QString& states) {
        // Creates a separate item that triggers the shared action and follows its enabled state.
        // Its visibility can then change per node without hiding the shared action in the menu bar
        // and toolbar.
        QAction* a = action(actionName);
        QAction* item = menu->addAction(a->icon(), a->text(), a, &QAction::trigger);
        item->setObjectName(itemName);
        item->setStatusTip(a->statusTip());
        item->setProperty("visibleFor", states);
        item->setEnabled(a->isEnabled());
        connect(a, &QAction::enabledChanged, item, &QAction::setEnabled);
        return item;
    };
    // The session item shows for categories in states 1, 2 and 4.
    stand(m_categoryMenu, QStringLiteral("CategorySessionItem"), QStringLiteral("NetSessionAction"),
          QStringLiteral("124"));
    m_categoryMenu->addSeparator()->setProperty("visibleFor", QStringLiteral("0"));
    stand(m_categoryMenu, QStringLiteral("CategoryAddNPItem"), QStringLiteral("AddNPAction"),
          QStringLiteral("0"));
    stand(m_categoryMenu, QStringLiteral("CategoryAddJPItem"), QStringLiteral("AddJPAction"),
          QStringLiteral("0"));
    m_categoryMenu->addSeparator();
    // CheckAllRecsAction and UncheckAllRecsAction are added as shared actions, so no "visibleFor"
    // hides them.
    m_categoryMenu->addAction(action(QStringLiteral("CheckAllRecsAction")));
    m_categoryMenu->addAction(action(QStringLiteral("UncheckAllRecsAction")));
    m_recordMenu = new QMenu(this);
    stand(m_recordMenu, QStringLiteral("RecordEditItem"), QStringLiteral("EditRecAction"),
          QStringLiteral("01"));
    stand(m_recordMenu, QStringLiteral("RecordPrepareItem"), QStringLiteral("PrepareAction"),
          QStringLiteral("0"));
    stand(m_recordMenu, QStringLiteral("RecordSignItem"), QStringLiteral("SignDocAction"),
          QStringLiteral("3"));
    // The separator shows for records in states 0, 1 and 3, the same states that show an item
    // above it.
    m_recordMenu->addSeparator()->setProperty("visibleFor", QStringLiteral("013"));
    m_recordMenu->addAction(action(QStringLiteral("CheckRecAction")));
}

// Status bar, left to right: the version (a click opens About), four lamps, the hint that
// stretches, and the permanent red certificate label, hidden until needed.
void TMainForm::buildStatusBar() {
    QStatusBar* sb = statusBar();
    sb->setObjectName(QStringLiteral("StatusBar"));
    sb->setFixedHeight(22);
    sb->setSizeGripEnabled(false);
    m_version = new QLabel;
    m_version->setObjectName(QStringLiteral("StatusVersion"));
    m_version->setFixedWidth(130);
    m_version->installEventFilter(this);
    sb->addWidget(m_version);
    auto* lamps = new QWidget;
    lamps->setFixedWidth(80);
    auto* lh = new QHBoxLayout(lamps);
    lh->setContentsMargins(2, 0, 2, 0);
    lh->setSpacing(2);
    // Left to right: signature modules, client certificate, communicator, link to the bureau.
    for (int n : {3, 4, 1, 2}) {
        // The lamps sit in the order 3, 4, 1, 2, but each is stored at m_lamps index n - 1, so the
        // lamp number finds it, the same number that eventFilter passes to RunReadinessCheck.
        auto* l = new QLabel;
        l->setObjectName(QStringLiteral("LampImage%1").arg(n));
        l->setFixedSize(16, 16);
        l->installEventFilter(this);
        m_lamps.at(n - 1) = l;
        lh->addWidget(l);
    }
    sb->addWidget(lamps);
    m_hint = new QLabel;
    m_hint->setObjectName(QStringLiteral("StatusHint"));
    sb->addWidget(m_hint, 1);
    m_certLabel = new QLabel;
    m_certLabel->setObjectName(QStringLiteral("CertAccessLabel"));
    m_certLabel->setStyleSheet(QStringLiteral("QLabel { color: red; font-size: 12px; margin-right: 15px; }"));
    m_certLabel->hide();
    sb->addPermanentWidget(m_certLabel);
    // Status-bar messages are copied to the hint with a leading space; an empty message, sent when
    // a tip clears, leaves the last hint in place.
    connect(sb, &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) m_hint->setText(QLatin1Char(' ') + text);
    });
    RefreshLamps();
}

// Reads back the state stored as an int property by RefreshLamps.
int TMainForm::lampPicture(int number) const {
    return lamp(number)->property("lampState").toInt();
}

// Copies state, picture and hint of readiness lamps 1 to 4 onto their labels.
void TMainForm::RefreshLamps() {
    for (int n = 1; n <= 4; ++n) {
        const TLamp& l = m_modules.readiness().lamp(n);
        QLabel* label = lamp(n);
        label->setPixmap(lampPixmap(l.state));
        label->setProperty("lampState", int(l.state));
        label->setToolTip(l.hint);
        label->setStatusTip(l.hint);
    }
}

// ---- States and services.

void TMainForm::SetEditing(bool on) {
    // Edit is possible only outside editing mode with a record shown; Save and Cancel only inside
    // editing mode.
    m_editing = on;
    action(QStringLiteral("EditRecAction"))->setEnabled(!on && m_recordShown);
    action(QStringLiteral("SaveRecAction"))->setEnabled(on);
    action(QStringLiteral("CancelEditAction"))->setEnabled(on);
    m_attachButton->setEnabled(false);
}

// A set balloonHook answers instead of the dialog. The rectangle is not used by the dialog. "\r\n"
// becomes "\n", and the icon follows the kind, with Information for any other kind.
BalloonResult TMainForm::ShowBalloon(const QString& text, BalloonKind kind, BalloonButtons buttons,
                                     const QRect&) {
    if (balloonHook) return balloonHook(text, kind, buttons);
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("Balloon"));
    box.setWindowTitle(QStringLiteral("Quorvel Ventra"));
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
        // With no button the box stays open until code closes it, as sessionTimerTick does in auto
        // mode.
        box.setStandardButtons(QMessageBox::NoButton);
        break;
    case BalloonButtons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    // Yes, No and Cancel get Russian captions; Ok keeps the style's own text.
    if (QAbstractButton* b = box.button(QMessageBox::Yes)) b->setText(QStringLiteral("Да"));
    if (QAbstractButton* b = box.button(QMessageBox::No)) b->setText(QStringLiteral("Нет"));
    if (QAbstractButton* b = box.button(QMessageBox::Cancel)) b->setText(QStringLiteral("Отмена"));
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
        // A box closed with no button chosen gives the negative answer: an OkCancel box closed
        // while the program quits yields Cancel, a YesNo box yields No.
        return buttons == BalloonButtons::YesNo      ? BalloonResult::No
               : buttons == BalloonButtons::OkCancel ? BalloonResult::Cancel
                                                     : BalloonResult::Ok;
    }
}

// Passes only outside editing mode. Otherwise it shows the operation's message, moves the focus
// back to the record pages and refuses. The anchor is the Cancel button for Delete and the Save
// button for everything else.
bool TMainForm::EditingGuard(GuardedOp op) {
    if (!m_editing) return true;
    ShowBalloon(
        GuardMessage(op), BalloonKind::Information, BalloonButtons::Ok,
        QRect((op == GuardedOp::Delete ? m_cancelButton : m_saveButton)->mapToGlobal(QPoint()), QSize(1, 1)));
    m_pages->setFocus();
    return false;
}

// Gives the subject's name in brackets before a message; if the name cannot be read, the prefix is
// "[] ".
QString TMainForm::recordPrefix() {
    QString name;
    try {
        name = m_modules.recordTable().subjectName();
    } catch (const std::exception&) {
    }
    return QStringLiteral("[") + name + QStringLiteral("] ");
}

// Skipped while closing or during a batch. On success the record counts as shown and the actions
// follow. On failure the error is reported unless quiet, and the view is always cleared.
void TMainForm::ShowFocusedRecord(bool quiet) {
    if (m_closing || m_batchRunning) return;
    auto& table = m_modules.recordTable();
    try {
        m_pages->ShowRecord();
        m_recordShown = true;
        UpdateActionStates();
    } catch (const std::exception& e) {
        if (!quiet) {
            QString text = recordPrefix() + errorText(e) +
                           QStringLiteral(" - Не удалось загрузить данные в форму просмотра записи");
            QString code;
            try {
                code = table.errorCodeText();
            } catch (const std::exception&) {
            }
            // An error code is added only when there is one and it is not "0".
            if (!code.isEmpty() && code != QLatin1String("0"))
                text += QStringLiteral(", код ошибки записи: ") + code;
            m_status->AddMessage(text, MessageKind::Error);
        }
        ClearRecordView();
    }
}

void TMainForm::ClearRecordView() {
    // A batch clears the view at its start: only closing leaves it as it is.
    if (m_closing) return;
    // Clears the pages, marks no record as shown, and updates the actions.
    m_pages->Clear();
    m_recordShown = false;
    UpdateActionStates();
    // UpdateActionStates leaves Save and Cancel alone, so they are set here from the editing flag.
    action(QStringLiteral("SaveRecAction"))->setEnabled(m_editing);
    action(QStringLiteral("CancelEditAction"))->setEnabled(m_editing);
}

void TMainForm::UpdateActionStates() {
    // Returns before buildActions has run, since the tree hooks and page signals may fire while
    // the window is being built.
    if (m_actions.empty()) return;
    const bool r = m_recordShown;
    const bool m = m_tree->MarkedCount() > 0;
    const int c = m_tree->MarkedCategoryIndex();
    // Prepare needs a shown record or marks in category 0, and Sign needs a shown record or marks
    // in category 3. With three records marked in category 3 and none shown, only Sign is enabled.
    action(QStringLiteral("PrepareAction"))->setEnabled(r || (m && c == 0));
    action(QStringLiteral("SignDocAction"))->setEnabled(r || (m && c == 3));
    action(QStringLiteral("EditRecAction"))->setEnabled(r && !m_editing);
    action(QStringLiteral("CheckRecAction"))->setEnabled(r);
    action(QStringLiteral("UncheckAllRecsAction"))->setEnabled(m);
}

// Showing takes 77 pixels from the upper part; hiding gives the panel's whole height to it. For
// example {500, 0} becomes {423, 77}, and {423, 77} becomes {500, 0}.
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

// Cancels whatever is running: the progress window's first cancel, the flag that the session and
// batch loops check, the exporter, and a running import.
void TMainForm::RequestCancel() {
    // The first press of the progress window's cancel button; the session sees it through the progress.
    if (m_sessionRunning && !m_progress->cancelRequested()) m_progress->PressCancel();
    if (m_sessionRunning || m_batchRunning) m_sessionCancel = true;
    m_modules.exporter().RequestCancel();
    if (m_modules.importer().busy()) m_modules.importer().RequestStop();
}

// ---- Session frame.

void TMainForm::BeginSessionFrame(bool enlargePanel, bool showProgress) {
    // Opens the window side of a session, then makes sure of the certificate and connects the
    // communicator. When Connect fails it throws after the frame is already open, so the caller
    // must still end the frame.
    beginFrame(enlargePanel, showProgress);
    EnsureClientCertificate();
    if (!m_modules.comm().Connect())
        throw EQrtError(QStringLiteral("Не удалось загрузить модуль связи Коммуникатор (QRTCommunicator)"));
}

// Runs check 4, the client certificate lamp, only when the certificate has not yet passed, then
// asks the operator if it still fails.
void TMainForm::EnsureClientCertificate() {
    if (m_modules.readiness().certificatePassed()) return;
    m_modules.readiness().RunReadinessCheck(4);
    RefreshLamps();
    if (!m_modules.readiness().certificatePassed()) certificatePrompt();
}

// Disables the window for the session and resets the cancel state. Only when asked, and when the
// window is at least 301 pixels high with the panel at most 199, the panel grows to 200 pixels:
// sizes {500, 77} give a total of 577 and become {377, 200}.
void TMainForm::beginFrame(bool enlargePanel, bool showProgress) {
    m_sessionRunning = true;
    m_sessionCancel = false;
    m_progress->resetCancel();
    setEnabled(false);
    m_panelEnlarged = enlargePanel;
    if (enlargePanel) {
        // The height before the session is kept so EndSessionFrame can put it back.
        m_panelHeightBeforeSession = m_status->height();
        if (height() >= 301 && m_status->height() <= 199) {
            QList<int> sizes = m_vertical->sizes();
            const int total = sizes[0] + sizes[1];
            m_vertical->setSizes({total - 200, 200});
        }
    }
    m_status->ShowMessagesPage();
    if (enlargePanel) m_status->AddMessage(QString(), MessageKind::Report);
    // The message panel is locked for the session and unlocked in EndSessionFrame.
    m_status->setSessionLock(true);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_progress->SetCaptionLine(QStringLiteral("Подготовка к сеансу связи с БКИ"));
    m_progress->SetDetailLine(QStringLiteral("..."));
    // The progress window is not shown while the main window is minimised or inactive.
    if (showProgress && !m_inactive) m_progress->ShowProgress();
    QCoreApplication::processEvents();
}

// Closes the session frame in the reverse order of beginFrame and clears m_sessionRunning last.
void TMainForm::EndSessionFrame(const QString& finalMessage) {
    if (m_progress->isVisible()) m_progress->HideProgress();
    // The window stays disabled while a modal dialog is open.
    if (!QApplication::activeModalWidget()) setEnabled(true);
    // Pops every override cursor, both the wait cursor of beginFrame and any busy cursors left by
    // the readiness hooks.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    // The closing note is shown only when automatic session start is off, so unattended sessions
    // do not stop on a dialog.
    if (!finalMessage.isEmpty() && !action(QStringLiteral("NetSessionTimerAction"))->isChecked()) {
        ShowBalloon(finalMessage, BalloonKind::Information, BalloonButtons::Ok);
        if (isMinimized()) showNormal();
    }
    // The panel gets its old height back only if it was enlarged and has not been made taller
    // since; it closes to 0 when ShowStatusAction is unchecked.
    if (m_panelEnlarged && m_status->height() <= 200 && m_panelHeightBeforeSession >= 0) {
        QList<int> sizes = m_vertical->sizes();
        const int total = sizes[0] + sizes[1];
        const int h =
            action(QStringLiteral("ShowStatusAction"))->isChecked() ? m_panelHeightBeforeSession : 0;
        m_vertical->setSizes({total - h, h});
        m_status->ScrollToEnd();
    }
    m_status->setSessionLock(false);
    m_sessionRunning = false;
}

// Explains that a certificate is needed and notes that it is set in the configuration file.
void TMainForm::certificatePrompt() {
    ShowBalloon(QStringLiteral("Для связи с сервисом БКИ и подписания документов нужно выбрать сертификат"),
                BalloonKind::Information, BalloonButtons::Ok);
    m_status->AddMessage(
        QStringLiteral("Диалог настроек появится в следующей версии программы; сертификат клиента "
                       "задаётся в файле конфигурации"),
        MessageKind::Notice);
}

// ---- Workflow commands.

void TMainForm::prepareAction() {
    // Prepares the marked records as a batch or the focused one alone. Only records in state 0,
    // the drafts, are prepared. Each success moves the record's node out of the tree, and the
    // outgoing category is reloaded at the end.
    if (!EditingGuard(GuardedOp::Prepare)) return;
    auto& table = m_modules.recordTable();
    const bool batch = m_tree->MarkedCount() > 0;
    QList<qint64> ids;
    int container = 0;
    if (batch) {
        ids = m_tree->MarkedRecords();
        if (ids.isEmpty()) {
            m_status->AddMessage(QStringLiteral("Не удалось определить выделенные записи в дереве"),
                                 MessageKind::Error);
            return;
        }
        // The batch's container is the one of the marked category.
        container = int(m_tree->model().markedCategory()->first);
    } else {
        const qint64 id = m_tree->FocusedRecordId();
        if (id <= 0 || !table.LocateById(id)) {
            m_status->AddMessage(QStringLiteral("Не удалось найти выбранную запись в таблице"),
                                 MessageKind::Error);
            return;
        }
        ids << id;
        container = std::max(0, m_tree->FocusedContainer());
    }
    int prepared = 0;
    try {
        if (!table.LocateById(ids.first()))
            throw EQrtError(QStringLiteral("Не удалось найти выбранную запись в таблице"));
        // Only the first record's state is tested: if it is not a draft, the whole command stops
        // with an explanation and nothing is prepared.
        const int state = table.stateIndex();
        if (state != 0) {
            const QString caption = vocabulary::categoryCaption(static_cast<ContainerType>(container),
                                                                static_cast<RecordState>(state));
            ShowBalloon(
                batch
                    ? QStringLiteral("Только записи из категории [Черновики] можно подготовить к "
                                     "отправке.\r\n\r\nВыделенные записи из категории [") +
                          caption +
                          QStringLiteral("].\r\nЭти записи уже были ранее подготовлены и, возможно, "
                                         "отправлены в БКИ.\r\nСнять выделение записей можно через пункт "
                                         "меню Правка\\Снять выделение.")
                    : QStringLiteral("Только записи из категории [Черновики] можно подготовить к "
                                     "отправке.\r\n\r\nВыбранная запись из категории [") +
                          caption +
                          QStringLiteral(
                              "].\r\nЭта запись уже была ранее подготовлена и, возможно, отправлена в БКИ."),
                BalloonKind::Information, BalloonButtons::Ok);
            return;
        }
        const QString question =
            batch ? QStringLiteral(
                        "Подготовить выделенные записи (%1 шт.) из категории [Черновики] к отправке?")
                        .arg(ids.size())
                  : QStringLiteral("Подготовить выбранную запись к отправке?");
        if (ShowBalloon(question, BalloonKind::Question, BalloonButtons::YesNo) != BalloonResult::Yes) return;
        auto& exporter = m_modules.exporter();
        // When enabled, the records-state file is opened now and saved after the loop.
        if (exporter.recordsStateEnabled()) exporter.OpenRecordsState();
        if (batch) {
            m_batchRunning = true;
            setEnabled(false);
            ClearRecordView();
        }
        for (const qint64 id : ids) {
            // Records that are gone or no longer drafts are passed over without a message.
            if (!table.LocateById(id) || table.stateIndex() != 0) continue;
            const QString prefix = recordPrefix();
            try {
                m_modules.logic().PrepareRecord(m_modules.recordXml(), table, true, &exporter);
                // In a batch the node is removed by id, since the focus may be elsewhere; alone,
                // the focused node is removed.
                if (batch)
                    m_tree->RemoveRecordNode(id);
                else
                    m_tree->RemoveFocusedRecordNode();
                ++prepared;
                m_status->AddMessage(
                    prefix +
                        QStringLiteral(
                            "Запись подготовлена к отправке на проверку в БКИ и перемещена в [Исходящие]"),
                    MessageKind::Info);
            } catch (const ERecordPrepareVerify& e) {
                // A verification failure is reported and the loop goes on with the next record.
                // Any other error ends the loop through the outer catch.
                m_status->AddMessage(prefix + e.message(), MessageKind::Error);
                if (!batch) {
                    // For a single record the pages turn to index 1 and the record is shown again.
                    m_pages->setCurrentIndex(1);
                    ShowFocusedRecord(true);
                }
            }
            // Lets Escape reach RequestCancel between records; a set m_sessionCancel ends the
            // batch.
            QCoreApplication::processEvents();
            if (m_sessionCancel) break;
        }
    } catch (const std::exception& e) {
        m_status->AddMessage(recordPrefix() + errorText(e) +
                                 QStringLiteral(" - Не удалось подготовить запись к отправке"),
                             MessageKind::Error);
    }
    // Runs after a success and after an error alike, so the window is enabled again, the marks are
    // cleared and the record view comes back.
    if (m_batchRunning) {
        m_batchRunning = false;
        setEnabled(true);
        m_tree->UnmarkAll();
        ShowFocusedRecord(true);
    }
    try {
        // Category 1 of the container is reloaded only when something was prepared; failures of
        // the refresh and refocus are dropped.
        if (prepared > 0) m_tree->RefreshCategory(1, container);
        m_tree->FocusTree();
    } catch (const std::exception&) {
    }
    if (m_modules.exporter().recordsStateOpen() && !m_modules.exporter().SaveRecordsState())
        m_status->AddMessage(
            QStringLiteral("Ошибка при сохранении списка состояний записей в файле - Ошибка экспорта"),
            MessageKind::Error);
}

namespace {
// Gives the signing logic its questions and notes as message boxes. Before the first signature of
// several documents it needs Yes to sign, then No to the offer of signing one by one, then, when
// the bureau's check is off, a further Yes: the answers Yes, No, Yes give true. A single document
// needs one Yes, plus the warning Yes when the check is off.
class WindowSignOperator final : public ISignOperator {
public:
    explicit WindowSignOperator(TMainForm& w) : m_w(w) {}
    void Note(const QString& text) override {
        m_w.ShowBalloon(text, BalloonKind::Information, BalloonButtons::Ok);
    }
    bool Ask(const QString& q) override {
        return m_w.ShowBalloon(q, BalloonKind::Question, BalloonButtons::YesNo) == BalloonResult::Yes;
    }
    bool BeforeFirstSignature(bool multiple, bool bureauCheckDisabled) override {
        if (multiple) {
            if (!Ask(QStringLiteral("Подписать выделенные документы?"))) return false;
            if (Ask(QStringLiteral("Быть может, лучше просмотреть документы и подписать по одному?")))
                return false;
            if (bureauCheckDisabled &&
                !Ask(QStringLiteral("ВНИМАНИЕ!!! Проверка цифровой подписи БКИ отключена!!!\r\n              "
                                    "  Подписать выделенные документы?")))
                return false;
            return true;
        }
        if (!Ask(QStringLiteral("Подписать выбранный документ?"))) return false;
        return !bureauCheckDisabled ||
               Ask(QStringLiteral("ВНИМАНИЕ!!! Проверка цифровой подписи БКИ отключена!!!\r\n                "
                                  "Подписать выбранный документ?"));
    }

private:
    TMainForm& m_w;
};
} // namespace

// Signs the marked records, or the focused one, after the client certificate passes. On success
// with at least one signed document, categories 3, 4 and 5 are reloaded and the marks cleared.
void TMainForm::signDocAction() {
    auto& table = m_modules.recordTable();
    const bool batch = m_tree->MarkedCount() > 0;
    QList<qint64> ids = batch ? m_tree->MarkedRecords() : QList<qint64>{m_tree->FocusedRecordId()};
    // An empty selection, or no focused record (id 0 or less), stops with an error.
    if (ids.isEmpty() || ids.first() <= 0) {
        m_status->AddMessage(batch ? QStringLiteral("Не удалось определить выделенные записи в дереве")
                                   : QStringLiteral("Не удалось найти выбранную запись в таблице"),
                             MessageKind::Error);
        return;
    }
    const int container =
        batch ? int(m_tree->model().markedCategory()->first) : std::max(0, m_tree->FocusedContainer());
    // The certificate check runs only when the certificate has not yet passed; if it still fails,
    // the operator is asked and nothing is signed.
    if (!m_modules.readiness().certificatePassed()) {
        m_modules.readiness().RunReadinessCheck(4);
        RefreshLamps();
    }
    if (!m_modules.readiness().certificatePassed()) {
        certificatePrompt();
        return;
    }
    WindowSignOperator op(*this);
    try {
        // The open text document is released before signing starts.
        m_modules.textDocuments().FreeDocument();
        if (batch) {
            m_batchRunning = true;
            setEnabled(false);
            ClearRecordView();
        }
        const auto counters =
            m_modules.logic().SignSelection(ids, &m_modules.exporter(), m_modules.textDocuments(),
                                            m_modules.recordXml(), table, op, *m_progress);
        // Reset on success here and again in the catch, so the window never stays disabled.
        m_batchRunning = false;
        setEnabled(true);
        if (batch) ShowFocusedRecord(true); // the batch cleared the view
        if (counters.done > 0) {
            m_tree->RefreshCategory(3, container);
            m_tree->RefreshCategory(4, container);
            m_tree->RefreshCategory(5, container);
            m_tree->UnmarkAll();
        }
        m_tree->FocusTree();
    } catch (const std::exception& e) {
        // After a failure the record view is always shown again, batch or not.
        m_batchRunning = false;
        setEnabled(true);
        ShowFocusedRecord(true);
        m_status->AddMessage(recordPrefix() + errorText(e) +
                                 QStringLiteral(" - Не удалось подписать документ"),
                             MessageKind::Error);
    }
}

namespace {
// The window side of a session.
class WindowSessionFrame final : public ISessionFrame {
public:
    // The window side of a session. BeginSessionFrame ignores its flags and runs the stored
    // callback, which opens the frame with an enlarged panel and the progress window; the
    // certificate and connection steps come through the other calls. Rights, value lists and
    // opening a record for editing are accepted and ignored.
    WindowSessionFrame(TMainForm& w, TCatTreeFrame& tree, std::function<void()> begin)
        : m_w(w), m_tree(tree), m_begin(std::move(begin)) {}
    void BeginSessionFrame(bool, bool) override { m_begin(); }
    void EndSessionFrame(const QString& text) override { m_w.EndSessionFrame(text); }
    void EnsureClientCertificate() override { m_w.EnsureClientCertificate(); }
    std::optional<QString> AskPassword(const QString& caption, const QString& prompt,
                                       const QString& initial) override {
        bool ok = false;
        const QString t = QInputDialog::getText(&m_w, caption, prompt, QLineEdit::Password, initial, &ok);
        return ok ? std::optional<QString>(t) : std::nullopt;
    }
    void RightsChecked(const QString&, const TClientCertRights&) override {}
    void RefreshCategory(ContainerType c, RecordState s) override { m_tree.RefreshCategory(int(s), int(c)); }
    // After a full reload the focused record is shown again.
    void RefreshAll() override {
        m_tree.RefreshAll();
        m_w.ShowFocusedRecord(true);
    }
    void OperatorNote(const QString& text) override {
        m_w.ShowBalloon(text, BalloonKind::Information, BalloonButtons::Ok);
    }
    void ValueListLoaded(const QString&, std::shared_ptr<TXMLDictionary>) override {}
    void OpenRecordForEditing(qint64) override {}
    void ProcessEvents() override { QCoreApplication::processEvents(); }
    // Lets the session stop once the window is closing.
    bool Closing() const override { return m_w.Closing(); }

private:
    TMainForm& m_w;
    TCatTreeFrame& m_tree;
    std::function<void()> m_begin;
};
} // namespace

// Starts a manual or timed session. It returns at once while a session, a readiness check or an
// import runs, and it is refused while editing.
void TMainForm::netSessionAction() {
    if (m_sessionRunning || m_modules.readiness().running() || m_modules.importer().busy()) return;
    if (!EditingGuard(GuardedOp::Session)) return;
    try {
        // Errors while releasing the open text document are ignored, so the session still runs.
        m_modules.textDocuments().FreeDocument();
    } catch (const std::exception&) {
    }
    WindowSessionFrame frame(*this, *m_tree, [this] { beginFrame(true, true); });
    TSessionModules sm;
    sm.table = &m_modules.recordTable();
    // The session uses the background record module, leaving the operator's one free.
    sm.xml = &m_modules.backgroundRecordXml();
    sm.comm = &m_modules.comm();
    sm.exporter = &m_modules.exporter();
    sm.schemas = &m_modules.schemaRepository();
    sm.analysis = &m_modules.textDocuments();
    sm.logic = &m_modules.logic();
    sm.profile = m_modules.configFile();
    TSession session(sm, *m_status, *m_progress, frame);
    TSessionOptions o;
    o.autoMode = m_modules.autoMode();
    o.timerOn = action(QStringLiteral("NetSessionTimerAction"))->isChecked();
    o.clearOldSlotIdRecords = m_modules.config().clearOldSlotIdRecords;
    o.config = &m_modules.config();
    o.proxyRule = &m_modules.proxyPasswordRule();
    o.programVersion = TComponentItems::programVersion();
    session.setOptions(o);
    session.RunSession();
    // The session may have ended the frame itself; otherwise it is ended here without a closing
    // note.
    if (m_sessionRunning) EndSessionFrame(QString());
}

// Clicking the action has already checked it, so it is unchecked again until the operator says
// Yes. Turning auto mode on also checks and starts the session timer; turning it off stops the
// timer too.
void TMainForm::autoModeAction(bool checked) {
    QAction* a = action(QStringLiteral("AutoModeAction"));
    QAction* timer = action(QStringLiteral("NetSessionTimerAction"));
    if (checked) {
        a->setChecked(false);
        const QString q = QStringLiteral(
            "Режим автоматической обработки - режим работы программы, при котором во время\r\n"
            "проведения сеанса связи с БКИ в автоматическом порядке без уведомления пользователя:\r\n"
            "   - все записи категории [Подписанные БКИ] подписываются нашей ЭЦП\r\n"
            "     и перемещаются в категорию [Подписанные нами]\r\n"
            "режим включается из меню Инструменты или через параметр командой строки -automode\r\n"
            "\r\nВключить режим АВТООБРАБОТКИ?");
        if (ShowBalloon(q, BalloonKind::Warning, BalloonButtons::YesNo) != BalloonResult::Yes) return;
        a->setChecked(true);
        m_modules.setAutoMode(true);
        timer->setChecked(true);
        m_sessionTimer.start();
    } else {
        m_modules.setAutoMode(false);
        timer->setChecked(false);
        m_sessionTimer.stop();
    }
}

// Turning automatic start off while auto mode is on asks first, with the action checked again
// meanwhile; auto mode itself stays on either way. The timer then follows the final check state.
void TMainForm::netSessionTimerAction(bool checked) {
    QAction* timer = action(QStringLiteral("NetSessionTimerAction"));
    if (!checked && m_modules.autoMode()) {
        timer->setChecked(true);
        if (ShowBalloon(
                QStringLiteral("При выключении режима АВТОЗАПУСКА сеанса связи автоматическая обработка\r\n"
                               "записей будет проводиться только при ручном запуске сеанса связи!\r\n\r\n"
                               "Отключить режим АВТОЗАПУСКА сеанса связи?"),
                BalloonKind::Warning, BalloonButtons::YesNo) == BalloonResult::Yes)
            timer->setChecked(false);
    }
    if (timer->isChecked())
        m_sessionTimer.start();
    else
        m_sessionTimer.stop();
}

// A pending message box skips this tick outside auto mode. In auto mode the box is closed, and
// ShowBalloon returns its default answer before the session starts.
void TMainForm::sessionTimerTick() {
    const QWidget* modal = QApplication::activeModalWidget();
    if (modal && qobject_cast<const QMessageBox*>(modal)) {
        if (!m_modules.autoMode()) return;
        const_cast<QWidget*>(modal)->close();
    }
    try {
        if (m_editing)
            throw EQrtError(QStringLiteral(
                "Для автоматического запуска сеанса связи нужно закончить редактирование записи"));
        // netSessionAction may still return without a session if another task is running; the next
        // tick tries again.
        netSessionAction();
    } catch (const std::exception& e) {
        m_status->AddMessage(
            errorText(e) + QStringLiteral(" - Не удалось запустить сеанс связи в автоматическом режиме"),
            MessageKind::Error);
        // After a failure the timer restarts, so the next attempt waits a full interval.
        m_sessionTimer.start();
    }
}

// ---- Start-up, end, events.

void TMainForm::showEvent(QShowEvent* event) {
    // Only the first showing does this work. The queued calls run after the window has painted, in
    // this order: the readiness check, the first-start request, then the command from -cmd:.
    QMainWindow::showEvent(event);
    m_inactive = false;
    if (!m_firstActivation) return;
    m_firstActivation = false;
    try {
        if (m_tree->model().rowCount() > 0) m_tree->FocusTree();
    } catch (const std::exception&) {
    }
    if (m_splash) m_splash->raise();
    QMetaObject::invokeMethod(this, &TMainForm::startupCheck, Qt::QueuedConnection);
    if (m_modules.firstStart())
        QMetaObject::invokeMethod(this, &TMainForm::firstStartRequest, Qt::QueuedConnection);
    if (const int command = m_modules.options().externalCommand; command != 0)
        QMetaObject::invokeMethod(
            this, [this, command] { runExternalCommand(command); }, Qt::QueuedConnection);
}

// Runs the full check 0, updates the lamps and removes the splash.
void TMainForm::startupCheck() {
    qCInfo(lcQuorvelApp) << "start-up check";
    m_modules.readiness().RunReadinessCheck(0);
    RefreshLamps();
    delete m_splash;
    m_splash = nullptr;
    m_startupDone = true;
}

// Shown when the operator or organisation name is missing: the two required fields, the
// certificate note, then the tour.
void TMainForm::firstStartRequest() {
    ShowBalloon(QStringLiteral("Перед началом работы необходимо в настройках заполнить поля:\r\n   Имя "
                               "оператора\r\n   Название организации"),
                BalloonKind::Information, BalloonButtons::Ok);
    certificatePrompt();
    gettingStartedTour();
    m_firstStartDone = true;
}

// Repeats the steps until Cancel on any step or No to "repeat". A box closed without an answer
// counts as Cancel or No, so closing the window ends the tour.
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

// Brings the window forward when a second copy asks for it.
void TMainForm::restoreFromSecondCopy() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    qCInfo(lcQuorvelApp) << "restored by a second copy";
}

// Keeps the last command and hands it to the modules: 8001 and 8002 restore the window and run the
// slot query, any other number is ignored.
void TMainForm::runExternalCommand(int command) {
    m_lastExternal = command;
    qCInfo(lcQuorvelApp) << "external command" << command;
    TAppModules::DispatchExternalCommand(
        command, {[this] { restoreFromSecondCopy(); },
                  [this] {
                      qCInfo(lcQuorvelApp) << "slot query requested";
                      m_status->AddMessage(
                          QStringLiteral("Запрос записи по списку появится вместе с мастерами запросов"),
                          MessageKind::Notice);
                  }});
}

// Refused while editing. Otherwise m_closing stops further record showing and tells the importer
// that the program is ending, and then background work is stopped before the window closes.
void TMainForm::closeEvent(QCloseEvent* event) {
    if (!EditingGuard(GuardedOp::Close)) {
        event->ignore();
        return;
    }
    m_closing = true;
    m_pages->StopSignatureCheck();
    m_sessionTimer.stop();
    m_modules.textDocuments().FreeDocument();
    QMainWindow::closeEvent(event);
    // A question still open (the first-start tour, say) must not keep the program alive.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// ---- Text commands: enabled by where the focus is, acting on the text pane that has it.

void TMainForm::wireTextCommands() {
    // Follows the focus: the tree, the message panel or the record pages pick the text area, and
    // any other widget keeps the previous one. The actions are recomputed only when the area
    // changes.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!now) return;
        const TextArea area = (now == m_tree || m_tree->isAncestorOf(now))       ? TextArea::Tree
                              : (now == m_status || m_status->isAncestorOf(now)) ? TextArea::Panel
                              : m_pages->isAncestorOf(now)                       ? TextArea::Input
                                                                                 : m_textArea;
        if (area == m_textArea) return;
        m_textArea = area;
        UpdateTextActions();
    });
    connect(m_status, &TStatusFrame::selectionChanged, this, [this](bool) { UpdateTextActions(); });
    connect(m_pages, &QTabWidget::currentChanged, this, [this](int) { UpdateTextActions(); });
    // Every page view gets a custom menu policy; a view without a menu from menuOn below then
    // shows no context menu.
    for (QWidget* view : m_pages->views()) {
        if (auto* t = qobject_cast<QTextEdit*>(view))
            connect(t, &QTextEdit::copyAvailable, this, [this](bool) { UpdateTextActions(); });
        if (auto* p = qobject_cast<QPlainTextEdit*>(view))
            connect(p, &QPlainTextEdit::copyAvailable, this, [this](bool) { UpdateTextActions(); });
        view->setContextMenuPolicy(Qt::CustomContextMenu);
    }
    // The context menus of the text panes.
    auto menuOn = [this](QWidget* widget, const QString& name, std::initializer_list<const char*> items) {
        // Each text pane gets its own context menu built from shared actions, "|" being a
        // separator. A right click first focuses the pane, so the focus handler picks the right
        // area before the states are computed.
        auto* menu = new QMenu(this);
        menu->setObjectName(name);
        for (const char* n : items) {
            if (QLatin1String(n) == QLatin1String("|"))
                menu->addSeparator();
            else
                menu->addAction(action(QLatin1String(n)));
        }
        widget->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(widget, &QWidget::customContextMenuRequested, this, [this, widget, menu](const QPoint& at) {
            widget->setFocus(Qt::MouseFocusReason);
            UpdateTextActions();
            menu->popup(widget->mapToGlobal(at));
        });
    };
    menuOn(m_status->log(), QStringLiteral("StatusMenu"),
           {"CopyAction", "SelectAllAction", "ClearLogAction", "|", "ShowStatusAction"});
    menuOn(m_pages->formView(), QStringLiteral("FormMenu"),
           {"UndoAction", "|", "CutAction", "CopyAction", "PastAction", "|", "AddElementAction",
            "RemoveElementAction"});
    menuOn(m_pages->documentView(), QStringLiteral("DocumentMenu"),
           {"CopyAction", "SelectAllAction", "|", "SignDocAction"});
    menuOn(m_pages->ticketView(), QStringLiteral("TicketMenu"), {"CopyAction", "SelectAllAction"});
    menuOn(m_pages->infoView(), QStringLiteral("InfoMenu"), {"CopyAction", "SelectAllAction"});
    UpdateTextActions();
}

// Outside the message panel and the record pages every text command is off. In the panel, Copy
// needs a selection and Select all is always on; in the pages, Copy needs a selection in the
// current text view.
void TMainForm::UpdateTextActions() {
    bool undo = false, cut = false, copy = false, paste = false, selectAll = false;
    if (m_textArea == TextArea::Panel) {
        copy = m_status->hasSelection();
        selectAll = true;
    } else if (m_textArea == TextArea::Input) {
        // The record is shown read-only: nothing to undo, cut or paste there.
        QWidget* view = m_pages->currentWidget();
        if (auto* t = qobject_cast<QTextEdit*>(view)) copy = t->textCursor().hasSelection();
        if (auto* p = qobject_cast<QPlainTextEdit*>(view)) copy = p->textCursor().hasSelection();
        selectAll = true;
    }
    // Undo, Cut, Paste and the two element actions are always off here.
    const std::pair<const char*, bool> states[] = {
        {"UndoAction", undo},           {"CutAction", cut},
        {"CopyAction", copy},           {"PastAction", paste},
        {"SelectAllAction", selectAll}, {"AddElementAction", false},
        {"RemoveElementAction", false}};
    for (const auto& [name, on] : states)
        action(QLatin1String(name))->setEnabled(on);
}

// In the record pages the command goes to the current text view, and nothing happens when that
// view is not a text edit. In the message panel only Copy and Select all act; in the tree nothing
// does.
void TMainForm::editCommand(EditCommand command) {
    if (m_textArea == TextArea::Input) {
        QWidget* view = m_pages->currentWidget();
        auto* t = qobject_cast<QTextEdit*>(view);
        auto* p = qobject_cast<QPlainTextEdit*>(view);
        if (!t && !p) return;
        switch (command) {
        case EditCommand::Undo:
            t ? t->undo() : p->undo();
            break;
        case EditCommand::Cut:
            t ? t->cut() : p->cut();
            break;
        case EditCommand::Copy:
            t ? t->copy() : p->copy();
            break;
        case EditCommand::Paste:
            t ? t->paste() : p->paste();
            break;
        case EditCommand::SelectAll:
            t ? t->selectAll() : p->selectAll();
            break;
        }
        UpdateTextActions();
        return;
    }
    if (m_textArea != TextArea::Panel) return;
    if (command == EditCommand::Copy) m_status->Copy();
    if (command == EditCommand::SelectAll) m_status->SelectAll();
}

// ---- Page keys of the category tree: from category to category, and by a screenful with a modifier.

bool TMainForm::treePageKey(QKeyEvent* e) {
    // Home and End go to treeHomeEndKey, and keys other than PageUp and PageDown are passed on.
    // With no focus the first container is taken. Every handled key ends any type-ahead search and
    // is consumed.
    if (e->key() == Qt::Key_Home || e->key() == Qt::Key_End) return treeHomeEndKey(e);
    if (e->key() != Qt::Key_PageUp && e->key() != Qt::Key_PageDown) return false;
    TCatTreeModel& model = m_tree->model();
    TCatTreeView* view = m_tree->view();
    const bool down = e->key() == Qt::Key_PageDown;
    const QModelIndex f = m_tree->focused();
    QModelIndex target;
    if (!f.isValid()) {
        target = model.index(0, 0);
    } else if (e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) {
        // As many nodes as the visible height holds, then scroll on by twice the last one's height.
        int used = 0, last = 0;
        // With viewport 200 and rows of 20 pixels each, the focus moves 10 nodes, since an 11th
        // would exceed 200, and the view then scrolls 40 pixels further, or by 2 items when it
        // scrolls per item.
        target = f;
        for (QModelIndex next = down ? view->indexBelow(f) : view->indexAbove(f); next.isValid();
             next = down ? view->indexBelow(next) : view->indexAbove(next)) {
            int h = view->visualRect(next).height();
            if (h <= 0) h = view->fontMetrics().height();
            if (used + h > view->viewport()->height()) break;
            used += h;
            last = h;
            target = next;
        }
        if (target != f) m_tree->setFocusedNode(target);
        QScrollBar* bar = view->verticalScrollBar();
        const int step = view->verticalScrollMode() == QAbstractItemView::ScrollPerItem ? 2 : 2 * last;
        if (last > 0) bar->setValue(bar->value() + (down ? step : -step));
        m_tree->EndSearch();
        return true;
    } else {
        // Without a modifier the keys move between categories. PageDown goes from a container to
        // its first category, and from a category or record to the next category, else the next
        // container, else the last node shown. If a container has no categories, the focus stays.
        const int level = TCatTreeModel::level(f);
        if (down) {
            if (level == 0) {
                target = model.index(0, 0, f);
            } else {
                const QModelIndex category = level == 2 ? f.parent() : f;
                target = category.sibling(category.row() + 1, 0);
                if (!target.isValid()) target = model.index(category.parent().row() + 1, 0);
                if (!target.isValid()) {
                    // At the very end: the last node shown, as the End key finds it.
                    target = model.index(model.rowCount() - 1, 0);
                    while (view->isExpanded(target) && model.rowCount(target) > 0)
                        target = model.index(model.rowCount(target) - 1, 0, target);
                }
            }
        } else if (level == 2) {
            // PageUp from a record goes to its category; from a category, to the previous category
            // or, for the first, to its container.
            target = f.parent();
        } else if (level == 1) {
            target = f.row() > 0 ? f.sibling(f.row() - 1, 0) : f.parent();
        } else if (f.row() > 0) {
            // From a container, PageUp goes to the last category of the previous container, or to
            // that container if it is empty; the first container stays put.
            const QModelIndex previous = model.index(f.row() - 1, 0);
            const int n = model.rowCount(previous);
            target = n > 0 ? model.index(n - 1, 0, previous) : previous;
        } else {
            target = model.index(0, 0);
        }
    }
    if (target.isValid() && target != f) m_tree->setFocusedNode(target);
    m_tree->EndSearch();
    return true;
}

// Home and End stay on the focused node's level; Ctrl+Home goes to the first container and Ctrl+End is
// the view's own End.
bool TMainForm::treeHomeEndKey(QKeyEvent* e) {
    // Keypad state is ignored. Other modifiers pass the key on, and Ctrl+End is left to the view's
    // own handling. Ctrl+Home, or any key with no focus, goes to the first container; Home and End
    // go to the first or last sibling.
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier && mods != Qt::ControlModifier) return false;
    m_tree->EndSearch();
    if (e->key() == Qt::Key_End && mods == Qt::ControlModifier) return false;
    TCatTreeModel& model = m_tree->model();
    const QModelIndex f = m_tree->focused();
    QModelIndex target;
    if (!f.isValid() || mods == Qt::ControlModifier) {
        target = model.index(0, 0);
    } else {
        const int n = model.rowCount(f.parent());
        target = f.sibling(e->key() == Qt::Key_Home ? 0 : n - 1, 0);
    }
    if (target.isValid() && target != f) m_tree->setFocusedNode(target);
    return true;
}

// Keys on the tree view are seen here before the view acts on them.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    // The window sees the keys before its controls.
    if (event->type() == QEvent::KeyPress && watched == m_tree->view() &&
        treePageKey(static_cast<QKeyEvent*>(event)))
        return true;
    // Escape cancels a running session, batch, export or import without being consumed.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        (m_sessionRunning || m_batchRunning || m_modules.exporter().busy() || m_modules.importer().busy()))
        RequestCancel(); // the key goes on to its target
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Left clicks on the version label open About; a click on a lamp re-runs the check with
        // that lamp's number.
        if (watched == m_version) {
            action(QStringLiteral("AboutAction"))->trigger();
            return true;
        }
        for (int n = 1; n <= 4; ++n)
            if (watched == m_lamps.at(n - 1)) {
                m_modules.readiness().RunReadinessCheck(n);
                RefreshLamps();
                return true;
            }
        // Page switching by tab-bar click is refused, and the click consumed, while editing.
        if (watched == m_pages->tabBar() && !EditingGuard(GuardedOp::PageSwitch)) return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// m_inactive keeps beginFrame from showing the progress window. It is set while minimised, and on
// losing activation only if the progress window is not the one taking it.
void TMainForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) m_inactive = isMinimized();
    if (event->type() == QEvent::ActivationChange) m_inactive = !isActiveWindow() && !m_progress->isVisible();
    QMainWindow::changeEvent(event);
}

// Ctrl with keypad plus or asterisk posts a notice and is consumed; every other key goes to the
// base window.
void TMainForm::keyPressEvent(QKeyEvent* event) {
    if ((event->modifiers() & Qt::ControlModifier) && (event->modifiers() & Qt::KeypadModifier) &&
        (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Asterisk)) {
        m_status->AddMessage(
            QStringLiteral("Мастера создания и запроса записей появятся в следующей версии программы"),
            MessageKind::Notice);
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

} // namespace qv
