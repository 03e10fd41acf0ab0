// A file of a lender's system, end to end over GOST TLS: the session fetches the ForeignMP and ForeignIP
// templates from bureau-service, the import makes records of the file with them, and the bureau checks
// and signs those records like any other.
#include "commtestenv.h"
#include "sessionenv.h"

#include "import/importmodule.h"
#include "xml/xmlnode.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

namespace qv {
namespace {

// The import lets the message loop run and the table needs an application object.
int g_argc = 1;
char g_arg0[] = "foreign_session_tests";
char* g_argv[] = {g_arg0, nullptr};
QCoreApplication g_app(g_argc, g_argv);

struct Row {
    qint64 id;
    QString root, state;
    QByteArray text;
};

QList<Row> foreignRows(TDataModule1& table) {
    QList<Row> out;
    QSqlQuery q(table.database());
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT ID, SCHEMA_ROOT, RECORD_STATE, TEXT_DOCUMENT FROM qrtdb "
                                      "WHERE SCHEMA_ROOT LIKE 'Foreign%' ORDER BY ID")));
    while (q.next())
        out.append({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                    q.value(3).toByteArray()});
    return out;
}

TEST(ForeignSession, ALendersFileImportsWithTheServedTemplatesAndTheBureauSignsItsRecords) {
    test::installStores(test::pki());
    QTemporaryDir dir;
    const auto service = test::BureauProcess::withTestPki();
    ASSERT_GT(service->port(), 0);
    test::SessionWorld w(dir.filePath(QStringLiteral("client")), service->url(), test::pki().files);
    const QString error = w.open(false);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    const QString importFolder = dir.filePath(QStringLiteral("auto_import"));
    QDir().mkpath(importFolder);
    TImportModule importer{w.table, w.xml, w.logic, &w.exporter, &w.sink};
    importer.Configure(importFolder, dir.filePath(QStringLiteral("import_ready")), true, false, false);
    const auto put = [&](const QString& name) {
        const QString path = importFolder + u'/' + name;
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(QStringLiteral(QV_IMPORT_TEST_DATA "/loans_fch.xml"), path));
        return path;
    };

    // Without the templates the file's records cannot even be read.
    EXPECT_FALSE(importer.ImportFile(put(QStringLiteral("early.xml")), false));
    EXPECT_EQ(w.sink.count(QStringLiteral("Неправильный формат записи XML")), 1)
        << w.sink.texts().join(u'\n').toStdString();
    EXPECT_TRUE(foreignRows(w.table).isEmpty());

    w.newSession(false);
    w.session->RunSession();
    for (const char* name : {"Загружена форма ForeignMP", "Загружена форма ForeignIP"})
        EXPECT_EQ(w.sink.count(QString::fromUtf8(name)), 1) << name;

    ASSERT_TRUE(importer.ImportFile(put(QStringLiteral("loans.xml")), false))
        << w.sink.texts().join(u'\n').toStdString();
    QList<Row> rows = foreignRows(w.table);
    ASSERT_EQ(rows.size(), 3);
    for (const Row& r : rows) {
        EXPECT_EQ(r.root, QStringLiteral("ForeignMP"));
        EXPECT_EQ(r.state, QStringLiteral("out"));
    }

    // One session sends them, the next finds them checked and takes the bureau's signed documents.
    for (int i = 0; i < 2; ++i) {
        w.newSession(false);
        w.session->RunSession();
    }
    rows = foreignRows(w.table);
    ASSERT_EQ(rows.size(), 3);
    const QStringList surnames = {QStringLiteral("СМИРНОВА"), QStringLiteral("КУЗНЕЦОВ"),
                                  QStringLiteral("ЁЛКИНА")};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].state, QStringLiteral("in")) << w.sink.texts().join(u'\n').toStdString();
        const QString document = cp1251::decode(rows[i].text);
        EXPECT_TRUE(document.contains(surnames[i])) << document.toStdString();
        EXPECT_TRUE(document.contains(QStringLiteral("ForeignMP (ForeignMP 3.4)"))) << document.toStdString();
    }
}

} // namespace
} // namespace qv

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}
