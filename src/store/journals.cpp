/*
 * Keeps two journals in the record table's database: a send journal keyed by record ID that holds
 * a request key, the payload's hash and the server's answer, and an import journal of which
 * ordinals of each file have been turned into records. upgradeJournals creates missing tables and
 * adds the key columns to older send journals, each time inside an exclusive transaction that is
 * rolled back if any statement fails. Most queries go through `run`, which binds values in order
 * and raises the given message on failure.
 */
#include "store/journals.h"

#include "common/errorkit.h"
#include "store/recordtable.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace qv {

namespace {

const QString kSendJournal = QStringLiteral("QV_SEND_JOURNAL");
const QString kImportJournal = QStringLiteral("import_journal");

QString sendJournalFailure() {
    return QStringLiteral("Не удалось подготовить журнал отправки записей");
}

// Values are bound by position in list order. With `withCause` the driver's error text is appended
// to the message. The returned query sits before its first row.
QSqlQuery run(TDataModule1& table, const QString& sql, const QVariantList& values, const QString& failure,
              bool withCause) {
    QSqlQuery q(table.database());
    bool ok = q.prepare(sql);
    if (ok) {
        for (const QVariant& v : values)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok) raise(withCause ? failure + q.lastError().text() : failure);
    return q;
}

} // namespace

// Beside the record table's own structure check: the journals of its file are made, and a send journal
// of an older version gets its key columns.
void TDataModule1::upgradeJournals() {
    const bool sendMissing = !tableExists(kSendJournal);
    const bool importMissing = !tableExists(kImportJournal);
    // The exclusive transaction is taken only when a table is missing; IF NOT EXISTS leaves a
    // table that is already there unchanged.
    if (sendMissing || importMissing) {
        beginExclusive();
        try {
            QSqlQuery q(database());
            if (!q.exec(
                    QStringLiteral("CREATE TABLE IF NOT EXISTS QV_SEND_JOURNAL (ID INTEGER PRIMARY KEY, "
                                   "SERVER_NUMBER TEXT NOT NULL DEFAULT '', MARKER TEXT NOT NULL DEFAULT '', "
                                   "STARTED TEXT NOT NULL DEFAULT '', REQUEST_ID TEXT NOT NULL DEFAULT '', "
                                   "REQUEST_HASH TEXT NOT NULL DEFAULT '')")))
                raise(sendJournalFailure());
            if (!q.exec(QStringLiteral(
                    "CREATE TABLE IF NOT EXISTS import_journal (FILE_KEY TEXT NOT NULL, "
                    "ORDINAL INTEGER NOT NULL, RECORD_ID INTEGER, PRIMARY KEY (FILE_KEY, ORDINAL))")))
                raise(QStringLiteral("Не удалось создать журнал импорта: ") + q.lastError().text());
            commit();
        } catch (...) {
            // The rollback comes before the rethrow, so a failed creation leaves no half-made
            // journals.
            rollbackQuietly();
            throw;
        }
    }
    // A send journal made by an older version lacks the key columns.
    QSet<QString> columns;
    {
        QSqlQuery q(database());
        if (q.exec(QStringLiteral("PRAGMA table_info(QV_SEND_JOURNAL)")))
            while (q.next())
                columns.insert(q.value(1).toString().toUpper());
    }
    QStringList missing;
    for (const char* column : {"REQUEST_ID", "REQUEST_HASH"})
        if (!columns.contains(QLatin1String(column))) missing << QLatin1String(column);
    // A journal that already has both columns needs no transaction.
    if (missing.isEmpty()) return;
    beginExclusive();
    try {
        QSqlQuery q(database());
        // Each added column gets the default '', so rows already in the journal get an empty key
        // and an empty hash.
        for (const QString& column : missing)
            if (!q.exec(QStringLiteral("ALTER TABLE QV_SEND_JOURNAL ADD COLUMN %1 TEXT NOT NULL DEFAULT ''")
                            .arg(column)))
                raise(sendJournalFailure());
        commit();
    } catch (...) {
        rollbackQuietly();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------
// Send journal

QString SendJournal::begin(qint64 id, const QByteArray& payload) {
    // The SHA-256 of the payload, as hex, tells whether a resend carries the same request.
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex());
    {
        QSqlQuery q(m_table.database());
        q.prepare(QStringLiteral("SELECT REQUEST_ID, REQUEST_HASH FROM QV_SEND_JOURNAL WHERE ID = ?"));
        q.addBindValue(id);
        // The same payload sent again for the ID keeps its earlier key; a changed payload or an
        // empty key leads to a new one. A failed lookup also leads to a new key.
        if (q.exec() && q.next() && !q.value(0).toString().isEmpty() && q.value(1).toString() == hash)
            return q.value(0).toString();
    }
    const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The replace resets the server number and the marker to '' and stamps STARTED with the
    // current UTC time.
    run(m_table,
        QStringLiteral("INSERT OR REPLACE INTO QV_SEND_JOURNAL (ID, SERVER_NUMBER, MARKER, STARTED, "
                       "REQUEST_ID, REQUEST_HASH) VALUES (?, '', '', ?, ?, ?)"),
        {id, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), key, hash},
        QStringLiteral("Не удалось записать журнал отправки записей"), false);
    return key;
}

