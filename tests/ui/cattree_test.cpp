/*
 * Tests the category tree model and its frame over a database filled with records through the
 * fixture's add. CatTreeModel groups records into containers and state categories, and reads each
 * category's rows lazily in pages of kPage. It keeps at most kMaxPages pages, and reads
 * kUpwardPages pages at once when moving upwards; fetchedRows counts the rows read so far.
 * TCatTreeFrame shows the model in a view and adds marks and focus, with hooks that can refuse a
 * focus move. Several tests show 20000 records to check that only rows near what is visible are
 * read.
 */
#include "ui/cattree.h"
#include "ui/statusframe.h"
#include "uifixtures.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qv;
using qv::test::TableFixture;

namespace {
// Counts the model tester's complaints; the tester reports in Warning mode, so its failures arrive
// as log messages containing "FAIL!".
int g_modelFailures = 0;
void countModelFailures(QtMsgType, const QMessageLogContext&, const QString& msg) {
    if (msg.contains(QStringLiteral("FAIL!"))) ++g_modelFailures;
}
} // namespace

class CatTree : public TableFixture {
protected:
    // A small window over `n` ready records, their category expanded.
    struct ShownReady {
        // status is declared before frame, so it is built first and destroyed after the frame that
        // holds its address.
        TStatusFrame status;
        TCatTreeFrame frame;
        QModelIndex ready;
        // The view is sized, shown and built, then the Ready category (Records, state index 5) is
        // expanded. processEvents lets the view lay out and ask for its first rows.
        explicit ShownReady(TDataModule1& table) : frame(table, &status) {
            frame.resize(260, 400);
            frame.show();
            frame.BuildTree();
            ready = frame.model().categoryIndex(ContainerType::Records, 5);
            frame.view()->expand(ready);
            QApplication::processEvents();
        }
    };
    // The records are added before the window exists, so BuildTree already sees all n of them.
    std::unique_ptr<ShownReady> showReady(int n) {
        add(n, RecordState::Ready);
        return std::make_unique<ShownReady>(*table);
    }
};

TEST_F(CatTree, ModelPassesTheTesterAndCountsCategories) {
    add(3, RecordState::Draft);
    add(150, RecordState::Ready);
    add(2, RecordState::Ready, ContainerType::Mail, QStringLiteral("Письмо"));
    CatTreeModel model(*table);
    g_modelFailures = 0;
    // The previous handler is restored before the final check, and the checks in between do not
    // end the test early, so the restore is always reached.
    const auto previousHandler = qInstallMessageHandler(countModelFailures);
    // The tester is attached before Build, so it also checks the signals Build sends.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.Build();
    // Two containers; Records is expected to have 7 categories and Mail 4.
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.rowCount(model.containerIndex(ContainerType::Records)), 7);
    EXPECT_EQ(model.rowCount(model.containerIndex(ContainerType::Mail)), 4);
    const QModelIndex ready = model.categoryIndex(ContainerType::Records, 5);
    EXPECT_EQ(model.rowCount(ready), 150);
    // Labels read "name  (count)" with two spaces. A non-empty Ready category is green, and an
    // empty category is grey with no children.
    EXPECT_EQ(ready.data().toString(), QStringLiteral("Готовые  (150)"));
    EXPECT_EQ(ready.data(Qt::ForegroundRole).value<QColor>(), QColor(0, 104, 0));
    const QModelIndex empty = model.categoryIndex(ContainerType::Records, 1);
    EXPECT_EQ(empty.data().toString(), QStringLiteral("Исходящие  (0)"));
    EXPECT_EQ(empty.data(Qt::ForegroundRole).value<QColor>(), QColor(120, 120, 120));
    EXPECT_FALSE(model.hasChildren(empty));
    // The mail container's fourth category carries state index 5.
    const QModelIndex mailReady = model.index(3, 0, model.containerIndex(ContainerType::Mail));
    // In the Mail container, row 3 maps to state index 5, so a category's row and its state index
    // are not always equal.
    EXPECT_EQ(CatTreeModel::stateIndex(mailReady), 5);
    EXPECT_EQ(model.rowCount(mailReady), 2);
    // Newest first outside the ready category.
    EXPECT_EQ(model.index(0, 0, model.categoryIndex(ContainerType::Records, 0)).data().toString(),
              QStringLiteral("Иванов 2"));
    model.RefreshCategory(ContainerType::Records, 5);
    // The record leaves its category first, as a batch command moves it.
    const qint64 leaving = model.recordId(model.index(10, 0, ready));
    QSqlQuery(table->database())
        .exec(QStringLiteral("UPDATE qrtdb SET RECORD_STATE = '%1' WHERE ID = %2")
                  .arg(vocabulary::text(RecordState::Fault))
                  .arg(leaving));
    model.RemoveRecordRow(model.index(10, 0, ready));
    EXPECT_EQ(model.rowCount(ready), 149);
    // State 6 has no category in the Mail container, so this call must neither change anything nor
    // upset the tester.
    model.RefreshCategory(ContainerType::Mail, 6); // no such category there: nothing happens
    // Marks tell the view about the rows read so far, in ranges the tester checks.
    model.index(140, 0, ready).data();
    model.markCategory(ContainerType::Records, 5);
    model.clearMarks();
    // While fetching is paused, a refreshed category returns no data for unread rows; resuming
    // reads them again.
    model.setFetchPaused(true);
    model.RefreshCategory(ContainerType::Records, 5);
    EXPECT_FALSE(model.index(0, 0, ready).data().isValid()); // not read while paused
    model.setFetchPaused(false);
    EXPECT_TRUE(model.index(0, 0, ready).data().toString().startsWith(QStringLiteral("Иванов")));
    qInstallMessageHandler(previousHandler);
    EXPECT_EQ(g_modelFailures, 0);
}

