/*
 * Tests the schema repository on a temporary directory. Each fixture configures, connects and
 * opens the table before the test starts. Tests then add schemas built by xsd() or read with
 * schemaBytes(), and check lookups, numeric version ordering, template enumeration and failure
 * messages. Errors are checked in both modes of setQuietErrors: quiet calls return false and hand
 * back the message, while loud calls are caught by failureOf. One test overwrites a stored row
 * through a separate SQLite connection to see how enumeration handles a schema it cannot read.
 */
#include "schema/schemarepository.h"
#include "store_fixtures.h"

#include "common/cp1251.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace qv;
using namespace qv::test;

namespace {

// Builds a minimal schema in Windows-1251, the encoding its own declaration names. The first
// element gives the schema name, and extra is placed after it.
QByteArray xsd(const QString& firstElement, const QString& version, const QString& extra = {}) {
    // A null version drops the attribute entirely, which is how the missing-version error is
    // provoked; an empty but non-null version would still write version="".
    const QString v = version.isNull() ? QString() : QStringLiteral(" version=\"%1\"").arg(version);
    return cp1251::encode(QStringLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n"
                                         "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"%1>"
                                         "<xs:element name=\"%2\"/>%3</xs:schema>")
                              .arg(v, firstElement, extra));
}

class SchemaRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Here the path ends in a slash, while the damage test passes dir.path() without one and
        // still reaches the same schemas.adt, so both forms have to work.
        repo.Configure(dir.path() + QStringLiteral("/"), QStringLiteral("IQRT_QV"));
        repo.setQuietErrors(false);
        ASSERT_TRUE(repo.Connect());
        ASSERT_TRUE(repo.OpenTable());
    }
    void add(const QByteArray& text) {
        QString error;
        ASSERT_TRUE(repo.AddSchema(text, error)) << error.toStdString();
    }
    // Runs the same text twice: quietly to collect the message, then loudly so failureOf captures
    // what is raised. The comparison requires both modes to report identical text.
    QString addError(const QByteArray& text) {
        QString error;
        repo.setQuietErrors(true);
        EXPECT_FALSE(repo.AddSchema(text, error));
        repo.setQuietErrors(false);
        EXPECT_EQ(failureOf([&] {
                      QString e;
                      repo.AddSchema(text, e);
                  }),
                  error);
        return error;
    }
    QTemporaryDir dir;
    TSchemaRepository repo;
};

// Weights the tests require: first part times 1000000, second times 10000, third times 100, fourth
// times 1, so "1.2.3" is 1020300. A fifth part is ignored, a non-number counts as 0 ("x.2" is
// 20000), and "3000" would be 3000000000, past the 32-bit limit, so it gives 0.
TEST(SchemaVersionNumber, WeighsTheDottedParts) {
    const std::pair<const char*, qint32> cases[] = {
        {"1.2.3", 1020300},
        {"2", 2000000},
        {"1.2", 1020000},
        {"1.2.0", 1020000},
        {"1.10", 1100000},
        {"1.9", 1090000},
        {"1.99.99.99", 1999999},
        {"1.2.3.4.5", 1020304},
        {"x.2", 20000},
        {"", 0},
        {"3000", 0}, // beyond 32 bits
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(SchemaVersionNumber(QString::fromLatin1(text)), number) << text;
}

TEST_F(SchemaRepositoryTest, AddsTheBureauSchemasAndRefusesDuplicates) {
    const QDateTime before = repo.LastChange();
    add(schemaBytes("iqrt.xsd"));
    add(schemaBytes("ch_query.xsd"));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("schemas.adt"))));
    EXPECT_GE(repo.LastChange(), before);
    // The lookup uses lowercase while the schema names itself IQRT_QV, so names match regardless
    // of case.
    EXPECT_TRUE(repo.SchemaExists(QStringLiteral("iqrt_qv"), QStringLiteral("2.1.0")));
    EXPECT_EQ(repo.LatestVersion(QStringLiteral("CH_QUERY")), QStringLiteral("1.3"));
    EXPECT_EQ(addError(schemaBytes("iqrt.xsd")),
              QStringLiteral("Схема с таким именем и версией уже существует"));
    // A freshly built text with the same name and version is refused too, so duplicates are judged
    // by name and version, not by bytes.
    EXPECT_EQ(addError(xsd(QStringLiteral("IQRT_QV"), QStringLiteral("2.1.0"))),
              QStringLiteral("Схема с таким именем и версией уже существует"));
    EXPECT_EQ(addError(xsd(QStringLiteral("X"), QString())),
              QStringLiteral("Не удалось определить версию схемы"));
    EXPECT_EQ(addError(xsd(QString(), QStringLiteral("1"))),
              QStringLiteral("Не удалось определить название схемы"));
    QStringList names;
    ASSERT_TRUE(repo.ListSchemaNames(names));
    // The expected order is the order of adding, not alphabetical order.
    EXPECT_EQ(names, (QStringList{QStringLiteral("IQRT_QV"), QStringLiteral("CH_QUERY")}));
}

