// Files that lenders' systems write (roots "fch" and "fip"), imported end to end with the bureau's own
// ForeignMP and ForeignIP schemas, as the session stores them from bureau-service.
#include "import_fixtures.h"

#include <QProcess>
#include <QStandardPaths>

#include <optional>

using namespace qv;
using namespace qv::test;

namespace {

// Reads a named file from the import test data folder. Because readAll returns an empty array when
// the file cannot be opened, a missing sample shows up as an empty input rather than as an error
// here.
QByteArray sample(const char* name) {
    return readAll(QStringLiteral(QV_IMPORT_TEST_DATA "/") + QLatin1String(name));
}

// xmllint's verdict on a record against one of the served schemas; nullopt when xmllint is missing.
std::optional<bool> validates(const char* schemaFile, const QByteArray& xml, QString* why) {
    // If xmllint is not on the PATH, the check is skipped with nullopt instead of failing.
    // Otherwise the record goes to xmllint on stdin (the "-" argument), --noout keeps the document
    // off stdout, and stderr carries the reason for the verdict.
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty()) return std::nullopt;
    QProcess p;
    p.start(xmllint, {QStringLiteral("--noout"), QStringLiteral("--schema"),
                      QStringLiteral(QV_SCHEMA_DIR "/") + QLatin1String(schemaFile), QStringLiteral("-")});
    p.write(xml);
    // Closing stdin gives xmllint its end of input. Without it, xmllint would keep waiting for
    // more and only stop at the 30 second timeout.
    p.closeWriteChannel();
    // A timeout is only recorded as a failure. The function still reads stderr and returns the
    // exit status.
    EXPECT_TRUE(p.waitForFinished(30000));
    *why = QString::fromLocal8Bit(p.readAllStandardError());
    // A crash counts as not valid, and so does any nonzero exit code.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Describes one lender file. The i-th entry of surnames is expected in the i-th record imported
// from it, so their count is the number of records the file must give.
struct LenderFile {
    const char* file;
    const char* root;    // template root of its records
    const char* schema;  // the served XSD file
    const char* subject; // path of the surname inside VisualPart/info
    QStringList surnames;
};

// Both files are imported into one table in turn. The Cyrillic surnames are kept here as QString
// and compared after decoding, not as raw file bytes.
const LenderFile kFiles[] = {
    {"loans_fch.xml",
     "ForeignMP",
     "foreign_mp.xsd",
     "person/surname",
     {QStringLiteral("Смирнова"), QStringLiteral("Кузнецов"), QStringLiteral("Ёлкина")}},
    {"loans_fip.xml",
     "ForeignIP",
     "foreign_ip.xsd",
     "entrepreneur/surname",
     {QStringLiteral("Гусейнов"), QStringLiteral("Лебедева")}},
};

// Builds the rig without its own schema set and instead adds the four served XSD files, so records
// are checked against the real ForeignMP and ForeignIP schemas.
class ForeignImport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Both subfolders must exist before ImportRig is built, because its constructor configures
        // the table and the importer on them.
        QDir(dir.path()).mkpath(QStringLiteral("data"));
        QDir(dir.path()).mkpath(QStringLiteral("auto_import"));
        rig = std::make_unique<ImportRig>(dir.path() + QStringLiteral("/data"),
                                          dir.path() + QStringLiteral("/auto_import"), false);
        for (const char* f : {"iqrt.xsd", "ch_query.xsd", "foreign_mp.xsd", "foreign_ip.xsd"}) {
            QString error;
            // Each failure names the schema file and the repository's error text.
            ASSERT_TRUE(
                rig->schemas.AddSchema(readAll(QStringLiteral(QV_SCHEMA_DIR "/") + QLatin1String(f)), error))
                << f << ": " << error.toStdString();
        }
    }
    // Writes the bytes into the import folder under the given name and returns the full path.
    // writeAll truncates the file, so reusing a name overwrites it.
    QString put(const char* name, const QByteArray& bytes) {
        const QString path = dir.path() + QStringLiteral("/auto_import/") + QLatin1String(name);
        writeAll(path, bytes);
        return path;
    }

    // Declared before rig, so rig is destroyed first and the table is closed before the temporary
    // folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<ImportRig> rig;
};

} // namespace

