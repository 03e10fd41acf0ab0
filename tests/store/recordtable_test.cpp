/*
 * Tests TDataModule1, a record table held in an SQLite file named qrtdb.adt. The tests cover
 * creating and upgrading the table and its indexes, view filters and sort orders, positional
 * fetching, the cursor, derived name fields, field writes, and batches with row updates.
 * DataModuleTest opens a fresh module for each test with a CapturingSink that collects its
 * messages. Tests that rebuild the file first close and reset the module, then write it through
 * their own named QSqlDatabase connection and remove that connection before reopening through
 * open(). With quiet errors off, failureOf turns a raised failure into its text; with them on,
 * failures come back as false results.
 */
#include "store/recordtable.h"
#include "store_fixtures.h"

#include "schema/schemarepository.h"
#include "schema/schemasource.h"
#include "store/storestartup.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <tuple>

using namespace qv;
using namespace qv::test;

namespace {

// Builds a minimal NPRecord document. The multi-argument arg fills all five markers in one pass,
// so a "%1" inside infoAttrs stays literal and can be filled later. infoAttrs goes inside the
// RecordInfo start tag, so it must begin with a space.
QString npRecord(const QString& sur, const QString& name, const QString& pat, const QString& infoAttrs = {},
                 const QString& infoBody = {}) {
    return QStringLiteral(
               "<NPRecord schema=\"IQRT_QV\" version=\"2.1\"><VisualPart><NPRegInfo><NPNamesInfo>"
               "<SurName>%1</SurName><Name>%2</Name><Patronimic>%3</Patronimic></NPNamesInfo></NPRegInfo>"
               "</VisualPart><RecordInfo%4>%5</RecordInfo></NPRecord>")
        .arg(sur, name, pat, infoAttrs, infoBody);
}

// Holds the temporary folder, the message sink and the module. The sink is declared before the
// module, so it outlives it.
class DataModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        open();
    }
    void open() {
        // The module keeps a pointer to sink, so every message from creating, upgrading or failing
        // lands in sink.texts.
        db = std::make_unique<TDataModule1>(&sink);
        // This passes the folder with a trailing backslash, while other tests pass the bare path;
        // both reach qrtdb.adt inside dir.
        db->Configure(dir.path() + QStringLiteral("\\"), false);
        db->setQuietErrors(false);
        ASSERT_TRUE(db->Connect());
        ASSERT_TRUE(db->Load());
        // Quiet errors are turned off again after Load, because moving the cursor makes the module
        // quiet (see MovingTheCursorMakesTheModuleQuiet).
        db->setQuietErrors(false);
    }
    // Appends a row and stores a record XML into it; returns the ID.
    qint64 add(RecordState state, ContainerType container, const QString& xml,
               RecordTemplate tmpl = RecordTemplate::Natural) {
        EXPECT_TRUE(db->AppendRecord(state, tmpl, true, container, QStringLiteral("2.1"),
                                     QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord")));
        // AppendRecord leaves the new row current, and SaveXml writes into the current row.
        const qint64 id = db->currentId();
        // An empty xml leaves the row as appended. FetchStepsThroughACategoryNewestFirst uses this
        // to get a row with no name.
        if (!xml.isEmpty()) {
            auto doc = parse(xml);
            EXPECT_TRUE(db->SaveXml(*doc));
        }
        return id;
    }
    // Writes the state's text into the RecordState attribute, because SaveXml without one stores
    // the row as draft. date goes to LastEditTime and slot to SlotId; both default to empty
    // elements.
    qint64 addNamed(RecordState state, ContainerType container, const QString& sur, const QString& date = {},
                    const QString& slot = {}) {
        return add(
            state, container,
            npRecord(sur, QString(), QString(),
                     QStringLiteral(" RecordState=\"%1\"").arg(vocabulary::text(state)),
                     QStringLiteral("<LastEditTime>%1</LastEditTime><SlotId>%2</SlotId>").arg(date, slot)));
    }
    // Walks a category from position 0 and passes each fetched ID as the previous one, so every
    // step continues from the last row. It stops at the first failed fetch and returns the IDs in
    // listing order.
    QList<qint64> listCategory(ContainerType c, RecordState s) {
        QList<qint64> ids;
        qint64 prev = 0;
        FetchedRecord r;
        for (int pos = 0; db->FetchInView(pos, prev, c, s, r); ++pos) {
            ids << r.id;
            prev = r.id;
        }
        return ids;
    }
    // Gives the module's own connection, so raw queries run in the same session as the module and
    // its open transactions.
    QSqlDatabase raw() { return db->database(); }

    QTemporaryDir dir;
    CapturingSink sink;
    std::unique_ptr<TDataModule1> db;
};

TEST_F(DataModuleTest, CreatesTableWithDesignedFieldsAndIndexes) {
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("qrtdb.adt"))));
    QSqlQuery q(raw());
    // In table_info, column 1 is the field name and column 2 is its declared type; they are
    // compared in table order against the designed list.
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA table_info(qrtdb)")));
    QStringList fields;
    while (q.next())
        fields << q.value(1).toString() + u' ' + q.value(2).toString();
    QStringList want;
    for (const TableFieldDef& f : TDataModule1::designedFields())
        want << f.name + u' ' + f.typeText();
    EXPECT_EQ(fields, want);
    EXPECT_EQ(fields.size(), 24);
    // sql IS NOT NULL leaves out the indexes SQLite makes on its own for keys, so only the named
    // indexes are counted, in creation order.
    ASSERT_TRUE(q.exec(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY rowid")));
    QStringList indexes;
    while (q.next())
        indexes << q.value(0).toString();
    EXPECT_EQ(indexes.mid(0, 6),
              (QStringList{QStringLiteral("AdsTable1Index1"), QStringLiteral("AdsTable1Index2"),
                           QStringLiteral("AdsTable1Index3"), QStringLiteral("AdsTable1Index4"),
                           QStringLiteral("AdsTable1Index5"), QStringLiteral("AdsTable1Index6")}));
    // A freshly created table raises no upgrade or index messages.
    EXPECT_TRUE(sink.texts.isEmpty());
    // A second load of a current table changes nothing and says nothing.
    db->Close();
    open();
    EXPECT_TRUE(sink.texts.isEmpty());
}

TEST_F(DataModuleTest, UpgradesOlderTableKeepingRowsAndIdentities) {
    db->Close();
    db.reset();
    // Removes the file the fixture made, so the hand-built older table is the only one there.
    QFile::remove(dir.filePath(QStringLiteral("qrtdb.adt")));
    {
        // Uses a separately named connection so the module's connection is not touched. It is
        // closed and removed before open() runs.
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        c.setDatabaseName(dir.filePath(QStringLiteral("qrtdb.adt")));
        ASSERT_TRUE(c.open());
        QSqlQuery q(c);
        // An older design: a narrower SUBJECT_NAME and without the last four fields.
        ASSERT_TRUE(q.exec(QStringLiteral(
            "CREATE TABLE qrtdb (ID INTEGER PRIMARY KEY AUTOINCREMENT, OPERATOR_GUID CHAR(38), SUBJECT_NAME "
            "CHAR(10), "
            "SUBJECT_FULLNAME CHAR(100), SUBJECT_TYPE CHAR(18), RECORD_STATE CHAR(6), RECORD_SERVER_NUMBER "
            "CHAR(38), "
            "RECORD_INTERNAL_NUMBER CHAR(80), PAYCONTRACT_DATE CHAR(19), SCHEMA_ROOT CHAR(30), "
            "SCHEMA_VERSION CHAR(20), "
            "SCHEMA_NAME CHAR(30), XML_DATA BLOB, XML_HASH CHAR(30), TEXT_DOCUMENT BLOB, DOCUMENT_SENT "
            "BOOLEAN, "
            "DOCUMENT_RECEIVED BOOLEAN, QRT_TICKET_RECEIVED BOOLEAN, QRT_TICKET BLOB, DB_MARKER CHAR(60))")));
        // The blob literal holds the bytes "<a>", which are checked unchanged after the upgrade.
        ASSERT_TRUE(
            q.exec(QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, RECORD_STATE, XML_DATA, DOCUMENT_SENT) "
                                  "VALUES ('Петров', 'ready', X'3C613E', 1)")));
        ASSERT_TRUE(q.exec(
            QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, RECORD_STATE) VALUES ('Сидоров', 'draft')")));
        // The third row is inserted and then deleted, so AUTOINCREMENT's sequence stands at 3.
        // After the upgrade the next append must get ID 4, which proves the sequence was carried
        // over.
        ASSERT_TRUE(q.exec(
            QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, RECORD_STATE) VALUES ('Last', 'draft')")));
        ASSERT_TRUE(q.exec(QStringLiteral("DELETE FROM qrtdb WHERE SUBJECT_NAME = 'Last'")));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE INDEX OldIndex ON qrtdb (SUBJECT_NAME)")));
        c.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));
    open();
    // Both messages, in this order: first the structure upgrade, then the index rebuild.
    EXPECT_EQ(sink.texts, (QStringList{QStringLiteral("Структура локальной базы данных обновлена"),
                                       QStringLiteral("Индексы локальной базы обновлены")}));
    QSqlQuery q(raw());
    ASSERT_TRUE(q.exec(
        QStringLiteral("SELECT ID, SUBJECT_NAME, RECORD_STATE, XML_DATA, DOCUMENT_SENT, CONTAINER_TYPE, "
                       "RECORD_SLOT_ID, RECORD_ERROR FROM qrtdb ORDER BY ID")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), 1);
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("Петров"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("ready"));
    EXPECT_EQ(q.value(3).toByteArray(), QByteArray("<a>"));
    EXPECT_TRUE(q.value(4).toBool());
    // The four added fields take their defaults in copied rows: container "records", an empty slot
    // and error 0.
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("records"));
    EXPECT_EQ(q.value(6).toString(), QString());
    EXPECT_EQ(q.value(7).toInt(), 0);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("Сидоров"));
    EXPECT_FALSE(q.next());
    // Ends the read statement before the module writes through the same connection.
    q.finish();
    // The deleted third row's identity is not given again.
    ASSERT_TRUE(db->AppendRecord(RecordState::Draft, RecordTemplate::Natural, true, ContainerType::Records,
                                 {}, {}, {}));
    EXPECT_EQ(db->currentId(), 4);
    // The old index is gone, the designed ones are there.
    ASSERT_TRUE(
        q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='OldIndex'")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

TEST_F(DataModuleTest, FailedUpgradeLeavesTheOldTableIntact) {
    db->Close();
    db.reset();
    QFile::remove(dir.filePath(QStringLiteral("qrtdb.adt")));
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old2"));
        c.setDatabaseName(dir.filePath(QStringLiteral("qrtdb.adt")));
        ASSERT_TRUE(c.open());
        QSqlQuery q(c);
        ASSERT_TRUE(q.exec(QStringLiteral(
            "CREATE TABLE qrtdb (ID INTEGER PRIMARY KEY AUTOINCREMENT, OPERATOR_GUID CHAR(38))")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO qrtdb (OPERATOR_GUID) VALUES ('keep-me')")));
        // Something in the way of the upgrade's work table makes the upgrade fail.
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE VIEW qrtdb_upgrade AS SELECT 1")));
        c.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old2"));
    db = std::make_unique<TDataModule1>(&sink);
    db->Configure(dir.path(), false);
    db->setQuietErrors(false);
    ASSERT_TRUE(db->Connect());
    // With quiet errors off the failed upgrade is raised with this text, and the module stays
    // closed.
    EXPECT_EQ(failureOf([&] { db->Load(); }),
              QStringLiteral("Не удалось обновить структуру локальной базы данных"));
    EXPECT_FALSE(db->isOpen());
    // With quiet errors on, a second Load reports the same failure as false.
    db->setQuietErrors(true);
    EXPECT_FALSE(db->Load());
    // Resets the module before the check connection opens, so the file is read by that connection
    // alone.
    db.reset();
    QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    c.setDatabaseName(dir.filePath(QStringLiteral("qrtdb.adt")));
    ASSERT_TRUE(c.open());
    {
        QSqlQuery q(c);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT OPERATOR_GUID FROM qrtdb")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("keep-me"));
        // Still one column: the failed upgrade added no fields and left the row as it was.
        EXPECT_EQ(q.record().count(), 1);
    }
    c.close();
    // The handle is emptied before removeDatabase, because Qt warns and keeps the connection while
    // a QSqlDatabase still refers to it.
    c = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

// The upgrade copies each field by its name: a field the design added in the middle, or a table of a
// newer design (a field this design lacks, fields in another order), keeps every value of the fields
// both know.
TEST_F(DataModuleTest, UpgradeCopiesFieldsByName) {
    struct Case {
        const char* what;
        std::function<void(QStringList&)> change; // of the designed column list, in table order
    };
    // Each change works on the designed column list. The comments give which field sits at each
    // index; with ID at 0, index 6 is RECORD_SERVER_NUMBER.
    const QList<Case> cases = {
        {"a field added in the middle of the design",
         [](QStringList& cols) { cols.removeAt(6); }}, // RECORD_SERVER_NUMBER
        {"a newer table with a field in the middle",
         [](QStringList& cols) { cols.insert(3, QStringLiteral("SUBJECT_NOTE CHAR(40)")); }},
        {"a newer table with its fields in another order",
         [](QStringList& cols) { cols.move(21, 2); }}, // CONTAINER_TYPE moved forward
        {"a newer table without a field of this design",
         [](QStringList& cols) { cols.removeAt(22); }}, // RECORD_DESCRIPTION
    };
    // Values as SQL literals. Only those whose field survives a case's change are inserted and
    // checked afterwards.
    const QList<std::pair<QString, QString>> values = {
        {QStringLiteral("SUBJECT_NAME"), QStringLiteral("'Петров'")},
        {QStringLiteral("RECORD_SERVER_NUMBER"), QStringLiteral("'SN-7'")},
        {QStringLiteral("RECORD_INTERNAL_NUMBER"), QStringLiteral("'R-7'")},
        {QStringLiteral("XML_DATA"), QStringLiteral("X'3C613E'")},
        {QStringLiteral("DOCUMENT_SENT"), QStringLiteral("1")},
        {QStringLiteral("CONTAINER_TYPE"), QStringLiteral("'mail'")},
        {QStringLiteral("RECORD_ERROR"), QStringLiteral("4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->Close();
        db.reset();
        QFile::remove(dir.filePath(QStringLiteral("qrtdb.adt")));
        QStringList cols;
        // The AutoInc field is spelled out as INTEGER PRIMARY KEY AUTOINCREMENT, so the hand-built
        // table has the same kind of key as the designed one.
        for (const TableFieldDef& f : TDataModule1::designedFields())
            cols << f.name + u' ' +
                        (f.kind == TableFieldKind::AutoInc
                             ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                             : f.typeText());
        c.change(cols);
        QStringList names, inserted;
        for (const auto& [name, value] : values)
            if (std::any_of(cols.begin(), cols.end(),
                            [&](const QString& col) { return col.startsWith(name + u' '); })) {
                names << name;
                inserted << value;
            }
        {
            QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("byname"));
            raw.setDatabaseName(dir.filePath(QStringLiteral("qrtdb.adt")));
            ASSERT_TRUE(raw.open());
            QSqlQuery q(raw);
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE qrtdb (%1)").arg(cols.join(u", "))));
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO qrtdb (%1) VALUES (%2)")
                                   .arg(names.join(u", "), inserted.join(u", "))))
                << q.lastError().text().toStdString();
            raw.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("byname"));
        // Cleared so the check below sees only this load's messages.
        sink.texts.clear();
        open();
        EXPECT_TRUE(sink.texts.contains(QStringLiteral("Структура локальной базы данных обновлена")));
        QSqlQuery q(raw());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT %1 FROM qrtdb").arg(names.join(u", "))));
        ASSERT_TRUE(q.next());
        // Compares each copied value with SQLite's own reading of the same literal, both as bytes,
        // so text, blob and integer values are checked the same way. For example, literal 4 and a
        // stored 4 both give "4".
        for (qsizetype i = 0; i < names.size(); ++i) {
            QSqlQuery v(raw());
            ASSERT_TRUE(v.exec(QStringLiteral("SELECT %1").arg(inserted[i])));
            ASSERT_TRUE(v.next());
            EXPECT_EQ(q.value(int(i)).toByteArray(), v.value(0).toByteArray()) << names[i].toStdString();
        }
    }
}

// After an upgrade, packing that fails (here: a statement of the table's own connection is still
// reading) is ignored like any failed packing: the table loads.
TEST_F(DataModuleTest, AFailedPackAfterAnUpgradeDoesNotFailTheLoad) {
    db->Close();
    db.reset();
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("shrink"));
        c.setDatabaseName(dir.filePath(QStringLiteral("qrtdb.adt")));
        ASSERT_TRUE(c.open());
        QSqlQuery q(c);
        // Two rows, then RECORD_ERROR is dropped, so the table is one field short of the design
        // and Load must upgrade it.
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME) VALUES ('A'), ('B')")));
        ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE qrtdb DROP COLUMN RECORD_ERROR")));
        c.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("shrink"));
    // On its first message, the upgrade notice, this sink opens a read on the module's own
    // connection and leaves it mid-step, so the packing that follows finds a statement still
    // reading.
    struct HoldingSink : IMessageSink {
        TDataModule1* table = nullptr;
        std::unique_ptr<QSqlQuery> reader;
        QStringList texts;
        void AddMessage(const QString& text, MessageKind) override {
            texts << text;
            // Only one reader, and only once the table pointer is set.
            if (reader || !table) return;
            reader = std::make_unique<QSqlQuery>(table->database());
            EXPECT_TRUE(reader->exec(QStringLiteral("SELECT ID FROM qrtdb")));
            EXPECT_TRUE(reader->next());
        }
    } holding;
    db = std::make_unique<TDataModule1>(&holding);
    holding.table = db.get();
    // The second argument true is the setting under which packing runs, as in
    // PackOnExitWithAnotherCopyHoldingTheTable.
    db->Configure(dir.path(), true);
    db->setQuietErrors(false);
    ASSERT_TRUE(db->Connect());
    // failureOf returns "<no failure>" when nothing was raised, so the failed packing did not fail
    // the load.
    EXPECT_EQ(failureOf([&] { db->Load(); }), QStringLiteral("<no failure>"));
    EXPECT_TRUE(holding.texts.contains(QStringLiteral("Структура локальной базы данных обновлена")));
    ASSERT_NE(holding.reader, nullptr);
    // The reader is released before the module's connection is queried again.
    holding.reader.reset();
    EXPECT_TRUE(db->isOpen());
    QSqlQuery q(raw());
    // Both rows were kept, and the re-added RECORD_ERROR reads 0 in each, so the sum is 0.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*), sum(RECORD_ERROR) FROM qrtdb")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
    EXPECT_EQ(q.value(1).toInt(), 0);
    // Turns packing off again before the fixture destroys the module.
    db->Configure(dir.path(), false);
}

