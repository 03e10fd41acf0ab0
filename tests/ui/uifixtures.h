#pragma once
#include "schema/schemarepository.h"
#include "store/recordtable.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace qv::test {

// A record table in a temporary folder, filled by plain inserts (fast enough for many thousands).
class TableFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        qputenv("QUORVEL_HOME", dir.path().toUtf8());
        table = std::make_unique<TDataModule1>();
        table->Configure(dir.path(), false);
        table->setQuietErrors(false);
        ASSERT_TRUE(table->Connect());
        ASSERT_TRUE(table->Load());
    }
    // Adds `n` rows of a state and container; names "<prefix> <i>".
    void add(int n, RecordState state, ContainerType container = ContainerType::Records,
             const QString& prefix = QStringLiteral("Иванов")) {
        QSqlDatabase db = table->database();
        QSqlQuery q(db);
        q.exec(QStringLiteral("BEGIN"));
        q.prepare(
            QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, SUBJECT_FULLNAME, SUBJECT_TYPE, RECORD_STATE, "
                           "CONTAINER_TYPE) VALUES (?, ?, ?, ?, ?)"));
        for (int i = 0; i < n; ++i) {
            q.bindValue(0, prefix + QStringLiteral(" %1").arg(i));
            q.bindValue(1, prefix + QStringLiteral(" %1 Иван").arg(i));
            q.bindValue(2, vocabulary::text(container == ContainerType::Mail ? RecordTemplate::InfoMessage
                                                                             : RecordTemplate::Natural));
            q.bindValue(3, vocabulary::text(state));
            q.bindValue(4, vocabulary::text(container));
            EXPECT_TRUE(q.exec());
        }
        q.exec(QStringLiteral("COMMIT"));
    }
    QTemporaryDir dir;
    std::unique_ptr<TDataModule1> table;
};

// The bureau's two schemas added to the schema table, as the first session would.
// The program folder of a window test: operator and organisation named, no module check at start, and
// the bureau's main schema beside the program, so that records can be prepared.
// A folder chooser answered with the folder it starts in (the configured one).
inline QString acceptStartFolder(const QString&, const QString& start) {
    return start;
}

inline void writeWindowHome(const QString& home) {
    QFile f(home + QStringLiteral("/QRTclient.config"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n[Common]\n"
                           "CheckModulesAtStartUp=0\n")
                .toUtf8());
    f.close();
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_TEST_SOURCE_DIR "/data/schemas/iqrt.xsd"),
                            home + QStringLiteral("/iqrt.xsd")));
}

// An empty schema repository in `folder`, raising its failures.
inline void openEmptyRepository(TSchemaRepository& repo, const QTemporaryDir& folder) {
    ASSERT_TRUE(folder.isValid());
    repo.Configure(folder.path() + QStringLiteral("/"), QStringLiteral("IQRT_QV"));
    repo.setQuietErrors(false);
    ASSERT_TRUE(repo.Connect());
    ASSERT_TRUE(repo.OpenTable());
}

inline void addBureauSchemas(TSchemaRepository& schemas) {
    for (const char* name : {"/data/schemas/iqrt.xsd", "/data/schemas/ch_query.xsd"}) {
        QFile xsd(QStringLiteral(QV_TEST_SOURCE_DIR) + QLatin1String(name));
        ASSERT_TRUE(xsd.open(QIODevice::ReadOnly));
        QString error;
        ASSERT_TRUE(schemas.AddSchema(xsd.readAll(), error)) << error.toStdString();
    }
}

// One natural-person record of the store's samples in the import wrapper, dropped into `importFolder` as
// another system would.
inline void dropImportRecord(const QString& importFolder) {
    QFile in(QStringLiteral(QV_TEST_SOURCE_DIR "/tests/store/data/np_record.xml"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray record = in.readAll();
    record = record.mid(record.indexOf("<NPRecord"));
    const qsizetype from = record.indexOf("<RecordAttachments>");
    if (from >= 0) record.remove(from, record.indexOf("</RecordAttachments>") + 20 - from);
    QFile out(importFolder + QStringLiteral("/np.xml"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<IQRT_QV version=\"2.1\">\r\n" +
              record.trimmed() + "\r\n</IQRT_QV>\r\n");
}

} // namespace qv::test
