// The rows a step writes in a batch: they become durable together, and the batch lets go of the
// table's write lock once its time is up even while the program waits inside a bureau call.
#include "store/recordtable.h"
#include "store/rowupdate.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

using namespace qv;

namespace {

// The timers of a batch need the program's event loop.
void ensureApplication() {
    static int argc = 1;
    static char name[] = "logic_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// What a bureau call does to the GUI thread: events keep flowing until the answer comes.
void callTaking(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class RowBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        ASSERT_TRUE(dir.isValid());
        for (TDataModule1* t : {&table, &other}) {
            t->Configure(dir.path(), false);
            t->setQuietErrors(false);
            t->setBusyTimeoutMs(100);
            ASSERT_TRUE(t->Connect());
            ASSERT_TRUE(t->Load());
        }
        ASSERT_TRUE(table.AppendRecord(RecordState::Sent, RecordTemplate::Natural, true,
                                       ContainerType::Records, QStringLiteral("2.1"),
                                       QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord")));
        id = table.currentId();
    }
    QString seenByOther() {
        EXPECT_TRUE(other.LocateById(id));
        return other.errorCodeText();
    }
    bool otherCanWrite() {
        if (!other.LocateById(id)) return false;
        try {
            return other.SetError(RecordError{9});
        } catch (const std::exception&) {
            return false;
        }
    }

    QTemporaryDir dir;
    TDataModule1 table, other;
    qint64 id = 0;
};

TEST_F(RowBatchTest, ABatchLetsGoOfTheTableDuringALongCall) {
    RowBatch batch(table, 100);
    batch.flush();
    ASSERT_TRUE(table.LocateById(id));
    ASSERT_TRUE(table.SetError(RecordError{4}));
    EXPECT_EQ(seenByOther(), QString()); // not committed yet
    callTaking(400);
    EXPECT_EQ(seenByOther(), QStringLiteral("4"));
    EXPECT_TRUE(otherCanWrite());
    // The next record opens a new batch.
    batch.tick();
    EXPECT_TRUE(table.inBatch());
}

TEST_F(RowBatchTest, ARowUpdateIsNeverSplitOverTwoCommits) {
    RowBatch batch(table, 100);
    batch.flush();
    ASSERT_TRUE(table.LocateById(id));
    ASSERT_TRUE(table.BeginRowUpdate());
    ASSERT_TRUE(table.SetError(RecordError{5}));
    callTaking(300); // the batch's time is up in the middle of the row's writes
    EXPECT_EQ(seenByOther(), QString());
    EXPECT_FALSE(otherCanWrite());
    ASSERT_TRUE(table.SetSent(true));
    ASSERT_TRUE(table.CommitRowUpdate());
    callTaking(100);
    EXPECT_EQ(seenByOther(), QStringLiteral("5"));
    EXPECT_TRUE(other.documentSent());
}

TEST_F(RowBatchTest, TheEndOfAStepCommitsWhatTheBatchHolds) {
    {
        RowBatch batch(table, 60000);
        batch.tick();
        ASSERT_TRUE(table.LocateById(id));
        ASSERT_TRUE(table.SetError(RecordError{7}));
        EXPECT_EQ(seenByOther(), QString());
    }
    EXPECT_FALSE(table.inBatch());
    EXPECT_EQ(seenByOther(), QStringLiteral("7"));
}

// Records of a commit group: a failed record's row update drops only its own rows, and a group that is
// never committed is dropped whole, the rows of its finished records too.
TEST_F(RowBatchTest, AGroupReachesTheTableWholeOrNotAtAll) {
    const NewRow row{RecordState::Draft,    RecordTemplate::Natural,   ContainerType::Records,
                     QStringLiteral("2.1"), QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord")};
    auto countByOther = [&] { return other.CountInView({RecordState::Draft}, std::nullopt, true); };
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        const qint64 before = countByOther();
        {
            CommitGroup group(table, 60000);
            EXPECT_FALSE(group.beforeRecord());
            ASSERT_TRUE(table.BeginAppend(row));
            ASSERT_TRUE(table.SetError(RecordError{1}));
            ASSERT_TRUE(table.CommitRowUpdate());
            EXPECT_FALSE(group.beforeRecord()); // the same group: its time is far from up
            ASSERT_TRUE(table.BeginAppend(row));
            table.RollbackRowUpdate(); // the second record fails
            EXPECT_EQ(countByOther(), before);
            if (commit) group.commit();
            EXPECT_EQ(group.groups(), commit ? 1 : 0);
        }
        EXPECT_FALSE(table.inBatch());
        EXPECT_EQ(countByOther(), before + (commit ? 1 : 0));
    }
}

// Records that take 20 ms each in groups meant for 70 ms: a group is closed before the record that would
// overrun it, and no record is split.
TEST_F(RowBatchTest, AGroupClosesBeforeARecordThatWouldOverrunIt) {
    CommitGroup group(table, 70, 25);
    QList<int> sizes;
    int inGroup = 0;
    for (int record = 0; record < 12; ++record) {
        if (group.beforeRecord()) {
            sizes << inGroup;
            inGroup = 0;
        }
        ++inGroup;
        ASSERT_TRUE(table.LocateById(id));
        ASSERT_TRUE(table.SetError(RecordError{record % 5}));
        QThread::msleep(20);
    }
    group.commit();
    sizes << inGroup;
    EXPECT_EQ(group.groups(), sizes.size());
    EXPECT_GE(sizes.size(), 4) << sizes.size();
    for (int size : sizes)
        EXPECT_LE(size, 3);
    // A loaded machine may add some tens of milliseconds.
    EXPECT_LE(group.longestHoldMs(), 70 + 100);
    EXPECT_FALSE(group.open());
    EXPECT_EQ(seenByOther(), QStringLiteral("1")); // the last record's write, committed
}

} // namespace