// A load that fails after the table was opened (here: something in the way of a missing index) leaves
// the module closed.
TEST_F(DataModuleTest, ALoadThatFailsLeavesTheTableClosed) {
    {
        QSqlQuery q(raw());
        // A view now holds an index's name, so recreating that index during Load fails after the
        // table itself has opened.
        ASSERT_TRUE(q.exec(QStringLiteral("DROP INDEX AdsTable1Index6")));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE VIEW AdsTable1Index6 AS SELECT 1")));
    }
    db->Close();
    // The old module is already closed, so replacing it only destroys it.
    db = std::make_unique<TDataModule1>(&sink);
    db->Configure(dir.path(), false);
    db->setQuietErrors(false);
    ASSERT_TRUE(db->Connect());
    EXPECT_NE(failureOf([&] { db->Load(); }), QStringLiteral("<no failure>"));
    EXPECT_FALSE(db->isOpen());
    // Writes on the closed module are refused with the not-open text, not carried out on a
    // half-loaded table.
    EXPECT_EQ(failureOf([&] {
                  db->AppendRecord(RecordState::Draft, RecordTemplate::Natural, true, ContainerType::Records,
                                   {}, {}, {});
              }),
              QStringLiteral("Локальная таблица записей не открыта"));
    db->setQuietErrors(true);
    EXPECT_FALSE(db->Load());
    EXPECT_FALSE(db->isOpen());
}

