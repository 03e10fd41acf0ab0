/*
 * GUI tests that drive the main window through replaceable hooks instead of real dialogs. The
 * fixture starts the window over a temporary folder and replaces the balloon and the settings
 * dialog with hooks that record what was shown and return canned answers. Rows go straight into
 * the record table by SQL, and the tree is refreshed afterwards. The tests then trigger actions by
 * object name, send keys and clicks, and check enabling, guard messages, lamps and tree focus.
 * Most tests write the config file before `start()`, and every hook is installed after the window
 * exists.
 */
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "common/errors.h"
#include "readiness/readinesscheck.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "ui/auxwindows.h"
#include "ui/cattree.h"
#include "ui/configform.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "ui/templatechooser.h"
#include "ui/xmlinspector.h"

#include "operatorclicks.h"
#include "uifixtures.h"
#include "windowfixture.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace qv;

namespace {

class MainFormTest : public test::WindowTest {
protected:
    // The tests below rely on the communicator and the signer being absent: lamps 1 and 3 fail and
    // session frames throw.
    QByteArray componentsFolder() const override { return noComponents(); }
    // Writes the text as UTF-8 to the config file in the temporary folder; opening with WriteOnly
    // truncates any file already there.
    void writeConfig(const QString& text) {
        QFile f(dir.path() + QStringLiteral("/QRTclient.config"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }
    // The hooks can only be set after startWindow, because that call creates `window`. The balloon
    // hook records every balloon text in order, so tests can check first(), last() or the whole
    // list.
    void start(StartupOptions options = {}) {
        startWindow(options);
        window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
            balloons << text;
            // The tour is cancelled at its first step; questions are answered as the test says.
            if (buttons == BalloonButtons::OkCancel) return BalloonResult::Cancel;
            if (buttons == BalloonButtons::YesNo) return answer;
            return BalloonResult::Ok;
        };
        // The settings dialog records the page it opened on and is cancelled.
        window->configForm()->execHook = [this](TConfigForm& form) {
            settingsPages << form.currentPage();
            return int(QDialog::Rejected);
        };
    }
    // Each pass runs one INSERT. `.arg(i)` fills %1 first, and the three-argument arg then fills
    // %2..%4 in order. For example, addRows(2, Draft) inserts 'Петров 0' and 'Петров 1' with the
    // Natural template text as subject type. Mail rows take the InfoMessage template text instead.
    void addRows(int n, RecordState state, ContainerType container = ContainerType::Records) {
        QSqlQuery q(modules->recordTable().database());
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(q.exec(
                QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, SUBJECT_TYPE, RECORD_STATE, CONTAINER_TYPE) "
                               "VALUES ('Петров %1', '%2', '%3', '%4')")
                    .arg(i)
                    .arg(vocabulary::text(container == ContainerType::Mail ? RecordTemplate::InfoMessage
                                                                           : RecordTemplate::Natural),
                         vocabulary::text(state), vocabulary::text(container))));
        // The tree reads from the table only when refreshed, so without this the new rows would
        // not appear as nodes.
        window->treeFrame()->RefreshAll();
    }
    // Finds the action by object name among the window's children; this returns nullptr if no such
    // action exists, and the callers dereference it directly.
    QAction* act(const char* name) { return window->findChild<QAction*>(QLatin1String(name)); }

    // Every balloon text, in the order shown; tests clear it before the step they check.
    QStringList balloons;
    // The page each opening of the settings dialog started on.
    QList<int> settingsPages;
    // The reply to Yes/No questions; No unless a test changes it.
    BalloonResult answer = BalloonResult::No;
};

} // namespace