TEST_F(CatTree, LargeCategoryFetchesOnlyWhatIsShown) {
    const auto window = showReady(20000);
    TCatTreeFrame& frame = window->frame;
    const QModelIndex ready = window->ready;
    EXPECT_EQ(frame.model().rowCount(ready), 20000);
    // All 20000 rows are counted, but no more than two pages have been read.
    EXPECT_LE(frame.model().fetchedRows(), 2 * CatTreeModel::kPage);
    // A jump to the far end reads the pages there, not the ones in between.
    frame.view()->scrollTo(frame.model().index(19990, 0, ready));
    QApplication::processEvents();
    const QString name = frame.model().index(19999, 0, ready).data().toString();
    EXPECT_TRUE(name.startsWith(QStringLiteral("Иванов")));
    EXPECT_LE(frame.model().fetchedRows(), 6 * CatTreeModel::kPage);
    // Rows are distinct records in listing order (newest first).
    EXPECT_EQ(frame.model().index(0, 0, ready).data().toString(), QStringLiteral("Иванов 19999"));
    // Newest first, so row 64 holds record 19999 - 64 = 19935.
    EXPECT_EQ(frame.model().index(64, 0, ready).data().toString(), QStringLiteral("Иванов 19935"));
}

TEST_F(CatTree, DraggedScrollBarReadsRowsOnlyWhereItIsReleased) {
    const auto window = showReady(20000);
    TCatTreeFrame& frame = window->frame;
    auto& m = frame.model();
    const qint64 atStart = m.fetchedRows();
    QScrollBar* bar = frame.view()->verticalScrollBar();
    // A held-down slider is treated as a drag; the repaints while dragging must not read any rows.
    bar->setSliderDown(true);
    for (int step = 1; step <= 10; ++step) {
        bar->setValue(bar->maximum() / 10 * step);
        frame.view()->viewport()->repaint();
    }
    EXPECT_EQ(m.fetchedRows(), atStart); // nothing read while dragging
    const QModelIndex top = frame.view()->indexAt(QPoint(5, 5));
    ASSERT_TRUE(top.isValid());
    // During the drag, the visible rows show empty text, yet recordId still reads the record,
    // because the tree itself needs it.
    EXPECT_TRUE(top.data().toString().isEmpty());
    EXPECT_GT(m.recordId(top), 0); // the tree's own questions still read the record
    bar->setSliderDown(false);
    frame.view()->viewport()->repaint();
    const QModelIndex shown = frame.view()->indexAt(QPoint(5, frame.view()->viewport()->height() / 2));
    EXPECT_TRUE(shown.data().toString().startsWith(QStringLiteral("Иванов")));
    // Only the pages under the released position were read (and the one the tree asked for).
    EXPECT_LE(m.fetchedRows() - atStart, 4 * CatTreeModel::kPage);
}