TEST_F(DataModuleTest, RecreatesMissingOrChangedIndexes) {
    struct Case {
        const char* change;
        const char* probe; // an index that must exist afterwards, with its first key field
        const char* firstField;
    };
    // The third case keeps the index name but changes its key. Load must detect the wrong first
    // field and rebuild it with SUBJECT_TYPE.
    const Case cases[] = {
        {"DROP INDEX AdsTable1Index6", "AdsTable1Index6", "RECORD_STATE"},
        {"DROP INDEX AdsTable1Index3", "AdsTable1Index3", "RECORD_INTERNAL_NUMBER"},
        {"DROP INDEX AdsTable1Index4; CREATE INDEX AdsTable1Index4 ON qrtdb (SUBJECT_NAME)",
         "AdsTable1Index4", "SUBJECT_TYPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // Each statement runs on its own, because the SQLite driver's exec runs only the first
        // statement of a string.
        for (const QString& stmt : QString::fromLatin1(c.change).split(u';')) {
            QSqlQuery q(raw());
            ASSERT_TRUE(q.exec(stmt.trimmed()));
        }
        db->Close();
        sink.texts.clear();
        open();
        // Exactly one index message per case, and no structure upgrade.
        EXPECT_EQ(sink.texts, QStringList{QStringLiteral("Индексы локальной базы обновлены")});
        QSqlQuery q(raw());
        // index_info lists the key fields in order; column 2 of the first row is the first key
        // field.
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA index_info(%1)").arg(QString::fromLatin1(c.probe))));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(2).toString(), QString::fromLatin1(c.firstField));
        q.finish();
        ASSERT_TRUE(q.exec(
            QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")));
        ASSERT_TRUE(q.next());
        // The count of named indexes equals the design's count, so no stray index is left beside
        // the rebuilt one.
        EXPECT_EQ(q.value(0).toInt(), TDataModule1::designedIndexes().size());
    }
}

TEST_F(DataModuleTest, ViewFiltersAreTheOperatorReadableTexts) {
    // The states are joined with "or" in one parenthesised clause, and the container is a second
    // clause. With no container, that clause is left out.
    db->SetView({RecordState::Draft, RecordState::Out}, ContainerType::Records, false);
    EXPECT_EQ(
        db->filterText(),
        QStringLiteral("(RECORD_STATE = 'draft' or RECORD_STATE = 'out') and (CONTAINER_TYPE = 'records')"));
    EXPECT_EQ(db->orderIndexName(), QStringLiteral("AdsTable1Index2"));
    db->SetView({RecordState::Sent}, ContainerType::Mail, false);
    EXPECT_EQ(db->filterText(), QStringLiteral("(RECORD_STATE = 'sent') and (CONTAINER_TYPE = 'mail')"));
    db->SetView({RecordState::Ready}, std::nullopt, false);
    EXPECT_EQ(db->filterText(), QStringLiteral("(RECORD_STATE = 'ready')"));
    // In sort mode 1 a ready records view orders by AdsTable1Index4, but with the third argument
    // true it goes back to AdsTable1Index2.
    db->SetSortMode(1);
    db->SetView({RecordState::Ready}, ContainerType::Records, false);
    EXPECT_EQ(db->orderIndexName(), QStringLiteral("AdsTable1Index4"));
    db->SetView({RecordState::Ready}, ContainerType::Records, true);
    EXPECT_EQ(db->orderIndexName(), QStringLiteral("AdsTable1Index2"));
    // With no view there is no filter, and the order falls back to AdsTable1Index1.
    db->ClearView();
    EXPECT_EQ(db->filterText(), QString());
    EXPECT_EQ(db->orderIndexName(), QStringLiteral("AdsTable1Index1"));
}

TEST_F(DataModuleTest, CountsByCategory) {
    for (int i = 0; i < 3; ++i)
        addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("A"));
    addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("B"));
    addNamed(RecordState::Draft, ContainerType::Mail, QStringLiteral("C"));
    addNamed(RecordState::Agent, ContainerType::Records, QStringLiteral("D"));
    // Counts from the rows above: 3 records drafts; adding out gives 4; with no container the mail
    // draft joins for 4; the agent row is counted on its own.
    EXPECT_EQ(db->CountInView({RecordState::Draft}, ContainerType::Records, false), 3);
    EXPECT_EQ(db->CountInView({RecordState::Draft, RecordState::Out}, ContainerType::Records, false), 4);
    EXPECT_EQ(db->CountInView({RecordState::Draft}, std::nullopt, false), 4);
    EXPECT_EQ(db->CountInView({RecordState::Ready}, ContainerType::Mail, false), 0);
    EXPECT_EQ(db->CountInView({RecordState::Agent}, ContainerType::Records, false), 1);
    db->Close();
    // A closed module counts 0 rather than failing.
    EXPECT_EQ(db->CountInView({RecordState::Draft}, ContainerType::Records, false), 0);
}

TEST_F(DataModuleTest, FetchStepsThroughACategoryNewestFirst) {
    QList<qint64> drafts;
    for (int i = 0; i < 25; ++i) {
        // Prepending makes drafts newest first, which is the listing's default order. The mail
        // rows between them must be skipped.
        drafts.prepend(addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("N%1").arg(i)));
        addNamed(RecordState::Draft, ContainerType::Mail, QStringLiteral("M%1").arg(i));
    }
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Draft), drafts);
    // A jump without a previous ID counts rows from the start of the listing.
    FetchedRecord r;
    // With previous ID 0 the position counts from the start: position 7 of 25 newest-first rows is
    // the row added with i = 17, so its name is N17.
    ASSERT_TRUE(db->FetchInView(7, 0, ContainerType::Records, RecordState::Draft, r));
    EXPECT_EQ(r.id, drafts[7]);
    EXPECT_EQ(r.name, QStringLiteral("N17"));
    EXPECT_EQ(r.hint, QStringLiteral("Запись К.И. физ. лица:\r\nN17"));
    // A fetch also makes the fetched row current.
    EXPECT_EQ(db->currentId(), drafts[7]);
    // A previous ID that is gone falls back to the position.
    ASSERT_TRUE(db->DeleteRecord(drafts[3]));
    ASSERT_TRUE(db->FetchInView(3, drafts[3], ContainerType::Records, RecordState::Draft, r));
    EXPECT_EQ(r.id, drafts[4]);
    EXPECT_FALSE(db->FetchInView(100, 0, ContainerType::Records, RecordState::Draft, r));
    // An empty name shows as a new record.
    add(RecordState::Draft, ContainerType::Records, {});
    ASSERT_TRUE(db->FetchInView(0, 0, ContainerType::Records, RecordState::Draft, r));
    EXPECT_EQ(r.name, QStringLiteral("(новая запись)"));
}

