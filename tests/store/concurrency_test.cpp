#include "store/recordtable.h"
#include "store_fixtures.h"

#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

using namespace qv;
using namespace qv::test;

namespace {

struct Row {
    QString subjectName, slot, state;
    QString xmlSurName, xmlSlot;
    bool hasXml = false;
};

// Every row of the table, read through a fresh connection after an integrity check.
QMap<qint64, Row> readTable(const QString& folder) {
    QMap<qint64, Row> rows;
    TDataModule1 db;
    db.Configure(folder, false);
    db.setQuietErrors(false);
    EXPECT_TRUE(db.Connect());
    EXPECT_TRUE(db.Load());
    QSqlQuery q(db.database());
    EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA integrity_check")));
    EXPECT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("ok"));
    EXPECT_TRUE(
        q.exec(QStringLiteral("SELECT ID, SUBJECT_NAME, RECORD_SLOT_ID, RECORD_STATE, XML_DATA FROM qrtdb")));
    while (q.next()) {
        Row r{q.value(1).toString(), q.value(2).toString(), q.value(3).toString(), {}, {}, false};
        const QByteArray xml = q.value(4).toByteArray();
        if (!xml.isEmpty()) {
            auto doc = TXMLNode::FromBytes(xml);
            r.hasXml = true;
            r.xmlSurName = doc->GetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName");
            r.xmlSlot = doc->GetPathText(u"RecordInfo/SlotId");
        }
        rows.insert(q.value(0).toLongLong(), r);
    }
    return rows;
}

QList<QPair<qint64, int>> committedWrites(const QByteArray& output) {
    QList<QPair<qint64, int>> r;
    for (const QByteArray& line : output.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3 && parts[0] == "C") r.push_back({parts[1].toLongLong(), parts[2].toInt()});
    }
    return r;
}

// A copy of the program that read the table's old structure while another copy was upgrading it must
// not upgrade it again with what it read: here the test upgrades the table and fills the new columns
// while it holds the write lock, and a writer process started meanwhile has found the old structure and
// waits for the lock. The writer then finds the table current and leaves the new columns as they are.
TEST(SharedTable, AnUpgradeDoneMeanwhileIsNotDoneAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QList<TableFieldDef>& design = TDataModule1::designedFields();
    const qsizetype oldCount = design.size() - 4; // the last four fields came later
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("race"));
        c.setDatabaseName(dir.filePath(QStringLiteral("qrtdb.adt")));
        ASSERT_TRUE(c.open());
        QSqlQuery q(c);
        QStringList cols{QStringLiteral("ID INTEGER PRIMARY KEY AUTOINCREMENT")};
        for (qsizetype i = 1; i < oldCount; ++i)
            cols << design[i].name + u' ' + design[i].typeText();
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE qrtdb (%1)").arg(cols.join(u", "))));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME) VALUES ('Почта'), ('Запись')")));
        // The other copy's upgrade, not yet committed.
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
        for (qsizetype i = oldCount; i < design.size(); ++i) {
            const bool text = design[i].kind == TableFieldKind::Char;
            ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE qrtdb ADD COLUMN %1 %2 NOT NULL DEFAULT %3")
                                   .arg(design[i].name, design[i].typeText(),
                                        text ? QStringLiteral("''") : QStringLiteral("0"))));
        }
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE qrtdb SET CONTAINER_TYPE = 'mail', RECORD_SLOT_ID = 'S-1', "
                                          "RECORD_ERROR = 4 WHERE ID = 1")));
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE qrtdb SET CONTAINER_TYPE = 'records' WHERE ID = 2")));
        QProcess writer;
        writer.start(QStringLiteral(QV_STORE_WRITER),
                     {dir.path(), QStringLiteral("append"), QStringLiteral("W"), QStringLiteral("1")});
        ASSERT_TRUE(writer.waitForStarted());
        // Time for the writer to read the old structure and to start waiting for the lock.
        QThread::msleep(1500);
        ASSERT_TRUE(q.exec(QStringLiteral("COMMIT")));
        ASSERT_TRUE(writer.waitForFinished(60000));
        EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
        q.finish();
        c.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("race"));
    TDataModule1 db;
    db.Configure(dir.path(), false);
    db.setQuietErrors(false);
    ASSERT_TRUE(db.Connect());
    ASSERT_TRUE(db.Load());
    QSqlQuery q(db.database());
    ASSERT_TRUE(q.exec(QStringLiteral(
        "SELECT SUBJECT_NAME, CONTAINER_TYPE, RECORD_SLOT_ID, RECORD_ERROR FROM qrtdb ORDER BY ID")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("Почта"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("mail"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("S-1"));
    EXPECT_EQ(q.value(3).toInt(), 4);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("records"));
    ASSERT_TRUE(q.next()); // the writer's own record
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("W-0"));
    EXPECT_FALSE(q.next());
}