void SendJournal::answered(qint64 id, const QString& number, const QString& marker) {
    // An ID without a journal row is left as it is: the update changes nothing and raises nothing.
    run(m_table, QStringLiteral("UPDATE QV_SEND_JOURNAL SET SERVER_NUMBER = ?, MARKER = ? WHERE ID = ?"),
        {number, marker, id}, QStringLiteral("Не удалось записать журнал отправки записей"), false);
}

void SendJournal::clear(qint64 id) {
    run(m_table, QStringLiteral("DELETE FROM QV_SEND_JOURNAL WHERE ID = ?"), {id},
        QStringLiteral("Не удалось записать журнал отправки записей"), false);
}

std::optional<SendJournal::Entry> SendJournal::get(qint64 id) {
    QSqlQuery q = run(
        m_table, QStringLiteral("SELECT SERVER_NUMBER, MARKER, REQUEST_ID FROM QV_SEND_JOURNAL WHERE ID = ?"),
        {id}, QStringLiteral("Не удалось прочитать журнал отправки записей"), false);
    // No journal row for the ID gives an empty optional.
    if (!q.next()) return std::nullopt;
    return Entry{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()};
}

QList<qint64> SendJournal::all() {
    QSqlQuery q(m_table.database());
    QList<qint64> out;
    // A failed query gives an empty list without raising; the IDs come in ascending order.
    if (q.exec(QStringLiteral("SELECT ID FROM QV_SEND_JOURNAL ORDER BY ID")))
        while (q.next())
            out << q.value(0).toLongLong();
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Import journal

QSet<int> ImportJournal::ordinals(const QString& fileKey) {
    QSqlQuery q = run(m_table, QStringLiteral("SELECT ORDINAL FROM import_journal WHERE FILE_KEY = ?"),
                      {fileKey}, QStringLiteral("Не удалось прочитать журнал импорта: "), true);
    QSet<int> out;
    while (q.next())
        out.insert(q.value(0).toInt());
    return out;
}

void ImportJournal::add(const QString& fileKey, int ordinal, qint64 recordId) {
    QSqlQuery q(m_table.database());
    // The key is FILE_KEY plus ORDINAL, so adding an ordinal again replaces its record ID.
    q.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO import_journal (FILE_KEY, ORDINAL, RECORD_ID) VALUES (?, ?, ?)"));
    q.addBindValue(fileKey);
    q.addBindValue(ordinal);
    q.addBindValue(recordId);
    // Unlike the other import calls, the message is the driver's error text alone.
    if (!q.exec()) raise(q.lastError().text());
}

QStringList ImportJournal::keys() {
    QSqlQuery q = run(m_table, QStringLiteral("SELECT DISTINCT FILE_KEY FROM import_journal"), {},
                      QStringLiteral("Не удалось прочитать журнал импорта: "), true);
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}

void ImportJournal::clear(const QString& fileKey) {
    // Removes every ordinal of the file at once.
    run(m_table, QStringLiteral("DELETE FROM import_journal WHERE FILE_KEY = ?"), {fileKey},
        QStringLiteral("Не удалось записать журнал импорта: "), true);
}

} // namespace qv