TEST_F(DataModuleTest, FarJumpsCountedFromTheNearerEndFindTheSameRows) {
    // Equal names and dates among the rows: the listing's tie-break must hold from both ends.
    for (int i = 0; i < 11; ++i)
        addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("Имя%1").arg(i % 4),
                 QStringLiteral("2019-01-0%1T00:00:00").arg(1 + i % 3));
    // A ready row in mail, which the records listing must leave out.
    addNamed(RecordState::Ready, ContainerType::Mail, QStringLiteral("Письмо"));
    // Each step changes the order of the ready records once more (0: as the table starts).
    for (int mode : {0, 1, 1, 2, 2}) {
        if (mode) db->SetSortMode(mode);
        const QList<qint64> listing = listCategory(ContainerType::Records, RecordState::Ready);
        const auto n = static_cast<int>(listing.size());
        ASSERT_EQ(n, 11);
        for (int pos = 0; pos < n; ++pos) {
            FetchedRecord r;
            // Passing the known count n lets the module reach far positions from the nearer end.
            // Every position from 0 to 10 must still give the same row as the forward walk.
            ASSERT_TRUE(db->FetchInView(pos, 0, ContainerType::Records, RecordState::Ready, r, n))
                << mode << " " << pos;
            EXPECT_EQ(r.id, listing[pos]) << "mode " << mode << ", position " << pos;
        }
        FetchedRecord r;
        // Position n is one past the last row, so the fetch fails.
        EXPECT_FALSE(db->FetchInView(n, 0, ContainerType::Records, RecordState::Ready, r, n));
    }
}

TEST_F(DataModuleTest, ReadyViewSortsByNameOrDateAndTogglesDirection) {
    const qint64 b = addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("Борисов"),
                              QStringLiteral("2019-01-03T00:00:00"));
    const qint64 a = addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("Андреев"),
                              QStringLiteral("2019-01-05T00:00:00"));
    const qint64 c = addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("Васильев"),
                              QStringLiteral("2019-01-01T00:00:00"));
    const qint64 d1 = addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("Яковлев"));
    const qint64 d2 = addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("Абрамов"));
    // Mode 0 lists newest first by ID: b, a and c were added in that order, so the listing is c,
    // a, b.
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Ready), (QList<qint64>{c, a, b}));
    // Mode 1 orders by name: Андреев, Борисов, Васильев gives a, b, c, with direction true. Drafts
    // in the same mode are ordered by name too.
    db->SetSortMode(1);
    EXPECT_TRUE(db->direction());
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Ready), (QList<qint64>{a, b, c}));
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Draft), (QList<qint64>{d2, d1}));
    // Choosing the mode already in use flips the direction, giving c, b, a.
    db->SetSortMode(1);
    EXPECT_FALSE(db->direction());
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Ready), (QList<qint64>{c, b, a}));
    // Mode 2 orders by date and keeps the current direction: c (01), b (03), a (05).
    // ToggleDirection reverses this.
    db->SetSortMode(2);
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Ready), (QList<qint64>{c, b, a}));
    db->ToggleDirection();
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Ready), (QList<qint64>{a, b, c}));
    // Going back to mode 0 resets the direction to false and restores ID order.
    db->SetSortMode(0);
    EXPECT_FALSE(db->direction());
    EXPECT_EQ(listCategory(ContainerType::Records, RecordState::Ready), (QList<qint64>{c, a, b}));
}

TEST_F(DataModuleTest, CursorMovesAlongTheView) {
    const qint64 a = addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("A"));
    addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("X"));
    const qint64 b = addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("B"));
    // The draft X lies between a and b but is outside the Out view, so MoveNext goes straight from
    // a to b.
    db->SetView({RecordState::Out}, ContainerType::Records, false);
    ASSERT_TRUE(db->MoveFirst());
    EXPECT_EQ(db->currentId(), a);
    ASSERT_TRUE(db->MoveNext());
    EXPECT_EQ(db->currentId(), b);
    // Moving past the last row still succeeds, but leaves eof set.
    ASSERT_TRUE(db->MoveNext());
    EXPECT_TRUE(db->eof());
    ASSERT_TRUE(db->MoveLast());
    EXPECT_EQ(db->currentId(), b);
    ASSERT_TRUE(db->MovePrior());
    EXPECT_EQ(db->currentId(), a);
    EXPECT_TRUE(db->LocateById(b));
    EXPECT_FALSE(db->LocateById(b + 100));
}

// A locate that finds nothing leaves no current row: the next write fails instead of landing on the
// row that was current before.
TEST_F(DataModuleTest, AFailedLocateLeavesNoCurrentRow) {
    const qint64 kept = addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("Keep"));
    const qint64 mail = addNamed(RecordState::Draft, ContainerType::Mail, QStringLiteral("Mail"));
    struct Case {
        const char* what;
        qint64 id;
        bool recordsView;
    };
    // Each case tries a locate that must fail: an unknown ID, a row hidden by the view, 0 and a
    // negative ID.
    const Case cases[] = {
        {"an identity no row has", mail + 100, false},
        {"a row outside the view", mail, true},
        {"no identity at all", 0, false},
        {"a negative identity", -5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with the kept row current and no view.
        db->ClearView();
        ASSERT_TRUE(db->LocateById(kept));
        if (c.recordsView) db->SetView({RecordState::Draft}, ContainerType::Records, false);
        // Quiet errors on, so the failed locate returns false instead of raising.
        db->setQuietErrors(true);
        EXPECT_FALSE(db->LocateById(c.id));
        EXPECT_FALSE(db->hasCurrent());
        EXPECT_EQ(db->subjectName(), QString());
        db->setQuietErrors(false);
        // With no current row, a write is raised as a failure and does not land on the kept row.
        EXPECT_EQ(failureOf([&] { db->SetState(RecordState::Fault); }),
                  QStringLiteral("Нет текущей записи в локальной таблице"));
        // The kept row's state and name are unchanged, proving the write above touched nothing.
        db->ClearView();
        ASSERT_TRUE(db->LocateById(kept));
        EXPECT_EQ(db->state(), RecordState::Draft);
        EXPECT_EQ(db->subjectName(), QStringLiteral("Keep"));
    }
}

