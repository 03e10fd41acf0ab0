#pragma once
// The send journal: one row per record or query handed to the bureau and not yet moved in the table,
// with the request key the bureau knows that send by. It lives in the record table's database, so its
// row goes away in the same transaction that stores the bureau's answer.

#include "logic/session.h"
#include "store/datamodule.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <optional>

namespace qv {

struct TSession::Journal {
    explicit Journal(TDataModule1& t) : table(t) {}
    TDataModule1& table;
    bool ready = false;

    // What a send left behind: the number (empty when the answer never arrived), the marker, and the
    // request key the bureau knows the send by.
    struct Entry {
        QString number;
        QString marker;
        QString requestId;
    };

    QSqlQuery query() { return QSqlQuery(table.database()); }
    void ensure() {
        if (ready) return;
        QSqlQuery q = query();
        if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS QV_SEND_JOURNAL (ID INTEGER PRIMARY KEY, "
                                   "SERVER_NUMBER TEXT NOT NULL DEFAULT '', MARKER TEXT NOT NULL DEFAULT '', "
                                   "STARTED TEXT NOT NULL DEFAULT '', REQUEST_ID TEXT NOT NULL DEFAULT '', "
                                   "REQUEST_HASH TEXT NOT NULL DEFAULT '')")))
            throw EQrtError(QStringLiteral("Не удалось подготовить журнал отправки записей"));
        // A journal made by an older version lacks the key columns.
        QSet<QString> columns;
        if (q.exec(QStringLiteral("PRAGMA table_info(QV_SEND_JOURNAL)")))
            while (q.next())
                columns.insert(q.value(1).toString().toUpper());
        for (const char* column : {"REQUEST_ID", "REQUEST_HASH"}) {
            if (columns.contains(QLatin1String(column))) continue;
            if (!q.exec(QStringLiteral("ALTER TABLE QV_SEND_JOURNAL ADD COLUMN %1 TEXT NOT NULL DEFAULT ''")
                            .arg(QLatin1String(column))))
                throw EQrtError(QStringLiteral("Не удалось подготовить журнал отправки записей"));
        }
        ready = true;
    }
    void exec(const QString& sql, const QVariantList& values) {
        ensure();
        QSqlQuery q = query();
        q.prepare(sql);
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec()) throw EQrtError(QStringLiteral("Не удалось записать журнал отправки записей"));
    }
    // Written (and committed) before the call: the key the bureau will know this send by. A send that
    // was cut off keeps its key, so the bureau answers the repeat with the record it already made;
    // content changed since then is a new request and gets a new key.
    QString begin(qint64 id, const QByteArray& payload) {
        const QString hash =
            QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex());
        ensure();
        {
            QSqlQuery q = query();
            q.prepare(QStringLiteral("SELECT REQUEST_ID, REQUEST_HASH FROM QV_SEND_JOURNAL WHERE ID = ?"));
            q.addBindValue(id);
            if (q.exec() && q.next() && !q.value(0).toString().isEmpty() && q.value(1).toString() == hash)
                return q.value(0).toString();
        }
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        exec(QStringLiteral(
                 "INSERT OR REPLACE INTO QV_SEND_JOURNAL (ID, SERVER_NUMBER, MARKER, STARTED, REQUEST_ID, "
                 "REQUEST_HASH) VALUES (?, '', '', ?, ?, ?)"),
             {id, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), key, hash});
        return key;
    }
    void answered(qint64 id, const QString& number, const QString& marker) {
        exec(QStringLiteral("UPDATE QV_SEND_JOURNAL SET SERVER_NUMBER = ?, MARKER = ? WHERE ID = ?"),
             {number, marker, id});
    }
    void clear(qint64 id) { exec(QStringLiteral("DELETE FROM QV_SEND_JOURNAL WHERE ID = ?"), {id}); }
    // nullopt: no entry.
    std::optional<Entry> get(qint64 id) {
        ensure();
        QSqlQuery q = query();
        q.prepare(
            QStringLiteral("SELECT SERVER_NUMBER, MARKER, REQUEST_ID FROM QV_SEND_JOURNAL WHERE ID = ?"));
        q.addBindValue(id);
        if (!q.exec()) throw EQrtError(QStringLiteral("Не удалось прочитать журнал отправки записей"));
        if (!q.next()) return std::nullopt;
        return Entry{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()};
    }
    QList<qint64> all() {
        ensure();
        QSqlQuery q = query();
        QList<qint64> out;
        if (q.exec(QStringLiteral("SELECT ID FROM QV_SEND_JOURNAL ORDER BY ID")))
            while (q.next())
                out << q.value(0).toLongLong();
        return out;
    }
};

} // namespace qv