// No config file is written here, so the operator fields are empty and the first-start path runs.
TEST_F(MainFormTest, FirstStartAndExternalCommandRunAfterTheReadinessCheck) {
    StartupOptions options;
    // The command value is only checked back through lastExternalCommand().
    options.externalCommand = 8001;
    start(options);
    // The command opens the slot query's template chooser, cancelled here.
    int chooserShown = 0;
    // The hook returns Rejected, so the command ends after the chooser opens once.
    window->slotQueryChooser()->execHook = [&](TSchemasTreeForm&) {
        ++chooserShown;
        return int(QDialog::Rejected);
    };
    window->show();
    // The external command only runs after the readiness check, hence the long wait before the
    // other checks.
    QTRY_VERIFY_WITH_TIMEOUT(window->lastExternalCommand() == 8001, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(chooserShown, 1, 5000);
    EXPECT_TRUE(window->startupCheckDone());
    EXPECT_TRUE(window->firstStartDone());
    // Order of balloons: the request to fill the settings, then (after the dialog on OperatorPage)
    // the tour's first step, which the hook cancels.
    ASSERT_FALSE(balloons.isEmpty());
    EXPECT_TRUE(balloons.first().startsWith(
        QStringLiteral("Перед началом работы необходимо в настройках заполнить поля")));
    EXPECT_EQ(settingsPages, QList<int>{TConfigForm::OperatorPage}); // then the settings dialog
    EXPECT_TRUE(
        balloons.last().startsWith(QStringLiteral("Для создания нового сообщения"))); // the tour, cancelled
    // The lamps show what the readiness model holds.
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(window->lampPicture(n), int(modules->readiness().lamp(n).state)) << n;
        EXPECT_EQ(window->lamp(n)->toolTip(), modules->readiness().lamp(n).hint) << n;
    }
    EXPECT_EQ(modules->readiness().lamp(3).state, LampState::Failed)
        << window->statusFrame()->log()->toPlainText().toStdString(); // no signer component here
    EXPECT_EQ(modules->readiness().lamp(1).state, LampState::Failed); // nor a communicator
    // Lamp 2 is not checked in this run.
    EXPECT_EQ(modules->readiness().lamp(2).state, LampState::NotChecked);
    EXPECT_TRUE(window->statusFrame()->log()->toPlainText().contains(
        QStringLiteral("Проблемы с модулем цифровой подписи")));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("StatusVersion"))->text(), VersionText());
    // A click on a lamp re-runs its part.
    const int before = window->statusFrame()->messageCount();
    QTest::mouseClick(window->lamp(3), Qt::LeftButton);
    EXPECT_GT(window->statusFrame()->messageCount(), before);
}

TEST_F(MainFormTest, WithoutChecksAtStartTheLampsStayUnchecked) {
    // CheckModulesAtStartUp=0 skips the startup checks, and the filled operator fields skip the
    // first-start dialog and tour.
    writeConfig(QStringLiteral(
        "[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[Common]\nCheckModulesAtStartUp=0\n"));
    start();
    window->show();
    // startupCheckDone still becomes true even though no check runs.
    QTRY_VERIFY_WITH_TIMEOUT(window->startupCheckDone(), 10000);
    EXPECT_FALSE(window->firstStartDone());
    EXPECT_TRUE(balloons.isEmpty());
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(window->lampPicture(n), int(LampState::NotChecked)) << n;
    // The title carries the configured operator name.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quorvel Ventra (оператор: Сидоров)"));
}

TEST_F(MainFormTest, EditingGuardRefusesCommandsAndClosing) {
    writeConfig(QStringLiteral(
        "[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[Common]\nCheckModulesAtStartUp=0\n"));
    start();
    // Three drafts land in Records category 0.
    addRows(3, RecordState::Draft);
    window->show();
    auto* tree = window->treeFrame();
    // Category row 0 of the Records container holds the drafts.
    const QModelIndex drafts = tree->model().categoryIndex(ContainerType::Records, 0);
    // Rows without XML: shown on the document page.
    window->inputForm()->SelectTab(TInputFormFrame::Page::Document);
    // setFocusedNode returns false when the focus change is refused.
    ASSERT_TRUE(tree->setFocusedNode(tree->model().index(0, 0, drafts)));
    EXPECT_TRUE(window->RecordShown());
    window->SetEditing(true);
    // Each guarded command shows exactly one balloon with GuardMessage for its operation and does
    // nothing else.
    struct Case {
        const char* action;
        GuardedOp op;
    } cases[] = {{"PrepareAction", GuardedOp::Prepare}, {"NetSessionAction", GuardedOp::Session}};
    for (const Case& c : cases) {
        balloons.clear();
        act(c.action)->trigger();
        ASSERT_EQ(balloons.size(), 1) << c.action;
        EXPECT_EQ(balloons.first(), TMainForm::GuardMessage(c.op));
    }
    // Prepare was refused, so no record reached the Out state.
    EXPECT_EQ(modules->recordTable().CountInView({RecordState::Out}, ContainerType::Records, false), 0);
    balloons.clear();
    // The editing guard also blocks moving the tree focus: the call returns false and shows one
    // message.
    EXPECT_FALSE(tree->setFocusedNode(tree->model().index(1, 0, drafts)));
    EXPECT_EQ(balloons, QStringList{TMainForm::GuardMessage(GuardedOp::TreeFocus)});
    balloons.clear();
    // close() returns false and the window stays visible while a record is being edited.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(balloons, QStringList{TMainForm::GuardMessage(GuardedOp::Close)});
    // Saving ends editing, after which both focus moves and closing succeed.
    act("SaveRecAction")->trigger();
    EXPECT_FALSE(window->Editing());
    EXPECT_TRUE(tree->setFocusedNode(tree->model().index(1, 0, drafts)));
    EXPECT_TRUE(window->close());
}