TEST(DerivedFields, NamesByRoot) {
    struct Case {
        QString xml;
        QString name;
        QString fullName;
    };
    const QString create = QStringLiteral("<CreateTime>2019-05-07T14:03:00</CreateTime>");
    // Names follow the root. For persons: the surname plus the upper-cased initials of the name
    // and patronymic. With no names, "SIID: " plus SubjectInnerId. For organisations: Name, and a
    // full name of FullName plus the short name in brackets. For configurations: a fixed text plus
    // CreateTime as dd.MM.yyyy (hh:mm:ss), with no date part when CreateTime will not parse. For
    // messages: the topic. For an unknown root: empty.
    const Case cases[] = {
        {npRecord(QStringLiteral("Иванов"), QStringLiteral("иван"), QString()), QStringLiteral("Иванов И."),
         QStringLiteral("Иванов иван")},
        {npRecord(QStringLiteral("Иванов"), QStringLiteral("Иван"), QStringLiteral("петрович")),
         QStringLiteral("Иванов И. П."), QStringLiteral("Иванов Иван петрович")},
        {npRecord(QString(), QString(), QString(), QStringLiteral(" SubjectInnerId=\"77\"")),
         QStringLiteral("SIID: 77"), QStringLiteral("SIID: 77")},
        // Names found anywhere when the usual path is empty.
        {QStringLiteral("<NPCHRecordQuery><VisualPart><Other><SurName>Петров</SurName></Other></VisualPart>"
                        "<RecordInfo/></NPCHRecordQuery>"),
         QStringLiteral("Петров"), QStringLiteral("Петров")},
        {QStringLiteral(
             "<JPRecord><VisualPart><JPRegInfo><JPNamesInfo><FullName/><ShortName>Альфа</ShortName>"
             "<Name>ООО Альфа</Name></JPNamesInfo></JPRegInfo></VisualPart><RecordInfo/></JPRecord>"),
         QStringLiteral("ООО Альфа"), QStringLiteral(" (Альфа)")},
        {QStringLiteral(
             "<JPRecord><VisualPart><JPRegInfo><JPNamesInfo><FullName/><ShortName>Альфа</ShortName>"
             "</JPNamesInfo></JPRegInfo></VisualPart><RecordInfo SubjectInnerId=\"J1\"/></JPRecord>"),
         QStringLiteral("SIID: J1"), QStringLiteral(" (Альфа)")},
        {QStringLiteral("<JPCHRecordQuery><VisualPart><JPRegInfo><JPNamesInfo><FullName>ООО Бета</FullName>"
                        "</JPNamesInfo></JPRegInfo></VisualPart><RecordInfo/></JPCHRecordQuery>"),
         QStringLiteral("ООО Бета"), QStringLiteral("ООО Бета")},
        {QStringLiteral("<ClientCfgRecord><RecordInfo>") + create +
             QStringLiteral("</RecordInfo></ClientCfgRecord>"),
         QStringLiteral("Конфигурация Банка"),
         QStringLiteral("Конфигурация Источника Кредитной Истории от 07.05.2019 (14:03:00)")},
        {QStringLiteral(
             "<ClientCfgRecord><RecordInfo><CreateTime>вчера</CreateTime></RecordInfo></ClientCfgRecord>"),
         QStringLiteral("Конфигурация Банка"), QStringLiteral("Конфигурация Источника Кредитной Истории")},
        {QStringLiteral("<ClientCfgRecord><RecordInfo/></ClientCfgRecord>"),
         QStringLiteral("Конфигурация Банка"), QString()},
        {QStringLiteral("<QrtCfgRecord><RecordInfo>") + create +
             QStringLiteral("</RecordInfo></QrtCfgRecord>"),
         QStringLiteral("Конфигурация БКИ"), QStringLiteral("Конфигурация БКИ от 07.05.2019 (14:03:00)")},
        {QStringLiteral(
             "<InfoMessage><VisualPart><MessageTopic>Работы</MessageTopic></VisualPart><RecordInfo>") +
             create + QStringLiteral("</RecordInfo></InfoMessage>"),
         QStringLiteral("Работы"), QStringLiteral("Работы\r\n(от 07.05.2019 (14:03:00))")},
        {QStringLiteral("<InfoMessage><VisualPart><MessageTopic>Работы</MessageTopic></"
                        "VisualPart><RecordInfo/></InfoMessage>"),
         QStringLiteral("Работы"), QStringLiteral("Работы")},
        {QStringLiteral("<Foo><VisualPart/><RecordInfo/></Foo>"), QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml.toStdString());
        // deriveFields is static and needs no open table: it reads only the document.
        const DerivedRecordFields d = TDataModule1::deriveFields(*parse(c.xml));
        EXPECT_EQ(d.subjectName, c.name);
        EXPECT_EQ(d.subjectFullName, c.fullName);
    }
}