TEST_F(CatTree, MarksRepaintOnlyRowsReadAndPagesKeptAreBounded) {
    const auto window = showReady(20000);
    TCatTreeFrame& frame = window->frame;
    const QModelIndex ready = window->ready;
    auto& m = frame.model();
    // With focus on row 3 of Ready, MarkAll must tell the view about row 3 but not about all 20000
    // rows.
    ASSERT_TRUE(frame.setFocusedNode(m.index(3, 0, ready)));
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    frame.MarkAll();
    qint64 told = 0;
    bool shownRowTold = false;
    // Adds up the rows named in each dataChanged range under Ready, and notes whether any range
    // covers row 3.
    for (const auto& args : changed) {
        const auto from = args.at(0).value<QModelIndex>(), to = args.at(1).value<QModelIndex>();
        if (from.parent() != ready) continue;
        told += to.row() - from.row() + 1;
        shownRowTold |= from.row() <= 3 && 3 <= to.row();
    }
    EXPECT_TRUE(shownRowTold);
    EXPECT_LT(told, 20000);
    // Row 19999 was not read when MarkAll ran, but it is still checked once it is read.
    EXPECT_EQ(m.index(19999, 0, ready).data(Qt::CheckStateRole).toInt(), Qt::Checked); // read later, marked
    frame.UnmarkAll();

    // Reading far more pages than are kept: the first page is read again, the last one is not.
    for (int r = 0; r < (CatTreeModel::kMaxPages + 10) * CatTreeModel::kPage; r += CatTreeModel::kPage)
        m.recordId(m.index(r, 0, ready));
    const qint64 before = m.fetchedRows();
    m.recordId(m.index((CatTreeModel::kMaxPages + 9) * CatTreeModel::kPage, 0, ready));
    EXPECT_EQ(m.fetchedRows(), before);
    m.recordId(m.index(0, 0, ready));
    EXPECT_EQ(m.fetchedRows(), before + CatTreeModel::kPage);
    // Stepping from a kept page still lists the rows in order.
    EXPECT_EQ(m.index(64, 0, ready).data().toString(), QStringLiteral("Иванов 19935"));
}

TEST_F(CatTree, ScrollingUpAfterAJumpReadsSeveralPagesAtOnce) {
    add(20000, RecordState::Ready);
    CatTreeModel m(*table);
    m.Build();
    const QModelIndex ready = m.categoryIndex(ContainerType::Records, 5);
    constexpr int P = CatTreeModel::kPage;
    auto name = [&](int row) { return m.index(row, 0, ready).data().toString(); };
    // Jumping straight to page 200 reads exactly that one page, and none of the pages before it.
    EXPECT_EQ(name(200 * P), QStringLiteral("Иванов %1").arg(19999 - 200 * P));
    const qint64 afterJump = m.fetchedRows();
    EXPECT_EQ(afterJump, P);
    // One page up: it and the pages above it are read together.
    EXPECT_EQ(name(199 * P + 63), QStringLiteral("Иванов %1").arg(19999 - (199 * P + 63)));
    EXPECT_EQ(m.fetchedRows(), afterJump + CatTreeModel::kUpwardPages * P);
    // Pages 199 down to 201 - kUpwardPages are already kept, so reading their first rows adds
    // nothing to the count.
    for (int page = 199; page > 200 - CatTreeModel::kUpwardPages; --page)
        EXPECT_EQ(name(page * P), QStringLiteral("Иванов %1").arg(19999 - page * P));
    EXPECT_EQ(m.fetchedRows(), afterJump + CatTreeModel::kUpwardPages * P);
    // Downwards from the jump the next page steps on as before: one page.
    EXPECT_EQ(name(201 * P), QStringLiteral("Иванов %1").arg(19999 - 201 * P));
    EXPECT_EQ(m.fetchedRows(), afterJump + (CatTreeModel::kUpwardPages + 1) * P);
}