TEST_F(MainFormTest, MarksDriveTheEnablingRules) {
    writeConfig(QStringLiteral(
        "[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[Common]\nCheckModulesAtStartUp=0\n"));
    start();
    // Records in state In appear in Records category 3, as the count checked below shows.
    addRows(3, RecordState::In);
    window->show();
    auto* tree = window->treeFrame();
    const QModelIndex bureauSigned = tree->model().categoryIndex(ContainerType::Records, 3);
    ASSERT_TRUE(tree->setFocusedNode(bureauSigned));
    // A category node shows no record.
    EXPECT_FALSE(window->RecordShown());
    // Signing and unmarking need marked records; none are marked yet.
    EXPECT_FALSE(act("SignDocAction")->isEnabled());
    EXPECT_FALSE(act("UncheckAllRecsAction")->isEnabled());
    // Marks all three rows of the focused category, which enables signing and unmarking but not
    // preparing.
    act("CheckAllRecsAction")->trigger();
    EXPECT_EQ(tree->MarkedCount(), 3);
    EXPECT_TRUE(act("SignDocAction")->isEnabled());
    EXPECT_FALSE(act("PrepareAction")->isEnabled());
    EXPECT_TRUE(act("UncheckAllRecsAction")->isEnabled());
    // Preparing marked records that are not drafts is refused once, and nothing moves.
    balloons.clear();
    // Prepare is force-enabled here so its refusal for non-draft records can be reached.
    act("PrepareAction")->setEnabled(true);
    act("PrepareAction")->trigger();
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_TRUE(
        balloons.first().contains(QStringLiteral("Выделенные записи из категории [Подписанные БКИ]")));
    // All three records stay in category 3.
    EXPECT_EQ(tree->model().count(ContainerType::Records, 3), 3);
    act("UncheckAllRecsAction")->trigger();
    EXPECT_FALSE(act("SignDocAction")->isEnabled());
}

// The first Cancel only requests cancellation: it sets Cancelled, switches the caption, clears the
// detail line and keeps the window shown. The second click hides it. Cancelled stays true
// throughout.
TEST(ProgressWindow, CancelTwiceRequestsThenHides) {
    TProgressBarForm progress;
    progress.ShowProgress();
    EXPECT_TRUE(progress.isVisible());
    QTest::mouseClick(progress.findChild<QWidget*>(QStringLiteral("CancelButton")), Qt::LeftButton);
    EXPECT_TRUE(progress.Cancelled());
    EXPECT_EQ(progress.captionLine(), QStringLiteral("Сеанс связи завершается..."));
    EXPECT_TRUE(progress.detailLine().isEmpty());
    EXPECT_TRUE(progress.isVisible());
    QTest::mouseClick(progress.findChild<QWidget*>(QStringLiteral("CancelButton")), Qt::LeftButton);
    EXPECT_FALSE(progress.isVisible());
    EXPECT_TRUE(progress.Cancelled());
}

TEST_F(MainFormTest, ImportFolderCommandIsGuardedAndRunsTheImport) {
    writeConfig(QStringLiteral(
        "[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[Common]\nCheckModulesAtStartUp=0\n"));
    // The schema file is copied from the source tree next to the config.
    const QString source = QStringLiteral(QV_TEST_SOURCE_DIR);
    ASSERT_TRUE(QFile::copy(source + QStringLiteral("/data/schemas/iqrt.xsd"),
                            dir.path() + QStringLiteral("/iqrt.xsd")));
    start();
    window->show();
    // Registers the schemas and places one import record in the auto_import folder.
    ASSERT_NO_FATAL_FAILURE(test::addBureauSchemas(modules->schemaRepository()));
    ASSERT_NO_FATAL_FAILURE(test::dropImportRecord(dir.path() + QStringLiteral("/auto_import")));
    QStringList chooserStarts;
    // The folder chooser hook returns its start folder unchanged, which accepts the proposed
    // folder.
    window->folderHook = [&](const QString& caption, const QString& start) {
        EXPECT_EQ(caption, QStringLiteral("Папка для поиска импортируемых записей"));
        chooserStarts << start;
        return start;
    };
    // The guard is checked before the chooser, so during editing the chooser is never opened.
    window->SetEditing(true);
    act("ImportFolderAction")->trigger();
    EXPECT_EQ(balloons, QStringList{TMainForm::GuardMessage(GuardedOp::Import)});
    EXPECT_TRUE(chooserStarts.isEmpty()) << "the guard comes before the chooser";
    window->SetEditing(false);
    act("ImportFolderAction")->trigger();
    ASSERT_EQ(chooserStarts.size(), 1);
    // QDir comparison ignores separator differences between the configured path and the temp path.
    EXPECT_EQ(QDir(chooserStarts.first()), QDir(dir.path() + QStringLiteral("/auto_import")))
        << "the chooser starts in the configured import folder";
    // The success balloon shows the folder with native separators.
    EXPECT_EQ(balloons.last(), QStringLiteral("Записи из папки ") +
                                   QDir::toNativeSeparators(chooserStarts.first()) +
                                   QStringLiteral(" были импортированы."));
    // The window is enabled again once the import ends.
    EXPECT_TRUE(window->isEnabled());
    auto* tree = window->treeFrame();
    // The imported record is placed in Records category 1.
    const QModelIndex outgoing = tree->model().categoryIndex(ContainerType::Records, 1);
    ASSERT_EQ(tree->model().rowCount(outgoing), 1)
        << window->statusFrame()->log()->toPlainText().toStdString();
    ASSERT_TRUE(tree->setFocusedNode(tree->model().index(0, 0, outgoing)));
    EXPECT_TRUE(window->RecordShown());
    // Imported records carry XML, so the form inspector has data whose root element is named
    // VisualPart.
    ASSERT_NE(window->inputForm()->formInspector()->Data(), nullptr);
    EXPECT_EQ(window->inputForm()->formInspector()->Data()->Name(), QStringLiteral("VisualPart"));
    // An imported record is prepared already: preparing it again is refused.
    balloons.clear();
    // The record is already outgoing, so Prepare is refused and the row count stays at one.
    act("PrepareAction")->trigger();
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_TRUE(balloons.first().contains(QStringLiteral("Выбранная запись из категории [Исходящие]")));
    EXPECT_EQ(tree->model().rowCount(outgoing), 1);
}

