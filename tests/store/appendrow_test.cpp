// A new row and its contents reach the table together: whatever ends the row update before its commit
// (a rollback, a failed write, the process killed) leaves the table as it was, also when the table was
// empty, and the cursor goes back to the row that was current before.
#include "store/rowupdate.h"
#include "store_fixtures.h"

#include <QProcess>
#include <QSqlQuery>

using namespace qv;
using namespace qv::test;

namespace {

// How the new row's update ends; Killed happens in a separate writer process.
enum class End { Commit, Rollback, FailedWrite, Killed };

struct AppendCase {
    const char* name;
    // 0 tests the empty table; 1 gives a committed row whose id the cursor must return to.
    int rowsBefore;
    End end;
};

QString record(const QString& surName) {
    return QStringLiteral("<NPRecord schema=\"IQRT_QV\" version=\"2.1\"><VisualPart><NPRegInfo><NPNamesInfo>"
                          "<SurName>%1</SurName></NPNamesInfo></NPRegInfo></VisualPart>"
                          "<RecordInfo RecordState=\"draft\"></RecordInfo></NPRecord>")
        .arg(surName);
}

// The one row description used for every append in these tests.
const NewRow kDraft{RecordState::Draft,    RecordTemplate::Natural,   ContainerType::Records,
                    QStringLiteral("2.1"), QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord")};

class AppendedRow : public ::testing::TestWithParam<AppendCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        table.Configure(dir.path(), false);
        table.setQuietErrors(false);
        ASSERT_TRUE(table.Connect());
        ASSERT_TRUE(table.Load());
    }
    // Every row as "name|has XML", read by a fresh connection.
    QStringList rows() {
        // A separate connection sees only what was committed, not the fixture's open update.
        TDataModule1 other;
        other.Configure(dir.path(), false);
        other.setQuietErrors(false);
        EXPECT_TRUE(other.Connect() && other.Load());
        QSqlQuery q(other.database());
        EXPECT_TRUE(
            q.exec(QStringLiteral("SELECT SUBJECT_NAME, length(XML_DATA) > 0 FROM qrtdb ORDER BY ID")));
        QStringList out;
        while (q.next())
            out << q.value(0).toString() + u'|' + q.value(1).toString();
        return out;
    }

    QTemporaryDir dir;
    TDataModule1 table;
};

TEST_P(AppendedRow, ArrivesWithItsContentsOrNotAtAll) {
    const AppendCase& c = GetParam();
    // Stays -1 for an empty table; after a rollback or failed write the cursor is expected back at
    // this id.
    qint64 before = -1;
    QStringList expected;
    for (int i = 0; i < c.rowsBefore; ++i) {
        RowUpdate update(table, kDraft, QStringLiteral("не добавлена"));
        ASSERT_TRUE(table.SaveXml(*parse(record(QStringLiteral("Прежний")))));
        // Each earlier row is committed before the tested update starts.
        update.commit();
        before = table.currentId();
        expected << QStringLiteral("Прежний|1");
    }
    switch (c.end) {
    case End::Commit: {
        RowUpdate update(table, kDraft, QStringLiteral("не добавлена"));
        table.setQuietErrors(false);
        ASSERT_TRUE(table.SaveXml(*parse(record(QStringLiteral("Новый")))));
        update.commit();
        // The new row's id must be above the previous current one.
        EXPECT_GT(table.currentId(), before);
        expected << QStringLiteral("Новый|1");
        break;
    }
    case End::Rollback:
    case End::FailedWrite: {
        // The RowUpdate leaves the lambda without commit(); that exit is the Rollback case.
        // failureOf returns "<no failure>" when nothing failed, and in the FailedWrite case it
        // must return a failure text.
        const QString failure = failureOf([&] {
            RowUpdate update(table, kDraft, QStringLiteral("не добавлена"));
            table.setQuietErrors(false);
            // Windows-1251 cannot hold the name, so the write of the contents fails.
            if (c.end == End::FailedWrite) table.SaveXml(*parse(record(QStringLiteral("Новый 漢字"))));
            // In the FailedWrite case this runs after the failed write, but the update is still
            // not committed.
            table.SaveXml(*parse(record(QStringLiteral("Новый"))));
        });
        EXPECT_EQ(failure == QStringLiteral("<no failure>"), c.end == End::Rollback) << failure.toStdString();
        EXPECT_EQ(table.currentId(), before);
        EXPECT_FALSE(table.inRowUpdate());
        break;
    }
    case End::Killed: {
        // The fixture's connection is closed before the writer process opens the same folder.
        table.Close();
        QProcess w;
        // In "hold" mode the writer prints a line starting with "H " while its row update is open,
        // and it is killed at that point.
        w.start(QStringLiteral(QV_STORE_WRITER),
                {dir.path(), QStringLiteral("hold"), QStringLiteral("Новый")});
        ASSERT_TRUE(w.waitForStarted());
        QByteArray said;
        // Output may come in pieces, so it is collected until the prefix appears; each wait allows
        // 20 seconds.
        while (!said.startsWith("H ")) {
            ASSERT_TRUE(w.waitForReadyRead(20000)) << w.readAllStandardError().toStdString();
            said += w.readAllStandardOutput();
        }
        w.kill();
        ASSERT_TRUE(w.waitForFinished(20000));
        break;
    }
    }
    // Only the earlier rows may be left after any ending but Commit, and an empty list for an
    // empty table.
    EXPECT_EQ(rows(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Store, AppendedRow,
    ::testing::Values(AppendCase{"CommitInEmptyTable", 0, End::Commit}, AppendCase{"Commit", 1, End::Commit},
                      AppendCase{"RollbackInEmptyTable", 0, End::Rollback},
                      AppendCase{"Rollback", 1, End::Rollback},
                      AppendCase{"FailedWriteInEmptyTable", 0, End::FailedWrite},
                      AppendCase{"FailedWrite", 1, End::FailedWrite},
                      AppendCase{"KilledInEmptyTable", 0, End::Killed}, AppendCase{"Killed", 1, End::Killed}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

} // namespace
