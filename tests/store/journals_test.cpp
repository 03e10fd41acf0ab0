// The journals live in the record table's file: loading the table makes them (and brings a send journal
// of an older version up to date), and an entry written inside a row update goes with it.
#include "store/journals.h"
#include "store/rowupdate.h"
#include "store_fixtures.h"

#include <QSqlQuery>

using namespace qv;
using namespace qv::test;

namespace {

// Gives each test its own temporary folder and opens a record table there; the journals are only
// checked after Load, which is the step that creates or upgrades them.
class JournalsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Runs Configure, Connect and Load in that order with quiet errors off, so a failure is raised
    // rather than returned. A failed ASSERT here only leaves this helper, not the calling test.
    void open(TDataModule1& table) {
        table.Configure(dir.path(), false);
        table.setQuietErrors(false);
        ASSERT_TRUE(table.Connect());
        ASSERT_TRUE(table.Load());
    }
    QTemporaryDir dir;
};

TEST_F(JournalsTest, LoadingTheTableUpgradesAnOlderSendJournalKeepingItsEntries) {
    {
        TDataModule1 table;
        open(table);
        QSqlQuery q(table.database());
        ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE QV_SEND_JOURNAL")));
        // Rebuilds the send journal in an older design that has no request or key columns. Row 7
        // is the entry the upgrade must keep.
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE QV_SEND_JOURNAL (ID INTEGER PRIMARY KEY, "
                                          "SERVER_NUMBER TEXT NOT NULL DEFAULT '', MARKER TEXT NOT NULL "
                                          "DEFAULT '', STARTED TEXT NOT NULL DEFAULT '')")));
        ASSERT_TRUE(
            q.exec(QStringLiteral("INSERT INTO QV_SEND_JOURNAL (ID, SERVER_NUMBER) VALUES (7, 'N-7')")));
        ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE import_journal")));
    }
    TDataModule1 table;
    open(table);
    SendJournal sends(table);
    ASSERT_EQ(sends.all(), QList<qint64>{7});
    const auto entry = sends.get(7);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->number, QStringLiteral("N-7"));
    // The request column did not exist in the older design, so the upgraded entry reads it as
    // empty.
    EXPECT_EQ(entry->requestId, QString());
    // The key columns are there: a send gets its key, and the same content keeps it.
    const QString key = sends.begin(7, "content");
    EXPECT_FALSE(key.isEmpty());
    EXPECT_EQ(sends.begin(7, "content"), key);
    EXPECT_NE(sends.begin(7, "changed content"), key);
    // The import journal was dropped above, so this works only if Load created it again.
    ImportJournal imports(table);
    imports.add(QStringLiteral("file"), 3, 7);
    EXPECT_EQ(imports.ordinals(QStringLiteral("file")), QSet<int>{3});
}

TEST_F(JournalsTest, AnEntryGoesWithTheRowUpdateItWasWrittenIn) {
    TDataModule1 table;
    open(table);
    SendJournal sends(table);
    ImportJournal imports(table);
    const NewRow row{RecordState::Draft,    RecordTemplate::Natural,   ContainerType::Records,
                     QStringLiteral("2.1"), QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord")};
    // On the first pass the update goes out of scope without commit, so the row and both journal
    // entries are dropped; on the second pass they are committed. One entry of each is left.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        RowUpdate update(table, row, QStringLiteral("не добавлена"));
        const qint64 id = table.currentId();
        sends.begin(id, "content");
        imports.add(QStringLiteral("file"), int(id), id);
        if (commit) update.commit();
    }
    EXPECT_EQ(sends.all().size(), 1);
    EXPECT_EQ(imports.ordinals(QStringLiteral("file")).size(), 1);
    // Clearing one file's entries must leave another file's entries untouched.
    imports.add(QStringLiteral("other file"), 1, 1);
    imports.clear(QStringLiteral("file"));
    EXPECT_TRUE(imports.ordinals(QStringLiteral("file")).isEmpty());
    EXPECT_EQ(imports.ordinals(QStringLiteral("other file")), QSet<int>{1});
}

} // namespace