TEST_F(MainFormTest, EscapeDuringASessionRequestsCancellationAndTheFrameEndsCleanly) {
    writeConfig(QStringLiteral(
        "[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[Common]\nCheckModulesAtStartUp=0\n"));
    start();
    window->show();
    // Without a communicator the frame fails at its last step, after the window is locked.
    EXPECT_THROW(window->BeginSessionFrame(true, true), EQrtError);
    EXPECT_TRUE(window->SessionRunning());
    EXPECT_FALSE(window->isEnabled());
    EXPECT_TRUE(window->statusFrame()->sessionLock());
    EXPECT_TRUE(balloons.contains(
        QStringLiteral("Для связи с сервисом БКИ и подписания документов нужно выбрать сертификат")));
    EXPECT_EQ(settingsPages, QList<int>{TConfigForm::CertificatesPage});
    // Escape sent to the tree view during the frame sets the cancel request.
    QTest::keyClick(window->treeFrame()->view(), Qt::Key_Escape);
    EXPECT_TRUE(window->SessionCancelRequested());
    // EndSessionFrame releases every lock set above and shows its text as a balloon.
    window->EndSessionFrame(QStringLiteral("Сеанс связи прерван"));
    EXPECT_FALSE(window->SessionRunning());
    EXPECT_TRUE(window->isEnabled());
    EXPECT_FALSE(window->statusFrame()->sessionLock());
    EXPECT_EQ(balloons.last(), QStringLiteral("Сеанс связи прерван"));
    // Without a session, Escape requests nothing.
    window->progressWindow()->resetCancel();
    QTest::keyClick(window->treeFrame()->view(), Qt::Key_Escape);
    EXPECT_TRUE(window->SessionCancelRequested()); // stays until the next frame begins
}

namespace {
// The same signed-in config the earlier tests write inline: operator fields filled, startup checks
// off.
const QString kSignedIn = QStringLiteral(
    "[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[Common]\nCheckModulesAtStartUp=0\n");
// Turns a menu's actions into a comparable list of object names, with "|" for each separator.
QStringList names(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions)
        out << (a->isSeparator() ? QStringLiteral("|") : a->objectName());
    return out;
}
} // namespace