TEST_F(SchemaRepositoryTest, LatestVersionComparesNumbers) {
    add(xsd(QStringLiteral("A"), QStringLiteral("1.9")));
    add(xsd(QStringLiteral("A"), QStringLiteral("1.10")));
    add(xsd(QStringLiteral("B"), QStringLiteral("2")));
    add(xsd(QStringLiteral("B"), QStringLiteral("1.99.99.99")));
    add(xsd(QStringLiteral("C"), QStringLiteral("abc")));
    EXPECT_EQ(repo.LatestVersion(QStringLiteral("a")), QStringLiteral("1.10"));
    EXPECT_EQ(repo.LatestVersion(QStringLiteral("B")), QStringLiteral("2"));
    EXPECT_EQ(repo.LatestVersion(QStringLiteral("C")), QString()); // version number 0 never counts
    EXPECT_EQ(repo.LatestVersion(QStringLiteral("D")), QString());
}

// OTHER also has version 2.0, so an empty name must resolve to the configured IQRT_QV rather than
// to any schema of that version. An empty version picks the latest, and "1" finds "1.0" because
// both weigh 1000000.
TEST_F(SchemaRepositoryTest, GetSchemaTextFillsEmptyNameAndVersion) {
    const QByteArray v1 = xsd(QStringLiteral("IQRT_QV"), QStringLiteral("1.0"));
    const QByteArray v2 = xsd(QStringLiteral("IQRT_QV"), QStringLiteral("2.0"));
    const QByteArray other = xsd(QStringLiteral("OTHER"), QStringLiteral("2.0"));
    add(v1);
    add(v2);
    add(other);
    QByteArray text;
    ASSERT_TRUE(repo.GetSchemaText(QString(), QStringLiteral("2.0"), text));
    EXPECT_EQ(text, v2);
    ASSERT_TRUE(repo.GetSchemaText(QStringLiteral("iqrt_qv"), QString(), text));
    EXPECT_EQ(text, v2);
    ASSERT_TRUE(repo.GetSchemaText(QStringLiteral("IQRT_QV"), QStringLiteral("1"), text));
    EXPECT_EQ(text, v1);
    EXPECT_FALSE(repo.GetSchemaText(QStringLiteral("IQRT_QV"), QStringLiteral("3.0"), text));
    repo.Close();
    // Once closed, even a lookup that succeeded before fails.
    EXPECT_FALSE(repo.GetSchemaText(QStringLiteral("IQRT_QV"), QStringLiteral("1.0"), text));
}

// After DeleteCurrent there is no current row left, so CurrentSchemaText must come back empty.
TEST_F(SchemaRepositoryTest, BrowserCursorDeletesAndReads) {
    add(xsd(QStringLiteral("A"), QStringLiteral("1")));
    add(xsd(QStringLiteral("B"), QStringLiteral("1")));
    const QList<SchemaRow> rows = repo.Rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].name, QStringLiteral("B"));
    EXPECT_EQ(rows[1].versionNumber, 1000000);
    ASSERT_TRUE(repo.SetCurrent(rows[0].id));
    EXPECT_EQ(repo.CurrentSchemaText(), xsd(QStringLiteral("A"), QStringLiteral("1")));
    const QDateTime stamp = repo.LastChange();
    ASSERT_TRUE(repo.DeleteCurrent());
    EXPECT_GE(repo.LastChange(), stamp);
    EXPECT_FALSE(repo.SchemaExists(QStringLiteral("A"), QStringLiteral("1")));
    EXPECT_EQ(repo.CurrentSchemaText(), QByteArray());
}

// Enumeration walks schemas in the order they were added and elements in document order. Names
// such as NPRecordQuery end with RecordQuery, not Record, so they appear only in the second walk.
TEST_F(SchemaRepositoryTest, EnumeratesTemplatesOfRecordsAndSlotQueries) {
    add(schemaBytes("iqrt.xsd"));
    add(schemaBytes("ch_query.xsd"));
    QList<TemplateInfo> records;
    repo.EnumerateTemplates([&](const TemplateInfo& t) { records << t; }, QStringLiteral("Record"));
    QStringList names;
    for (const TemplateInfo& t : records)
        names << t.templateName;
    EXPECT_EQ(names, (QStringList{QStringLiteral("NPRecord"), QStringLiteral("JPRecord"),
                                  QStringLiteral("ClientCfgRecord"), QStringLiteral("QrtCfgRecord"),
                                  QStringLiteral("NPCreditHistoryRecord"),
                                  QStringLiteral("JPCreditHistoryRecord")}));
    const TemplateInfo& np = records[0];
    EXPECT_EQ(np.caption, QStringLiteral("Физическое лицо"));
    EXPECT_EQ(np.fullName, QStringLiteral("Запись кредитной истории физического лица"));
    EXPECT_EQ(np.scope, QStringLiteral("Кредитные истории"));
    EXPECT_EQ(np.schemaName, QStringLiteral("IQRT_QV"));
    EXPECT_EQ(np.version, QStringLiteral("2.1"));
    // "2.1" weighs 2 times 1000000 plus 1 times 10000.
    EXPECT_EQ(np.versionNumber, 2010000);
    // Without TemplateCaption the documentation is the caption, without a scope the scope is empty.
    EXPECT_EQ(records[3].caption, QStringLiteral("Конфигурация БКИ"));
    EXPECT_EQ(records[3].scope, QString());
    EXPECT_EQ(records[2].fullName, QStringLiteral("Сведения об источнике кредитной истории для БКИ"));

    QStringList queries;
    repo.EnumerateTemplates([&](const TemplateInfo& t) { queries << t.templateName; },
                            QStringLiteral("RecordQuery"));
    EXPECT_EQ(queries, (QStringList{QStringLiteral("NPRecordQuery"), QStringLiteral("JPRecordQuery"),
                                    QStringLiteral("NPCHRecordQuery"), QStringLiteral("NPCHInfoRecordQuery"),
                                    QStringLiteral("JPCHRecordQuery")}));
}