TEST_F(CatTree, MarksStayInOneCategory) {
    add(3, RecordState::Draft);
    add(4, RecordState::Out);
    TStatusFrame status;
    TCatTreeFrame frame(*table, &status);
    frame.BuildTree();
    int updates = 0;
    // Only the fourth hook is set here; it counts calls, which the mark changes below must
    // trigger.
    frame.setHooks({{}, {}, {}, [&] { ++updates; }, {}, {}});
    auto& m = frame.model();
    const QModelIndex drafts = m.categoryIndex(ContainerType::Records, 0);
    const QModelIndex out = m.categoryIndex(ContainerType::Records, 1);
    ASSERT_TRUE(frame.setFocusedNode(m.index(0, 0, drafts)));
    // Two toggles mark rows 0 and 1 of Drafts, since each toggle moves the focus down one row.
    frame.ToggleMark();
    frame.ToggleMark(); // the focus moved one down
    EXPECT_EQ(frame.MarkedCount(), 2);
    EXPECT_EQ(frame.MarkedCategoryIndex(), 0);
    EXPECT_EQ(m.index(0, 0, drafts).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    // An unmarked row of the category gives no check state at all, rather than Unchecked.
    EXPECT_FALSE(m.index(2, 0, drafts).data(Qt::CheckStateRole).isValid()); // never marked: no box
    frame.setFocusedNode(m.index(1, 0, out));
    // Marking in the Out category clears the draft marks, so marks only ever cover one category.
    frame.ToggleMark();
    EXPECT_EQ(frame.MarkedCount(), 1);
    EXPECT_EQ(frame.MarkedCategoryIndex(), 1);
    EXPECT_FALSE(m.index(0, 0, drafts).data(Qt::CheckStateRole).isValid());
    // MarkAll marks all 4 records of the focused category. A second call, with all of them marked,
    // clears them, and MarkedCategoryIndex then reports 6.
    frame.MarkAll();
    EXPECT_EQ(frame.MarkedCount(), 4);
    EXPECT_EQ(frame.MarkedRecords().size(), 4);
    frame.MarkAll(); // all were marked: cleared
    EXPECT_EQ(frame.MarkedCount(), 0);
    EXPECT_EQ(frame.MarkedCategoryIndex(), 6);
    EXPECT_GT(updates, 0);
    // The mouse flips a mark through the model.
    m.setData(m.index(3, 0, out), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(frame.MarkedRecords(), QList<qint64>{m.recordId(m.index(3, 0, out))});
}

TEST_F(CatTree, FocusMovesAskTheGuardAndAddedDraftComesFirst) {
    add(3, RecordState::Draft);
    TStatusFrame status;
    TCatTreeFrame frame(*table, &status);
    bool editing = false;
    int shown = 0;
    // The first hook allows a focus move only while not editing; the second counts each time a
    // record is shown.
    frame.setHooks({[&] { return !editing; }, [&](bool) { ++shown; }, {}, {}, {}, {}});
    frame.BuildTree();
    auto& m = frame.model();
    const QModelIndex drafts = m.categoryIndex(ContainerType::Records, 0);
    // An allowed move shows the record once and makes it the table's current record.
    ASSERT_TRUE(frame.setFocusedNode(m.index(1, 0, drafts)));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(table->currentId(), frame.FocusedRecordId());
    editing = true;
    // While editing, the guard refuses the move, and the focus stays on row 1.
    EXPECT_FALSE(frame.setFocusedNode(m.index(2, 0, drafts)));
    EXPECT_EQ(frame.focused().row(), 1);
    editing = false;
    add(1, RecordState::Draft, ContainerType::Records, QStringLiteral("Новая"));
    // The new draft is already in the database. AddToCategory raises the count to 4 and puts the
    // new record first, with the focus on it.
    frame.AddToCategory(RecordState::Draft, true, ContainerType::Records);
    EXPECT_EQ(drafts.data().toString(), QStringLiteral("Черновики  (4)"));
    EXPECT_EQ(frame.focused().row(), 0);
    EXPECT_EQ(frame.focused().data().toString(), QStringLiteral("Новая 0"));
    // Removing the focused node takes the category back to three rows.
    frame.RemoveFocusedRecordNode();
    EXPECT_EQ(m.rowCount(drafts), 3);
}