TEST_F(DataModuleTest, SaveXmlStoresTheDocumentAndItsPlainFields) {
    // 200 characters, longer than the stored name (80) and full name (100). The XML must still
    // hold all 200.
    const QString longName(200, u'Ж');
    const qint64 id =
        add(RecordState::Out, ContainerType::Records,
            npRecord(longName, QStringLiteral("Анна"), QString(),
                     QStringLiteral(" RecordInnerId=\"R-1\" RecordHashCode=\"H\" DatabaseMarker=\"M\""),
                     QStringLiteral("<OperatorGUID>{G}</OperatorGUID><ServerNumber>S-5</ServerNumber>"
                                    "<SlotId>SL</SlotId><LastEditTime>2020-01-02T03:04:05</LastEditTime>")));
    ASSERT_TRUE(db->LocateById(id));
    // No RecordState in the XML: the row goes to draft.
    EXPECT_EQ(db->stateIndex(), 0);
    // The stored fields are cut to their width; the reader for the full name is checked only by
    // its length.
    EXPECT_EQ(db->subjectName(), longName.left(80));
    EXPECT_EQ(db->subjectFullName().size(), 100);
    EXPECT_EQ(db->serverNumber(), QStringLiteral("S-5"));
    EXPECT_EQ(db->internalNumber(), QStringLiteral("R-1"));
    EXPECT_EQ(db->databaseMarker(), QStringLiteral("M"));
    EXPECT_EQ(db->slotId(), QStringLiteral("SL"));
    EXPECT_EQ(db->lastChange(), QStringLiteral("2020-01-02T03:04:05"));
    EXPECT_EQ(db->schemaName(), QStringLiteral("IQRT_QV"));
    EXPECT_EQ(db->schemaVersion(), QStringLiteral("2.1"));
    EXPECT_EQ(db->schemaRoot(), QStringLiteral("NPRecord"));
    const QByteArray xml = db->xmlData();
    // Stored XML starts with a declaration naming Windows-1251, followed by CRLF.
    EXPECT_TRUE(xml.startsWith("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<NPRecord"));
    // The XML keeps the full value in Windows-1251.
    EXPECT_TRUE(xml.contains(QByteArray(200, '\xC6')));
    // Reading the stored bytes back gives the full surname, so only the table fields were
    // shortened.
    auto back = TXMLNode::FromBytes(xml);
    EXPECT_EQ(back->GetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName"), longName);
}

TEST_F(DataModuleTest, OutsideTextNeverChangesTheStatement) {
    const QString hostile = QStringLiteral("x'); DROP TABLE qrtdb; --");
    const qint64 id =
        add(RecordState::Draft, ContainerType::Records,
            npRecord(hostile, QString(), QString(), QStringLiteral(" RecordState=\"draft' OR '1'='1\"")));
    ASSERT_TRUE(db->LocateById(id));
    // The name comes back exactly as written, so it did not end up in any statement's text.
    EXPECT_EQ(db->subjectName(), hostile);
    // The odd state text is stored as it is, so it is not 'draft' and the count is 0.
    EXPECT_EQ(db->CountInView({RecordState::Draft}, ContainerType::Records, false), 0);
    EXPECT_EQ(db->stateIndex(), 0);   // an unknown state text reads as draft
    // CountInView leaves its draft records filter as the view, so the row is hidden until
    // ClearView.
    EXPECT_FALSE(db->LocateById(id)); // not in the draft view
    db->ClearView();
    EXPECT_TRUE(db->LocateById(id));
}

TEST_F(DataModuleTest, RowFieldsAndFlags) {
    // An InfoMessage row in mail: the mail container reads as index 1.
    add(RecordState::Draft, ContainerType::Mail, {}, RecordTemplate::InfoMessage);
    EXPECT_EQ(db->templateIndex(), static_cast<int>(RecordTemplate::InfoMessage));
    EXPECT_EQ(db->containerIndex(), 1);
    EXPECT_FALSE(db->hasTextDocument());
    // A one-byte text document does not count as present.
    ASSERT_TRUE(db->SetTextDocument(QByteArray("A", 1)));
    EXPECT_FALSE(db->hasTextDocument()); // one byte is no document
    // The document is read up to its first zero byte, so "doc\0tail" gives "doc".
    ASSERT_TRUE(db->SetTextDocument(QByteArray("doc\0tail", 8)));
    EXPECT_TRUE(db->hasTextDocument());
    EXPECT_EQ(db->textDocument(), QByteArray("doc"));
    ASSERT_TRUE(db->SetTicket(QByteArray("\xC1\xCA\xC8")));
    EXPECT_TRUE(db->hasTicket());
    EXPECT_EQ(db->ticket(), QByteArray("\xC1\xCA\xC8"));
    EXPECT_FALSE(db->documentSent());
    ASSERT_TRUE(db->SetSent(true));
    ASSERT_TRUE(db->SetReceived(true));
    ASSERT_TRUE(db->SetTicketReceived(true));
    EXPECT_TRUE(db->documentSent());
    EXPECT_TRUE(db->documentReceived());
    EXPECT_TRUE(db->ticketReceived());
    EXPECT_EQ(db->errorCodeText(), QString());
    // Error 3 reads as its number. -1 reads as empty, the same as no error.
    ASSERT_TRUE(db->SetError(RecordError{3}));
    EXPECT_EQ(db->errorCodeText(), QStringLiteral("3"));
    ASSERT_TRUE(db->SetError(RecordError{-1}));
    EXPECT_EQ(db->errorCodeText(), QString());
    ASSERT_TRUE(db->SetState(5));
    EXPECT_EQ(db->stateIndex(), 5);
    // Reinit keeps the state (5) but clears the sent flag, and sets the new template (Juridical,
    // 1) and container (Records, 0).
    ASSERT_TRUE(db->ReinitRecord(RecordTemplate::Juridical, QStringLiteral("JPRecord"),
                                 ContainerType::Records, QStringLiteral("1.0"), QStringLiteral("X")));
    EXPECT_EQ(db->stateIndex(), 5);
    EXPECT_FALSE(db->documentSent());
    EXPECT_EQ(db->templateIndex(), 1);
    EXPECT_EQ(db->containerIndex(), 0);
    // Unknown texts read as the first entry of their list.
    QSqlQuery q(raw());
    // Every row is rewritten with texts not in either list. Both readers fall back to index 0.
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE qrtdb SET SUBJECT_TYPE = 'Martian', CONTAINER_TYPE = 'box'")));
    EXPECT_EQ(db->templateIndex(), 0);
    EXPECT_EQ(db->containerIndex(), 0);
}

TEST_F(DataModuleTest, EmptySchemaFieldsReadAsTheRepositoryDefaults) {
    struct Schemas : ISchemaSource {
        // A schema source that answers only the default name and the latest version for it; the
        // schema text is never needed here.
        QString DefaultSchemaName() const override { return QStringLiteral("IQRT_QV"); }
        QString LatestVersion(const QString& name) override {
            return name == u"IQRT_QV" ? QStringLiteral("2.1") : QString();
        }
        bool GetSchemaText(const QString&, const QString&, QByteArray&) override { return false; }
    } schemas;
    db->setSchemaSource(&schemas);
    // Empty version, name and root are stored. Their readers fill them in from the schema source.
    ASSERT_TRUE(db->AppendRecord(RecordState::Draft, RecordTemplate::Natural, true, ContainerType::Records,
                                 {}, {}, {}));
    EXPECT_EQ(db->schemaName(), QStringLiteral("IQRT_QV"));
    EXPECT_EQ(db->schemaVersion(), QStringLiteral("2.1"));
}

TEST_F(DataModuleTest, DeleteRecordReportsFailureByResult) {
    const qint64 a = addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("A"));
    const qint64 b = addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("B"));
    // With no argument the current row is deleted; that is b, the last row added.
    ASSERT_TRUE(db->DeleteRecord());
    EXPECT_FALSE(db->LocateById(b));
    db->setQuietErrors(false);
    // With quiet errors off, deleting a missing ID still returns false and raises nothing.
    EXPECT_FALSE(db->DeleteRecord(b));
    EXPECT_FALSE(db->DeleteRecord(12345));
    EXPECT_TRUE(db->DeleteRecord(a));
    EXPECT_EQ(db->CountInView({RecordState::Draft}, ContainerType::Records, false), 0);
}

TEST_F(DataModuleTest, ClearOldSlotsKeepsTheNewestRecordOfEachSlot) {
    QList<qint64> slotA;
    for (int i = 0; i < 3; ++i)
        slotA << addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("A%1").arg(i), {},
                          QStringLiteral("S-A"));
    const qint64 b1 =
        addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("B"), {}, QStringLiteral("S-B"));
    const qint64 noSlot1 = addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("N1"));
    const qint64 noSlot2 = addNamed(RecordState::Ready, ContainerType::Records, QStringLiteral("N2"));
    const qint64 draftA =
        addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("D"), {}, QStringLiteral("S-A"));
    const qint64 mailA1 =
        addNamed(RecordState::Ready, ContainerType::Mail, QStringLiteral("M1"), {}, QStringLiteral("S-A"));
    const qint64 mailA2 =
        addNamed(RecordState::Ready, ContainerType::Mail, QStringLiteral("M2"), {}, QStringLiteral("S-A"));
    // Only ready records take part. In slot S-A the three rows leave just slotA[2]. S-B has one
    // row, and rows without a slot are not grouped, so all of them stay. The draft and the mail
    // rows are outside this call.
    ASSERT_TRUE(db->ClearOldSlots(RecordState::Ready, ContainerType::Records));
    // Clears the view first, so LocateById can find a row of any state or container.
    auto exists = [&](qint64 id) {
        db->ClearView();
        return db->LocateById(id);
    };
    EXPECT_FALSE(exists(slotA[0]));
    EXPECT_FALSE(exists(slotA[1]));
    EXPECT_TRUE(exists(slotA[2]));
    EXPECT_TRUE(exists(b1));
    EXPECT_TRUE(exists(noSlot1));
    EXPECT_TRUE(exists(noSlot2));
    EXPECT_TRUE(exists(draftA));
    EXPECT_TRUE(exists(mailA1));
    // Over both containers the newest record of the slot wins across them.
    ASSERT_TRUE(db->ClearOldSlots(RecordState::Ready, std::nullopt));
    EXPECT_FALSE(exists(slotA[2]));
    EXPECT_FALSE(exists(mailA1));
    EXPECT_TRUE(exists(mailA2));
    EXPECT_TRUE(exists(draftA));
}

