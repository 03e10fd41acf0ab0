#pragma once
// The send journal: one row per record or query handed to the bureau and not yet moved in the table.
// It lives in the record table's database, so its row goes away in the same transaction that stores
// the bureau's answer.

#include "logic/session.h"
#include "store/datamodule.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <optional>

namespace qv {

struct TSession::Journal {
    explicit Journal(TDataModule1& t) : table(t) {}
    TDataModule1& table;
    bool ready = false;

    QSqlQuery query() { return QSqlQuery(table.database()); }
    void ensure() {
        if (ready) return;
        QSqlQuery q = query();
        if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS QV_SEND_JOURNAL (ID INTEGER PRIMARY KEY, "
                                   "SERVER_NUMBER TEXT NOT NULL DEFAULT '', MARKER TEXT NOT NULL DEFAULT '', "
                                   "STARTED TEXT NOT NULL DEFAULT '')")))
            throw EQrtError(QStringLiteral("Не удалось подготовить журнал отправки записей"));
        ready = true;
    }
    void exec(const QString& sql, const QVariantList& values) {
        ensure();
        QSqlQuery q = query();
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        if (!q.exec()) throw EQrtError(QStringLiteral("Не удалось записать журнал отправки записей"));
    }
    void begin(qint64 id) {
        exec(QStringLiteral("INSERT OR REPLACE INTO QV_SEND_JOURNAL (ID, SERVER_NUMBER, MARKER, STARTED) "
                            "VALUES (?, '', '', ?)"),
             {id, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)});
    }
    void answered(qint64 id, const QString& number, const QString& marker) {
        exec(QStringLiteral("UPDATE QV_SEND_JOURNAL SET SERVER_NUMBER = ?, MARKER = ? WHERE ID = ?"), {number, marker, id});
    }
    void clear(qint64 id) { exec(QStringLiteral("DELETE FROM QV_SEND_JOURNAL WHERE ID = ?"), {id}); }
    // nullopt: no entry; else the number (empty when the answer never arrived) and the marker.
    std::optional<std::pair<QString, QString>> get(qint64 id) {
        ensure();
        QSqlQuery q = query();
        q.prepare(QStringLiteral("SELECT SERVER_NUMBER, MARKER FROM QV_SEND_JOURNAL WHERE ID = ?"));
        q.addBindValue(id);
        if (!q.exec()) throw EQrtError(QStringLiteral("Не удалось прочитать журнал отправки записей"));
        if (!q.next()) return std::nullopt;
        return std::make_pair(q.value(0).toString(), q.value(1).toString());
    }
    QList<qint64> all() {
        ensure();
        QSqlQuery q = query();
        QList<qint64> out;
        if (q.exec(QStringLiteral("SELECT ID FROM QV_SEND_JOURNAL ORDER BY ID")))
            while (q.next()) out << q.value(0).toLongLong();
        return out;
    }
};

} // namespace qv