TEST_F(SchemaRepositoryTest, TemplateNamesMustBeLongerThanTheSuffixAndEndWithIt) {
    // The first element S names the schema. Of the four further element names, the walk is
    // expected to report only ARecordX.
    add(xsd(QStringLiteral("S"), QStringLiteral("1"),
            QStringLiteral(
                "<xs:element name=\"Record\"/><xs:element name=\"ARecordX\"/><xs:element name=\"RecordA1\"/>"
                "<xs:element name=\"ARecordXY\"/>")));
    QStringList names;
    repo.EnumerateTemplates([&](const TemplateInfo& t) { names << t.templateName; },
                            QStringLiteral("Record"));
    EXPECT_EQ(names, QStringList{QStringLiteral("ARecordX")});
}

TEST_F(SchemaRepositoryTest, AnUnreadableSchemaEndsTheWalkQuietly) {
    add(xsd(QStringLiteral("S1"), QStringLiteral("1"), QStringLiteral("<xs:element name=\"OneRecord\"/>")));
    // This schema has no declaration and no namespace, yet AddSchema accepts it, because adding
    // needs only a readable name and version.
    add(cp1251::encode(
        QStringLiteral("<xs:schema version=\"1\"><xs:element name=\"S2\"/><xs:element name=\"TwoRecord\"/>"
                       "</xs:schema>")));
    add(xsd(QStringLiteral("S3"), QStringLiteral("1"), QStringLiteral("<xs:element name=\"ThreeRecord\"/>")));
    QStringList names;
    TSchemaRepository broken;
    // Ends repo's use of the file before another connection writes to it.
    repo.Close();
    // Damage the second row as a failed download could have left it.
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("damage"));
        c.setDatabaseName(dir.filePath(QStringLiteral("schemas.adt")));
        ASSERT_TRUE(c.open());
        QSqlQuery q(c);
        ASSERT_TRUE(q.exec(
            QStringLiteral("UPDATE schemas SET SCHEMA_DATA = X'3C613E3C2F623E' WHERE SCHEMA_NAME = 'S2'")));
        c.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("damage"));
    broken.Configure(dir.path(), QStringLiteral("IQRT_QV"));
    ASSERT_TRUE(broken.Connect());
    ASSERT_TRUE(broken.OpenTable());
    broken.EnumerateTemplates([&](const TemplateInfo& t) { names << t.templateName; },
                              QStringLiteral("Record"));
    // The walk reports OneRecord and then stops at the damaged S2 without raising, so ThreeRecord
    // from S3 is never reached.
    EXPECT_EQ(names, QStringList{QStringLiteral("OneRecord")});
}

TEST_F(SchemaRepositoryTest, ClosedRepositoryFailsByModeAndOpenCreatesTheTable) {
    repo.Close();
    repo.setQuietErrors(false);
    // With the table closed, the loud mode raises this message, while the quiet mode below returns
    // an empty version and false instead.
    EXPECT_EQ(failureOf([&] { repo.LatestVersion(QStringLiteral("A")); }),
              QStringLiteral("Таблица хранилища схем XML не открыта"));
    repo.setQuietErrors(true);
    EXPECT_EQ(repo.LatestVersion(QStringLiteral("A")), QString());
    EXPECT_FALSE(repo.SchemaExists(QStringLiteral("A"), QStringLiteral("1")));
    TSchemaRepository other;
    // A directory that does not exist makes Connect fail. A repository configured with an empty
    // name still reports IQRT_QV as its default.
    other.Configure(dir.filePath(QStringLiteral("nowhere")), {});
    EXPECT_FALSE(other.Connect());
    EXPECT_EQ(other.DefaultSchemaName(), QStringLiteral("IQRT_QV"));
}

} // namespace