TEST_F(ForeignImport, EveryInfoOfALendersFileBecomesAPreparedRecordOfItsSchema) {
    for (const LenderFile& f : kFiles) {
        SCOPED_TRACE(f.file);
        // Both files share the table, so only the rows added after this count belong to the
        // current file.
        const qsizetype before = rig->rows().size();
        const QString path = put(f.file, sample(f.file));
        ASSERT_TRUE(rig->importer.ImportFile(path, false)) << rig->sink.dump().toStdString();
        // rows() is ordered by ID, so mid(before) yields this file's rows in import order.
        const auto rows = rig->rows().mid(before);
        ASSERT_EQ(rows.size(), f.surnames.size()) << rig->sink.dump().toStdString();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const RowInfo& row = rows[i];
            EXPECT_EQ(row.root, QLatin1String(f.root));
            EXPECT_EQ(row.state, QStringLiteral("out")) << row.text.constData();
            auto doc = TXMLNode::FromBytes(row.xml);
            EXPECT_EQ(doc->GetAttr(u"schema"), QLatin1String(f.root));
            EXPECT_EQ(doc->GetAttr(u"version"), QStringLiteral("3.4"));
            // The Windows-1251 names of the file arrive, in the capitals preparation writes.
            EXPECT_EQ(doc->GetPathText(QStringLiteral("VisualPart/info/") + QLatin1String(f.subject)),
                      f.surnames[i].toUpper());
            // Records are numbered from 1 in file order, so row i carries num i + 1.
            EXPECT_EQ(doc->GetPathText(u"VisualPart/info/@num"), QString::number(i + 1));
            EXPECT_EQ(doc->GetPathText(u"RecordInfo/@RecordState"), QStringLiteral("out"));
            EXPECT_EQ(doc->GetPathText(u"RecordInfo/OperationType"), QStringLiteral("append"));
            EXPECT_EQ(doc->GetPathText(u"RecordInfo/OperatorName"), QStringLiteral("Иванова И.И."));
            // CreateTime comes from the rig's clock, fixed at 2019-05-10 12:00, and only its date
            // part is compared.
            EXPECT_EQ(doc->GetPathText(u"RecordInfo/CreateTime").left(10), QStringLiteral("2019-05-10"));
            EXPECT_EQ(doc->GetPathText(u"RecordInfo/@ClientName"), QStringLiteral("Quorvel"));
            // What the table keeps is a record the served schema itself accepts.
            QString why;
            // When xmllint is absent, validates returns nullopt and the schema check is skipped.
            if (const auto ok = validates(f.schema, row.xml, &why)) {
                EXPECT_TRUE(*ok) << why.toStdString();
            }
        }
        EXPECT_TRUE(rig->sink.has(QStringLiteral("Всего из файла ") + path +
                                      QStringLiteral(" импортировано записей: ") +
                                      QString::number(f.surnames.size()) + QStringLiteral(" (шт.)"),
                                  MessageKind::Report))
            << rig->sink.dump().toStdString();
        // The sink keeps messages from both files, so the count is compared with every row in the
        // table. After the second file that is 3 + 2 = 5 on each side.
        int prepared = 0;
        for (const auto& m : rig->sink.messages)
            prepared += m.first.endsWith(
                QStringLiteral("Запись импортирована и подготовлена к отправке, помещена в [Исходящие]"));
        EXPECT_EQ(prepared, rig->rows().size());
    }
}

// Each case swaps one exact byte sequence of the valid file for a broken one and names the reason
// text expected in the faulted row.
TEST_F(ForeignImport, AnInfoThatBreaksTheSchemaLandsInFaultWithTheReason) {
    // Each change breaks one rule of ForeignMP in the second "info"; the other two are still prepared.
    const struct {
        QByteArray from, to;
        QString reason;
    } cases[] = {
        {"<currency>643</currency>\r\n      <due>2019-04-01</due>",
         "<currency>RUR</currency>\r\n      <due>2019-04-01</due>",
         QStringLiteral("Значение элемента RUR отсутствует в списке допустимых")},
        {"<series>4510</series>", "<series>45 10</series>",
         QStringLiteral("Серия паспорта состоит из 4 цифр")},
        {"<date>2019-03-01</date>", "<date>01.03.2019</date>",
         QStringLiteral("Формат даты должен соответствовать стандарту W3C XML Schema")},
        {"<sum>15000</sum>", "<sum>15 000,00</sum>",
         QStringLiteral("Сумма: цифры без пробелов, копейки через точку")},
    };
    const QByteArray good = sample("loans_fch.xml");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        // Requiring exactly one occurrence makes the replacement change a single spot of the file.
        ASSERT_EQ(good.count(c.from), 1);
        QByteArray broken = good;
        broken.replace(c.from, c.to);
        const qsizetype before = rig->rows().size();
        // Every case gets a fresh file name (broken1.xml, broken2.xml, ...), so no case reads
        // another case's file.
        const QString path = put(QStringLiteral("broken%1.xml").arg(++n).toLatin1().constData(), broken);
        ASSERT_TRUE(rig->importer.ImportFile(path, false)) << rig->sink.dump().toStdString();
        const auto rows = rig->rows().mid(before);
        // A schema failure does not stop the file: all three infos still give rows, and only the
        // middle one is in "fault".
        ASSERT_EQ(rows.size(), 3);
        EXPECT_EQ(rows[0].state, QStringLiteral("out"));
        EXPECT_EQ(rows[1].state, QStringLiteral("fault"));
        // The text document is stored as Windows-1251 bytes, so it is decoded before searching for
        // the reason.
        EXPECT_TRUE(cp1251::decode(rows[1].text).contains(c.reason))
            << cp1251::decode(rows[1].text).toStdString();
        EXPECT_EQ(rows[2].state, QStringLiteral("out"));
    }
}