TEST(SharedTable, TwoWritingProcessesLoseNothing) {
    QTemporaryDir dir;
    {
        TDataModule1 db;
        db.Configure(dir.path(), false);
        ASSERT_TRUE(db.Connect());
        ASSERT_TRUE(db.Load());
    }
    constexpr int kEach = 50;
    QProcess a, b;
    a.start(QStringLiteral(QV_STORE_WRITER),
            {dir.path(), QStringLiteral("append"), QStringLiteral("A"), QString::number(kEach)});
    b.start(QStringLiteral(QV_STORE_WRITER),
            {dir.path(), QStringLiteral("append"), QStringLiteral("B"), QString::number(kEach)});
    ASSERT_TRUE(a.waitForFinished(120000));
    ASSERT_TRUE(b.waitForFinished(120000));
    EXPECT_EQ(a.exitCode(), 0) << a.readAllStandardError().constData();
    EXPECT_EQ(b.exitCode(), 0) << b.readAllStandardError().constData();
    const QMap<qint64, Row> rows = readTable(dir.path());
    QSet<QString> names;
    for (const Row& r : rows) {
        EXPECT_EQ(r.subjectName, r.xmlSurName);
        names.insert(r.subjectName);
    }
    EXPECT_EQ(rows.size(), 2 * kEach);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(names.contains(QStringLiteral("A-%1").arg(i)));
        EXPECT_TRUE(names.contains(QStringLiteral("B-%1").arg(i)));
    }
}

// A writer killed at a random moment, writing one record per transaction ("churn") or several per
// batch ("batch"): every row holds a whole write (plain fields and XML together), every write the
// writer saw committed is there, and a row update dropped inside a batch is never there.
class KilledWriter : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledWriter, LeavesEveryRecordBeforeOrAfter) {
    QTemporaryDir dir;
    QMap<qint64, int> reported; // the last committed version of each record a writer reported
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        QProcess w;
        w.start(QStringLiteral(QV_STORE_WRITER),
                {dir.path(), QString::fromLatin1(GetParam()), QStringLiteral("W%1").arg(round)});
        ASSERT_TRUE(w.waitForStarted());
        // Let it write for a while, then kill it at some moment of its work.
        while (w.bytesAvailable() == 0)
            ASSERT_TRUE(w.waitForReadyRead(20000));
        QThread::msleep(50 + QRandomGenerator::global()->bounded(250));
        w.kill();
        ASSERT_TRUE(w.waitForFinished(20000));
        for (const auto& [id, version] : committedWrites(w.readAllStandardOutput()))
            reported[id] = version;

        const QMap<qint64, Row> rows = readTable(dir.path());
        for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
            const Row& r = it.value();
            // The plain fields and the XML were written together or not at all.
            EXPECT_EQ(r.subjectName, r.xmlSurName) << it.key();
            EXPECT_EQ(r.slot, r.xmlSlot) << it.key();
            EXPECT_FALSE(r.subjectName.endsWith(QStringLiteral("-R"))) << it.key();
            if (r.hasXml) {
                EXPECT_EQ(r.state, QStringLiteral("out")) << it.key();
            }
        }
        for (auto it = reported.cbegin(); it != reported.cend(); ++it) {
            ASSERT_TRUE(rows.contains(it.key())) << it.key();
            const int stored = rows[it.key()].subjectName.section(u'-', 2, 2).toInt();
            EXPECT_GE(stored, it.value()) << it.key();
        }
    }
    EXPECT_FALSE(reported.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(SharedTable, KilledWriter, ::testing::Values("churn", "batch"));

} // namespace
