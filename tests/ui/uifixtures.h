#pragma once
#include "store/recordtable.h"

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

} // namespace qv::test