TEST_F(DataModuleTest, QuietErrorsDecideBetweenResultAndException) {
    db->Close();
    db->setQuietErrors(false);
    // With quiet errors off, a write on a closed module raises the not-open text; with them on, it
    // returns false.
    EXPECT_EQ(failureOf([&] { db->SetState(1); }), QStringLiteral("Локальная таблица записей не открыта"));
    db->setQuietErrors(true);
    EXPECT_FALSE(db->SetState(1));
    // Readers and moves on a closed module give empty or false results.
    EXPECT_EQ(db->subjectName(), QString());
    EXPECT_FALSE(db->MoveFirst());
    // A missing data folder fails the connection.
    TDataModule1 other;
    // The folder does not exist, so Connect fails: as false when quiet, and raised with the folder
    // text when not.
    other.Configure(dir.filePath(QStringLiteral("missing")), false);
    EXPECT_FALSE(other.Connect());
    other.setQuietErrors(false);
    EXPECT_TRUE(failureOf([&] { other.Connect(); }).startsWith(QStringLiteral("Не найдена папка данных")));
    // A file that is no SQLite table fails the load.
    QTemporaryDir bad;
    // 4096 bytes of 'x' are not an SQLite file. Either Connect or Load may notice, so the check
    // accepts a failure at either step.
    QFile f(bad.filePath(QStringLiteral("qrtdb.adt")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    TDataModule1 broken;
    broken.Configure(bad.path(), false);
    EXPECT_TRUE(broken.Connect() ? !broken.Load() : true);
}

TEST_F(DataModuleTest, MovingTheCursorMakesTheModuleQuiet) {
    db->setQuietErrors(false);
    // The appends and saves in addNamed move the cursor, and that turns quiet errors back on.
    addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("A"));
    EXPECT_TRUE(db->quietErrors());
}

TEST_F(DataModuleTest, PackOnExitWithAnotherCopyHoldingTheTable) {
    addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("A"));
    TDataModule1 second;
    // A second module on the same file, with packing on. It closes, and so packs, while this one
    // is still reading.
    second.Configure(dir.path(), true);
    ASSERT_TRUE(second.Connect());
    ASSERT_TRUE(second.Load());
    // The first copy keeps a read open while the second closes and packs.
    QSqlQuery reader(raw());
    // BEGIN plus an unfinished SELECT keeps a read transaction open on the first module's
    // connection.
    ASSERT_TRUE(reader.exec(QStringLiteral("BEGIN")));
    ASSERT_TRUE(reader.exec(QStringLiteral("SELECT ID FROM qrtdb")));
    ASSERT_TRUE(reader.next());
    // The second module's packing cannot proceed while the other reader is open, yet Close still
    // leaves it closed and raises nothing.
    second.Close();
    EXPECT_FALSE(second.isOpen());
    // The statement is finished before COMMIT, so the read transaction can end.
    reader.finish();
    ASSERT_TRUE(reader.exec(QStringLiteral("COMMIT")));
    // Without the reader packing succeeds and the data stays.
    db->Configure(dir.path(), true);
    db->Close();
    open();
    // The one draft added before is still there after packing.
    EXPECT_EQ(db->CountInView({RecordState::Draft}, ContainerType::Records, false), 1);
}

} // namespace

namespace {

TEST(StoreStartup, OpensBothTablesOrSaysWhichFailed) {
    QTemporaryDir dir;
    CapturingSink sink;
    {
        TDataModule1 table;
        ASSERT_TRUE(OpenRecordTable(table, {dir.path(), true, true}, sink));
        EXPECT_TRUE(table.isOpen());
        ASSERT_TRUE(table.AppendRecord(RecordState::Draft, RecordTemplate::Natural, true,
                                       ContainerType::Records, {}, {}, {}));
        CloseRecordTable(table);
        EXPECT_FALSE(table.isOpen());
        TSchemaRepository repo;
        ASSERT_TRUE(OpenSchemaRepository(repo, {dir.path(), QStringLiteral("IQRT_QV"), {}, {}, true}, sink));
        EXPECT_TRUE(repo.isOpen());
    }
    EXPECT_TRUE(sink.texts.isEmpty());
    TDataModule1 table;
    const QString missing = dir.filePath(QStringLiteral("missing"));
    EXPECT_FALSE(OpenRecordTable(table, {missing, false, true}, sink));
    EXPECT_FALSE(OpenRecordTable(table, {missing, false, false}, sink));
    QFile bad(dir.filePath(QStringLiteral("bad/qrtdb.adt")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("bad")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(QByteArray(8192, 'x'));
    bad.close();
    EXPECT_FALSE(OpenRecordTable(table, {dir.filePath(QStringLiteral("bad")), false, true}, sink));
    TSchemaRepository repo;
    EXPECT_FALSE(OpenSchemaRepository(repo, {missing, QStringLiteral("IQRT_QV"), {}, {}, true}, sink));
    ASSERT_EQ(sink.texts.size(), 4);
    EXPECT_EQ(sink.texts[0], QStringLiteral("Ошибка при инициализации модуля локальной базы данных"));
    EXPECT_EQ(sink.texts[1], QStringLiteral("Не найдена папка данных: ") + missing +
                                 QStringLiteral(" - Ошибка при инициализации модуля локальной базы данных"));
    EXPECT_EQ(sink.texts[2], QStringLiteral("Ошибка при загрузке таблицы"));
    EXPECT_EQ(sink.texts[3],
              QStringLiteral("Ошибка при инициализации базы данных модуля хранилища схем XML"));
}

} // namespace

namespace {

TEST_F(DataModuleTest, TextWindows1251CannotHoldLeavesTheRowUnchanged) {
    const qint64 id = addNamed(RecordState::Draft, ContainerType::Records, QStringLiteral("Прежний"));
    ASSERT_TRUE(db->LocateById(id));
    const QByteArray before = db->xmlData();
    auto doc = parse(npRecord(QStringLiteral("Новый 漢字"), QString(), QString()));
    db->setQuietErrors(true);
    EXPECT_FALSE(db->SaveXml(*doc));
    EXPECT_EQ(db->subjectName(), QStringLiteral("Прежний"));
    EXPECT_EQ(db->xmlData(), before);
    db->setQuietErrors(false);
    EXPECT_NE(failureOf([&] { db->SaveXml(*doc); }), QStringLiteral("<no failure>"));
}

} // namespace

namespace {

// A batch of row writes is one transaction: another copy of the program sees none of it (and cannot
// write) before the commit, a row update that is dropped inside it loses only its own writes, and a
// dropped batch loses everything it held.
TEST_F(DataModuleTest, BatchCommitsManyRowsAtOnceAndDropsOnlyAFailedRowUpdate) {
    const qint64 a = addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("Первый"));
    const qint64 b = addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("Второй"));
    const qint64 c = addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("Третий"));
    TDataModule1 other;
    other.Configure(dir.path(), false);
    other.setQuietErrors(false);
    // A short busy wait makes the second module's blocked write fail quickly instead of waiting on
    // the open batch.
    other.setBusyTimeoutMs(100);
    ASSERT_TRUE(other.Connect());
    ASSERT_TRUE(other.Load());
    // Reads a row through the second module, whose connection sees only committed data.
    auto seen = [&](qint64 id) {
        EXPECT_TRUE(other.LocateById(id));
        return std::make_tuple(other.subjectName(), other.stateIndex(), other.documentSent(),
                               other.errorCodeText());
    };
    // Index values of the two states, for comparing with stateIndex.
    const int out = static_cast<int>(RecordState::Out), sent = static_cast<int>(RecordState::Sent);

    ASSERT_TRUE(db->BeginBatch());
    EXPECT_TRUE(db->inBatch());
    ASSERT_TRUE(db->LocateById(a));
    // Row a's update inside the batch changes the sent flag and, through the XML, the state. Its
    // commit only hands these writes to the batch.
    ASSERT_TRUE(db->BeginRowUpdate());
    ASSERT_TRUE(db->SetSent(true));
    ASSERT_TRUE(db->SaveXml(
        *parse(npRecord(QStringLiteral("Первый"), {}, {}, QStringLiteral(" RecordState=\"sent\"")))));
    ASSERT_TRUE(db->CommitRowUpdate());
    ASSERT_TRUE(db->LocateById(b));
    ASSERT_TRUE(db->BeginRowUpdate());
    ASSERT_TRUE(db->SetSent(true));
    ASSERT_TRUE(db->SaveXml(*parse(npRecord(QStringLiteral("Сменённый"), {}, {}))));
    // Rolling back row b's update drops only b's writes; the batch and a's writes stay.
    db->RollbackRowUpdate();
    EXPECT_TRUE(db->inBatch());
    ASSERT_TRUE(db->LocateById(c));
    ASSERT_TRUE(db->SetError(RecordError{4})); // a single write joins the batch
    // The batch's own connection reads what it holds.
    EXPECT_EQ(db->errorCodeText(), QStringLiteral("4"));
    // b reads as before the dropped update: not sent, with its old name.
    ASSERT_TRUE(db->LocateById(b));
    EXPECT_FALSE(db->documentSent());
    EXPECT_EQ(db->subjectName(), QStringLiteral("Второй"));