TEST_F(MainFormTest, AddButtonsDropDownTheirCommandsAndShowTheLastUsed) {
    writeConfig(kSignedIn);
    start();
    window->show();
    auto* toolbar = window->findChild<QToolBar*>(QStringLiteral("ToolBar"));
    struct Case {
        const char* button;
        const char* timer;
        const char* add;
        const char* query;
        // addKey and queryKey are the expected shortcuts for the add and query actions.
        const char* remove;
        QKeySequence addKey, queryKey;
    } cases[] = {{"AddJPButton", "GlyphTimer1", "AddJPAction", "QueryJPAction", "DeleteJPAction",
                  QKeySequence(Qt::Key_F5), QKeySequence(Qt::SHIFT | Qt::Key_F5)},
                 {"AddNPButton", "GlyphTimer2", "AddNPAction", "QueryNPAction", "DeleteNPAction",
                  QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)}};
    // The add buttons are expected as toolbar actions 0 and 1, in table order.
    int position = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        auto* button = window->findChild<QToolButton*>(QLatin1String(c.button));
        auto* timer = window->findChild<QTimer*>(QLatin1String(c.timer));
        ASSERT_TRUE(button && timer);
        // The first two buttons of the toolbar.
        EXPECT_EQ(toolbar->widgetForAction(toolbar->actions().at(position++)), button);
        ASSERT_TRUE(button->menu());
        EXPECT_EQ(names(button->menu()->actions()),
                  (QStringList{QLatin1String(c.add), QLatin1String(c.query), QLatin1String(c.remove)}));
        EXPECT_EQ(button->popupMode(), QToolButton::MenuButtonPopup);
        EXPECT_EQ(act(c.add)->shortcut(), c.addKey);
        EXPECT_EQ(act(c.query)->shortcut(), c.queryKey);
        // The button's face (default action) starts as the add command.
        EXPECT_EQ(button->defaultAction(), act(c.add));

        // Asking for editing turns the face a moment later; deletion leaves it; adding turns it back.
        act(c.query)->trigger();
        EXPECT_EQ(button->defaultAction(), act(c.add));
        EXPECT_TRUE(timer->isActive());
        QTRY_COMPARE(button->defaultAction(), act(c.query));
        // Delete stops a pending timer, and the face already shows query here. Query again needs
        // no timer, and add turns the face back.
        act(c.remove)->trigger();
        EXPECT_FALSE(timer->isActive());
        act(c.query)->trigger();
        EXPECT_FALSE(timer->isActive()) << "the face shows it already";
        act(c.add)->trigger();
        QTRY_COMPARE(button->defaultAction(), act(c.add));
        // A click on the face runs what it shows.
        const int before = window->statusFrame()->messageCount();
        // The click at x=4 hits the face, not the menu arrow of a MenuButtonPopup button, so the
        // face's action runs and logs a message.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, button->height() / 2));
        EXPECT_GT(window->statusFrame()->messageCount(), before);

        // While a record is edited: adding and both bureau requests are refused with their messages.
        window->SetEditing(true);
        // During editing, add shows the Add message; query and delete both show the QueryEdit
        // message.
        const std::pair<const char*, GuardedOp> guarded[] = {
            {c.add, GuardedOp::Add}, {c.query, GuardedOp::QueryEdit}, {c.remove, GuardedOp::QueryEdit}};
        for (const auto& [name, op] : guarded) {
            balloons.clear();
            act(name)->trigger();
            EXPECT_EQ(balloons, QStringList{TMainForm::GuardMessage(op)}) << name;
        }
        window->SetEditing(false);
    }

    // The category menu offers the add commands on drafts and the session on sent categories.
    addRows(1, RecordState::Draft);
    auto* tree = window->treeFrame();
    struct MenuCase {
        int state;
        bool add, session;
    } menus[] = {{0, true, false},  {1, false, true}, {2, false, true},
                 {3, false, false}, {4, false, true}, {6, false, false}};
    for (const MenuCase& m : menus) {
        const QModelIndex category = tree->model().categoryIndex(ContainerType::Records, m.state);
        // The signal is emitted directly with the node's centre in viewport coordinates. This is
        // the path a right click takes, and it also moves the focus to that node.
        Q_EMIT tree->view()->customContextMenuRequested(tree->view()->visualRect(category).center());
        EXPECT_EQ(tree->focused(), category) << m.state;
        EXPECT_EQ(act("CategoryAddJPItem")->isVisible(), m.add) << m.state;
        EXPECT_EQ(act("CategoryAddNPItem")->isVisible(), m.add) << m.state;
        EXPECT_EQ(act("CategorySessionItem")->isVisible(), m.session) << m.state;
        EXPECT_TRUE(act("NetSessionAction")->isVisible()) << "the shared action keeps its place in the menus";
        // An open menu would be the active popup; closing it keeps the next case's menu separate.
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    }
    // The record menu: editing for drafts and outgoing, preparing for drafts, signing for the bureau-signed.
    // Rows without XML: shown on the document page.
    window->inputForm()->SelectTab(TInputFormFrame::Page::Document);
    // One outgoing row (category 1) and one In row (category 3) join the draft already added.
    addRows(1, RecordState::Out);
    addRows(1, RecordState::In);
    struct RecordCase {
        int state;
        bool edit, prepare, sign;
    } records[] = {{0, true, true, false}, {1, true, false, false}, {3, false, false, true}};
    for (const RecordCase& r : records) {
        const QModelIndex record =
            tree->model().index(0, 0, tree->model().categoryIndex(ContainerType::Records, r.state));
        ASSERT_TRUE(record.isValid()) << r.state;
        // The parent is expanded so the record has a non-empty visualRect to click on.
        tree->view()->expand(record.parent());
        Q_EMIT tree->view()->customContextMenuRequested(tree->view()->visualRect(record).center());
        EXPECT_EQ(tree->focused(), record) << r.state;
        EXPECT_EQ(act("RecordEditItem")->isVisible(), r.edit) << r.state;
        EXPECT_EQ(act("RecordPrepareItem")->isVisible(), r.prepare) << r.state;
        EXPECT_EQ(act("RecordSignItem")->isVisible(), r.sign) << r.state;
        if (r.sign) {
            EXPECT_TRUE(act("RecordSignItem")->isEnabled()) << "a shown record enables signing";
        }
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    }
}

