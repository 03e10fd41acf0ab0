/*
 * Keeps the schema repository's table in an SQLite file reached through a Qt named connection that
 * belongs to this object alone. connect() opens the file and close() drops it; every other method
 * looks the connection up by name and runs one statement, raising the driver's message when it
 * fails. add() is the only method that opens a transaction of its own. It raises the caller's
 * message and rolls back when any step fails.
 */
#include "store/schematable.h"

#include "common/errorkit.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace qv {

namespace {

// A process-wide counter gives each instance its own connection name, such as qv_schemas_0 and
// then qv_schemas_1. Qt keeps named connections per process, so two tables never share one.
QAtomicInteger<quint64> g_schemaTableCounter;

[[noreturn]] void raiseSql(const QSqlQuery& q) {
    raise(q.lastError().text());
}

} // namespace

SchemaTable::SchemaTable()
    : m_connectionName(QStringLiteral("qv_schemas_%1").arg(g_schemaTableCounter.fetchAndAddRelaxed(1))) {}

SchemaTable::~SchemaTable() {
    bestEffort([&] { close(); });
}

void SchemaTable::connect(const QString& path) {
    // A second connect drops the connection from the first one before it adds a new connection
    // under the same name.
    close();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(path);
        // A file locked by another process is waited on for up to 30000 ms before a statement
        // fails as busy.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
        if (!db.open()) {
            const QString message = db.lastError().text();
            // The handle is emptied before removeDatabase, so that a failed open leaves no
            // connection registered under this name.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            raise(message);
        }
        QSqlQuery q(db);
        q.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
    }
    m_connected = true;
}

void SchemaTable::close() {
    if (!m_connected) return;
    {
        // Passing false looks the connection up without opening it again before it is closed.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    m_connected = false;
}

bool SchemaTable::exists() {
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.exec(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schemas'")))
        raiseSql(q);
    // True only when sqlite_master lists a table with exactly this name.
    return q.next();
}

void SchemaTable::create() {
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.exec(
            QStringLiteral("CREATE TABLE IF NOT EXISTS schemas (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "SCHEMA_NAME CHAR(60) NOT NULL DEFAULT '', SCHEMA_VERSION CHAR(60) NOT NULL "
                           "DEFAULT '', SCHEMA_VERSION_INT INTEGER NOT NULL DEFAULT 0, SCHEMA_DATA BLOB)")))
        raiseSql(q);
}

QList<SchemaRow> SchemaTable::rows() {
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.exec(QStringLiteral(
            "SELECT ID, SCHEMA_NAME, SCHEMA_VERSION, SCHEMA_VERSION_INT FROM schemas ORDER BY ID")))
        raiseSql(q);
    QList<SchemaRow> rows;
    while (q.next())
        rows.push_back(
            {q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(), q.value(3).toInt()});
    return rows;
}

void SchemaTable::add(const QString& name, const QString& version, qint32 versionNumber,
                      const QByteArray& xsd, const QString& failure) {
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    // BEGIN IMMEDIATE takes the write lock before the insert. The binds are chained with commas so
    // that the whole chain stops at the first failed step. Name and version are cut to 60
    // characters, e.g. a 70-character name keeps its first 60.
    const bool ok =
        q.exec(QStringLiteral("BEGIN IMMEDIATE")) &&
        q.prepare(QStringLiteral("INSERT INTO schemas (SCHEMA_NAME, SCHEMA_VERSION, SCHEMA_VERSION_INT, "
                                 "SCHEMA_DATA) VALUES (?, ?, ?, ?)")) &&
        (q.addBindValue(name.left(60)), q.addBindValue(version.left(60)), q.addBindValue(versionNumber),
         q.addBindValue(xsd), q.exec());
    // The statement is finished before COMMIT so that it no longer has an active statement open on
    // the connection.
    q.finish();
    // A failed step or a failed commit both end in ROLLBACK and raise `failure`, not the driver's
    // text.
    if (!ok || !QSqlQuery(db).exec(QStringLiteral("COMMIT"))) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        raise(failure);
    }
}

std::optional<QByteArray> SchemaTable::data(qint64 id) {
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.prepare(QStringLiteral("SELECT SCHEMA_DATA FROM schemas WHERE ID = ?"))) raiseSql(q);
    q.addBindValue(id);
    if (!q.exec()) raiseSql(q);
    // An unknown id gives nullopt. A row whose SCHEMA_DATA is NULL gives an empty array instead.
    if (!q.next()) return std::nullopt;
    return q.value(0).toByteArray();
}

void SchemaTable::remove(qint64 id) {
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.prepare(QStringLiteral("DELETE FROM schemas WHERE ID = ?"))) raiseSql(q);
    q.addBindValue(id);
    // An id with no row deletes nothing and raises nothing.
    if (!q.exec()) raiseSql(q);
}

} // namespace qv