    // Another copy reads the committed rows and cannot write meanwhile.
    EXPECT_EQ(seen(a), std::make_tuple(QStringLiteral("Первый"), out, false, QString()));
    EXPECT_EQ(seen(c), std::make_tuple(QStringLiteral("Третий"), out, false, QString()));
    ASSERT_TRUE(other.LocateById(b));
    // The open batch holds the write lock, so the second module's write fails once its busy wait
    // runs out.
    EXPECT_FALSE(other.SetError(RecordError{1}));

    // After the commit, the second module sees a's sent state and flag and c's error 4. b is
    // unchanged, and writes from the second module succeed again.
    ASSERT_TRUE(db->CommitBatch());
    EXPECT_FALSE(db->inBatch());
    EXPECT_EQ(seen(a), std::make_tuple(QStringLiteral("Первый"), sent, true, QString()));
    EXPECT_EQ(seen(b), std::make_tuple(QStringLiteral("Второй"), out, false, QString()));
    EXPECT_EQ(seen(c), std::make_tuple(QStringLiteral("Третий"), out, false, QStringLiteral("4")));
    ASSERT_TRUE(other.LocateById(b));
    EXPECT_TRUE(other.SetError(RecordError{1}));

    // A dropped batch leaves every row as it was, appended rows included.
    ASSERT_TRUE(db->BeginBatch());
    ASSERT_TRUE(db->LocateById(a));
    // Inside a new batch, a's flag is cleared and a row is appended. RollbackBatch must undo both.
    ASSERT_TRUE(db->SetSent(false));
    ASSERT_TRUE(db->AppendRecord(RecordState::Draft, RecordTemplate::Natural, false, ContainerType::Records,
                                 QStringLiteral("2.1"), QStringLiteral("IQRT_QV"),
                                 QStringLiteral("NPRecord")));
    const qint64 appended = db->currentId();
    db->RollbackBatch();
    EXPECT_FALSE(db->inBatch());
    // a is still sent, and the appended row's ID is not found by the second module.
    EXPECT_TRUE(std::get<2>(seen(a)));
    EXPECT_FALSE(other.LocateById(appended));
    EXPECT_TRUE(db->LocateById(a));
    EXPECT_TRUE(db->documentSent());
}

TEST_F(DataModuleTest, BatchesAndRowUpdatesDoNotNestWrongly) {
    const qint64 a = addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("Первый"));
    ASSERT_TRUE(db->LocateById(a)); // the cursor's move makes the module quiet: failures are results
    // A batch cannot start inside an open row update. Rolling the update back lets it start.
    ASSERT_TRUE(db->BeginRowUpdate());
    EXPECT_FALSE(db->BeginBatch());
    db->RollbackRowUpdate();
    ASSERT_TRUE(db->BeginBatch());
    // Neither batches nor row updates nest: a second Begin of either returns false while one is
    // open.
    EXPECT_FALSE(db->BeginBatch());
    ASSERT_TRUE(db->BeginRowUpdate());
    EXPECT_FALSE(db->BeginRowUpdate());
    // The batch cannot end in the middle of a row update; the row update goes on.
    EXPECT_FALSE(db->CommitBatch());
    EXPECT_TRUE(db->inRowUpdate());
    ASSERT_TRUE(db->SetSent(true));
    ASSERT_TRUE(db->CommitRowUpdate());
    ASSERT_TRUE(db->CommitBatch());
    EXPECT_TRUE(db->CommitBatch()); // nothing open: nothing to do
    // Closing drops an open batch; the reopened table has only what was committed.
    ASSERT_TRUE(db->BeginBatch());
    ASSERT_TRUE(db->LocateById(a));
    ASSERT_TRUE(db->SetError(RecordError{4}));
    // Closing with a batch open drops it, so the error 4 written in it is lost after reopening.
    db->Close();
    EXPECT_FALSE(db->inBatch());
    open();
    ASSERT_TRUE(db->LocateById(a));
    EXPECT_TRUE(db->documentSent());
    EXPECT_EQ(db->errorCodeText(), QString());
}

} // namespace

namespace {

// A field named in an UPDATE rewrites its index entries even when its value stays: a write names only
// the fields whose value changes, and a write that changes nothing names none.
TEST_F(DataModuleTest, WritesNameOnlyTheFieldsThatChange) {
    const qint64 id = addNamed(RecordState::Out, ContainerType::Records, QStringLiteral("Прежний"),
                               QStringLiteral("2024-01-02"));
    QSqlQuery q(raw());
    // Each temporary trigger fires when an UPDATE names its field, whether or not the value
    // changes, and logs the field's name into the temp table.
    ASSERT_TRUE(q.exec(QStringLiteral("CREATE TEMP TABLE written (FIELD TEXT)")));
    for (const char* field :
         {"SUBJECT_FULLNAME", "PAYCONTRACT_DATE", "RECORD_STATE", "XML_DATA", "DOCUMENT_SENT"})
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TEMP TRIGGER written_%1 AFTER UPDATE OF %1 ON qrtdb "
                                          "BEGIN INSERT INTO written VALUES ('%1'); END")
                               .arg(QLatin1String(field))));
    // Returns the fields logged since the last call, in firing order, and empties the log.
    auto written = [&] {
        QStringList fields;
        QSqlQuery r(raw());
        EXPECT_TRUE(r.exec(QStringLiteral("SELECT FIELD FROM written ORDER BY rowid")));
        while (r.next())
            fields << r.value(0).toString();
        EXPECT_TRUE(r.exec(QStringLiteral("DELETE FROM written")));
        return fields;
    };
    ASSERT_TRUE(db->LocateById(id));
    // The "%1" in the state attribute survives npRecord and is filled by record.arg below, once
    // per save.
    const QString record = npRecord(QStringLiteral("Прежний"), {}, {}, QStringLiteral(" RecordState=\"%1\""),
                                    QStringLiteral("<LastEditTime>2024-01-02</LastEditTime>"));
    ASSERT_TRUE(db->SaveXml(*parse(record.arg(QStringLiteral("out")))));
    EXPECT_EQ(written(), QStringList{QStringLiteral("XML_DATA")}); // its XML had an empty slot element
    // Saving the same document again changes no field, so the UPDATE names none.
    ASSERT_TRUE(db->SaveXml(*parse(record.arg(QStringLiteral("out")))));
    EXPECT_EQ(written(), QStringList());
    // A new state changes RECORD_STATE and the XML. The name and the date are unchanged, so they
    // are not named.
    ASSERT_TRUE(db->SaveXml(*parse(record.arg(QStringLiteral("sent")))));
    EXPECT_EQ(written(), (QStringList{QStringLiteral("RECORD_STATE"), QStringLiteral("XML_DATA")}));
    EXPECT_EQ(db->stateIndex(), static_cast<int>(RecordState::Sent));
    // The stored bytes are the same as StoredDocumentBytes gives for this document.
    EXPECT_EQ(db->xmlData(), StoredDocumentBytes(*parse(record.arg(QStringLiteral("sent")))));
    ASSERT_TRUE(db->SetSent(false)); // already false
    EXPECT_EQ(written(), QStringList());
    // Only DOCUMENT_SENT is named when the flag changes.
    ASSERT_TRUE(db->SetSent(true));
    EXPECT_EQ(written(), QStringList{QStringLiteral("DOCUMENT_SENT")});
    EXPECT_TRUE(db->documentSent());
    // A field that held NULL is written even with an empty value.
    ASSERT_TRUE(db->SetTicket(QByteArray()));
    // The second value replaces the first, which shows the empty write before it was stored.
    ASSERT_TRUE(db->SetTicket(QByteArray("T")));
    EXPECT_EQ(db->ticket(), QByteArray("T"));
}

} // namespace