TEST_F(MainFormTest, PageHomeAndEndKeysJumpBetweenCategoriesAndContainers) {
    writeConfig(kSignedIn);
    start();
    // Three drafts, two outgoing records and two ready mail rows.
    addRows(3, RecordState::Draft);
    addRows(2, RecordState::Out);
    addRows(2, RecordState::Ready, ContainerType::Mail);
    window->show();
    auto* tree = window->treeFrame();
    auto& model = tree->model();
    const QModelIndex records = model.containerIndex(ContainerType::Records);
    const QModelIndex mail = model.containerIndex(ContainerType::Mail);
    const QModelIndex drafts = model.categoryIndex(ContainerType::Records, 0);
    const QModelIndex outgoing = model.categoryIndex(ContainerType::Records, 1);
    // The last category of the Records container, the target of PageUp from the Mail container and
    // of End on a category.
    const QModelIndex lastRecords = model.index(model.rowCount(records) - 1, 0, records);
    const QModelIndex mailReady = model.categoryIndex(ContainerType::Mail, 5);
    // The ready mail category (5) must be the last row of the Mail container for the end-of-tree
    // cases.
    ASSERT_EQ(mailReady, model.index(model.rowCount(mail) - 1, 0, mail));
    // Expanded so its two rows are the last nodes shown.
    tree->view()->expand(mailReady);
    const QModelIndex firstMail = model.index(0, 0, mailReady);
    const QModelIndex lastMail = model.index(1, 0, mailReady);
    struct Case {
        const char* what;
        QModelIndex from;
        Qt::Key key;
        QModelIndex to;
    } cases[] = {
        {"record up: its category", model.index(1, 0, drafts), Qt::Key_PageUp, drafts},
        {"first category up: its container", drafts, Qt::Key_PageUp, records},
        {"category up: the previous one", outgoing, Qt::Key_PageUp, drafts},
        {"container up: last category of the previous container", mail, Qt::Key_PageUp, lastRecords},
        {"first container up: stays", records, Qt::Key_PageUp, records},
        {"container down: its first category", records, Qt::Key_PageDown, drafts},
        {"record down: the next category", model.index(2, 0, drafts), Qt::Key_PageDown, outgoing},
        {"category down: the next one", drafts, Qt::Key_PageDown, outgoing},
        {"last category down: the next container", lastRecords, Qt::Key_PageDown, mail},
        {"at the very end: the last node shown", firstMail, Qt::Key_PageDown, lastMail},
    };
    // Each case focuses `from`, sends the key, and expects `to` both focused and selected.
    for (const Case& c : cases) {
        ASSERT_TRUE(c.from.isValid() && c.to.isValid()) << c.what;
        ASSERT_TRUE(tree->setFocusedNode(c.from)) << c.what;
        QTest::keyClick(tree->view(), c.key);
        EXPECT_EQ(tree->focused(), c.to) << c.what;
        EXPECT_TRUE(tree->view()->selectionModel()->isSelected(c.to)) << c.what;
    }

    // Home and End stay on the node's level; Ctrl+Home goes to the first container, Ctrl+End is the
    // view's own End (the last node shown).
    struct HomeEnd {
        const char* what;
        QModelIndex from;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QModelIndex to;
    } homeEnd[] = {
        {"record home: the first record of its category",
         model.index(2, 0, drafts),
         Qt::Key_Home,
         {},
         model.index(0, 0, drafts)},
        {"record end: the last record of its category",
         model.index(0, 0, drafts),
         Qt::Key_End,
         {},
         model.index(2, 0, drafts)},
        {"category home: the first category", outgoing, Qt::Key_Home, {}, drafts},
        {"category end: the last category", drafts, Qt::Key_End, {}, lastRecords},
        {"container home: the first container", mail, Qt::Key_Home, {}, records},
        {"container end: the last container", records, Qt::Key_End, {}, mail},
        {"ctrl+home: the first container", firstMail, Qt::Key_Home, Qt::ControlModifier, records},
        {"ctrl+end: the last node shown", drafts, Qt::Key_End, Qt::ControlModifier, lastMail},
    };
    // Drafts are expanded so the record Home/End cases have visible rows.
    tree->view()->expand(drafts);
    for (const HomeEnd& c : homeEnd) {
        ASSERT_TRUE(c.from.isValid() && c.to.isValid()) << c.what;
        ASSERT_TRUE(tree->setFocusedNode(c.from)) << c.what;
        QTest::keyClick(tree->view(), c.key, c.modifiers);
        EXPECT_EQ(tree->focused(), c.to) << c.what;
    }
    tree->view()->collapse(drafts);

    // With a modifier the focus moves by the nodes that fit into the visible height.
    addRows(80, RecordState::Draft);
    tree->view()->expand(drafts);
    const QModelIndex start = model.index(0, 0, drafts);
    ASSERT_TRUE(tree->setFocusedNode(start));
    // fit = viewport height / row height. For example, a 400-pixel viewport with 20-pixel rows
    // gives fit 20, so Ctrl+PageDown goes from row 0 to row 20. Fit above 3 keeps this distinct
    // from a one-step move.
    const int fit = tree->view()->viewport()->height() / tree->view()->visualRect(start).height();
    ASSERT_GT(fit, 3);
    QTest::keyClick(tree->view(), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(tree->focused(), model.index(fit, 0, drafts));
    // Shift+PageUp moves the same distance back to the first row.
    QTest::keyClick(tree->view(), Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_EQ(tree->focused(), start);

    // The editing guard holds the focus.
    window->SetEditing(true);
    balloons.clear();
    // While editing, the key is refused: focus stays and one TreeFocus guard message appears.
    QTest::keyClick(tree->view(), Qt::Key_PageUp);
    EXPECT_EQ(tree->focused(), start);
    EXPECT_EQ(balloons, QStringList{TMainForm::GuardMessage(GuardedOp::TreeFocus)});
}

TEST_F(MainFormTest, TextCommandsFollowThePaneThatHasTheFocus) {
    writeConfig(kSignedIn);
    start();
    addRows(1, RecordState::Draft);
    window->show();
    // The window must be active for the setFocus calls below to give widgets focus.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* tree = window->treeFrame();
    // A row without XML: shown on the document page.
    window->inputForm()->SelectTab(TInputFormFrame::Page::Document);
    ASSERT_TRUE(tree->setFocusedNode(
        tree->model().index(0, 0, tree->model().categoryIndex(ContainerType::Records, 0))));
    ASSERT_TRUE(window->RecordShown());
    EXPECT_EQ(act("SelectAllAction")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_5));
    EXPECT_EQ(act("AddElementAction")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_I));
    EXPECT_EQ(act("RemoveElementAction")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    const char* text[] = {"UndoAction",      "CutAction",        "CopyAction",         "PastAction",
                          "SelectAllAction", "AddElementAction", "RemoveElementAction"};
    // Names of the enabled text actions, in the order of `text`, so each case can compare whole
    // lists.
    auto enabled = [&] {
        QStringList on;
        for (const char* n : text)
            if (act(n)->isEnabled()) on << QLatin1String(n);
        return on;
    };
    auto* log = window->statusFrame()->log();
    QTextEdit* form = window->inputForm()->documentView();
    struct Case {
        const char* pane;
        QWidget* widget;
        QStringList before, afterSelectAll;
        QString copied;
    } cases[] = {
        {"tree", tree->view(), {}, {}, {}},
        {"message panel",
         log,
         {QStringLiteral("SelectAllAction")},
         {QStringLiteral("CopyAction"), QStringLiteral("SelectAllAction")},
         log->toPlainText()},
        {"shown record",
         form,
         {QStringLiteral("SelectAllAction")},
         {QStringLiteral("CopyAction"), QStringLiteral("SelectAllAction")},
         form->toPlainText()},
        {"tree again", tree->view(), {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pane);
        c.widget->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(c.widget->hasFocus());
        EXPECT_EQ(enabled(), c.before);
        // Cases without expected copy text check only the enabled actions.
        if (c.copied.isEmpty()) continue;
        act("SelectAllAction")->trigger();
        EXPECT_EQ(enabled(), c.afterSelectAll);
        QGuiApplication::clipboard()->clear();
        act("CopyAction")->trigger();
        // The replace turns paragraph separators into newlines so the clipboard can be compared
        // with toPlainText().
        EXPECT_EQ(QGuiApplication::clipboard()->text().replace(QChar::ParagraphSeparator, QLatin1Char('\n')),
                  c.copied);
    }
    // The context menus of the text panes.
    auto menu = [&](const char* name) {
        return names(window->findChild<QMenu*>(QLatin1String(name))->actions());
    };
    // The document menu adds signing after a separator; the status menu adds ClearLog and, after a
    // separator, ShowStatus.
    EXPECT_EQ(menu("DocumentMenu"),
              (QStringList{QStringLiteral("CopyAction"), QStringLiteral("SelectAllAction"),
                           QStringLiteral("|"), QStringLiteral("SignDocAction")}));
    EXPECT_EQ(menu("TicketMenu"),
              (QStringList{QStringLiteral("CopyAction"), QStringLiteral("SelectAllAction")}));
    EXPECT_EQ(menu("StatusMenu"),
              (QStringList{QStringLiteral("CopyAction"), QStringLiteral("SelectAllAction"),
                           QStringLiteral("ClearLogAction"), QStringLiteral("|"),
                           QStringLiteral("ShowStatusAction")}));
}

// While a session or a batch locks the window, what it asks and the progress window still take the
// operator's clicks: Qt disables the child windows of a disabled window too.
TEST_F(MainFormTest, TheLockedWindowsQuestionsAndProgressWindowTakeRealClicks) {
    writeConfig(kSignedIn);
    start();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Clearing the hook lets real balloons appear, so they must take the clicker's clicks.
    window->balloonHook = nullptr;
    // Answers each prompt with "OK". `seen` lists the prompts it met and `refused` counts clicks a
    // window did not take.
    test::OperatorClicks hand([](const QString&) { return QStringLiteral("OK"); });
    // The frame asks for the certificate after it locked the window; without a communicator it then fails.
    EXPECT_THROW(window->BeginSessionFrame(true, true), EQrtError);
    ASSERT_FALSE(window->isEnabled());
    // Exactly one prompt, the certificate question, is expected before the throw.
    EXPECT_EQ(hand.seen.size(), 1) << hand.seen.join(u'\n').toStdString();
    EXPECT_EQ(hand.refused, 0) << "the certificate prompt did not take the click";

    // The proxy password is asked inside the locked frame too.
    hand.typed = QStringLiteral("секрет");
    EXPECT_EQ(window->AskPassword(QStringLiteral("Прокси"), QStringLiteral("Пароль:"), QString()),
              std::optional<QString>(QStringLiteral("секрет")));
    EXPECT_EQ(hand.refused, 0) << "the password dialog did not take the click";

    TProgressBarForm* progress = window->progressWindow();
    // The frame's progress window is still shown, because the throw left the frame open.
    ASSERT_TRUE(progress->isVisible());
    QTest::mouseClick(progress->findChild<QWidget*>(QStringLiteral("CancelButton")), Qt::LeftButton);
    // The Cancel click on the progress window also sets the window's session cancel request.
    EXPECT_TRUE(progress->Cancelled());
    EXPECT_TRUE(window->SessionCancelRequested());
    // An empty text ends the frame and re-enables the window.
    window->EndSessionFrame(QString());
    EXPECT_TRUE(window->isEnabled());
}

// The view menu reaches every sort command, the reversal of the current order among them.
TEST_F(MainFormTest, TheReverseSortIsReachableFromTheMenu) {
    writeConfig(kSignedIn);
    start();
    // Two ready rows give the sort commands something to order.
    addRows(2, RecordState::Ready);
    window->show();
    QList<QAction*> leaves;
    // Collects every non-separator leaf action of a menu, descending into submenus.
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        for (QAction* a : menu->actions()) {
            if (a->menu())
                walk(a->menu());
            else if (!a->isSeparator())
                leaves << a;
        }
    };
    for (QAction* top : window->menuBar()->actions())
        if (top->menu() && top->text().remove(u'&') == QStringLiteral("Вид")) walk(top->menu());
    QAction* sort = act("SortAction");
    ASSERT_TRUE(sort);
    int reversals = 0;
    // Counts every trigger of SortAction, whether from its own leaf or from another item that
    // triggers it.
    QObject::connect(sort, &QAction::triggered, [&] { ++reversals; });
    auto& table = modules->recordTable();
    for (QAction* leaf : leaves) {
        // Mode and direction are read before each leaf, since earlier leaves may have changed
        // them.
        const int mode = table.sortMode();
        const bool direction = table.direction();
        const int before = reversals;
        leaf->trigger();
        // A leaf that reverses must keep the sort mode and flip only the direction.
        if (reversals > before) {
            EXPECT_EQ(table.sortMode(), mode) << leaf->objectName().toStdString();
            EXPECT_NE(table.direction(), direction) << leaf->objectName().toStdString();
        }
    }
    EXPECT_EQ(reversals, 1) << "one item of the view menu reverses the order";
}
