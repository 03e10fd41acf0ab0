/*
 * Wraps one SQLite connection and its prepared statements. The constructor opens or creates the
 * file, sets a busy wait and the journal settings, and throws DbError on failure. exec runs SQL
 * without parameters; Transaction begins a write transaction and rolls it back in its destructor
 * unless commit() ran. Statement prepares one SQL text, binds values by position, steps through
 * rows and reads columns. Every failure is turned into DbError carrying SQLite's own message,
 * mostly through fail(). SQLITE_OPEN_NOMUTEX opens the connection without SQLite's own locking, so
 * callers must not use it from two threads at once.
 */
#include "bureau/sqlitedb.h"

#include <sqlite3.h>

namespace qv::bureau {

SqliteDb::SqliteDb(const QString& path) {
    const QByteArray p = path.toUtf8();
    // When opening fails, SQLite may still have handed out a handle, and that handle must be
    // closed before throwing.
    if (sqlite3_open_v2(p.constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // m_db is null only when SQLite could not even allocate the handle, so sqlite3_errmsg is
        // not available then.
        const std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw DbError("cannot open " + p.toStdString() + ": " + msg);
    }
    // For up to 5000 ms SQLite retries a locked database before returning SQLITE_BUSY to the
    // caller.
    sqlite3_busy_timeout(m_db, 5000);
    // WAL lets readers go on while one writer writes; with WAL, synchronous=NORMAL syncs at
    // checkpoints rather than at every commit.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
}

SqliteDb::~SqliteDb() {
    sqlite3_close(m_db);
}

void SqliteDb::fail(const char* what) const {
    throw DbError(std::string(what) + ": " + sqlite3_errmsg(m_db));
}

void SqliteDb::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // sqlite3_exec may leave err null, and the text must be copied before sqlite3_free
        // releases it.
        const std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw DbError(std::string("SQL failed: ") + msg);
    }
}

SqliteDb::Transaction::Transaction(SqliteDb& db) : m_db(db) {
    // IMMEDIATE takes the write lock at once, so a busy database fails here and not halfway
    // through the transaction's writes.
    m_db.exec("BEGIN IMMEDIATE");
}

SqliteDb::Transaction::~Transaction() {
    if (!m_done) {
        try {
            m_db.exec("ROLLBACK");
        } catch (...) { // nothing may leave a destructor; SQLite rolls back an open transaction on close
        }
    }
}

// If COMMIT throws, m_done stays false and the destructor still tries ROLLBACK.
void SqliteDb::Transaction::commit() {
    m_db.exec("COMMIT");
    m_done = true;
}

Statement::Statement(SqliteDb& db, const char* sql) : m_db(db) {
    // A length of -1 makes SQLite read the SQL up to its terminating zero.
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &m_stmt, nullptr) != SQLITE_OK)
        db.fail("SQL prepare failed");
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

Statement& Statement::bind(int pos, const QString& text) {
    const QByteArray u = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because u is destroyed when
    // this method returns.
    if (sqlite3_bind_text(m_stmt, pos, u.constData(), static_cast<int>(u.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        m_db.fail("SQL bind failed");
    }
    return *this;
}

Statement& Statement::bind(int pos, const QByteArray& blob) {
    // An empty blob stays a zero-length blob, not NULL.
    if (sqlite3_bind_blob(m_stmt, pos, blob.isEmpty() ? "" : blob.constData(), static_cast<int>(blob.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        m_db.fail("SQL bind failed");
    }
    return *this;
}

Statement& Statement::bind(int pos, long long value) {
    if (sqlite3_bind_int64(m_stmt, pos, value) != SQLITE_OK) m_db.fail("SQL bind failed");
    return *this;
}

Statement& Statement::bindNull(int pos) {
    if (sqlite3_bind_null(m_stmt, pos) != SQLITE_OK) m_db.fail("SQL bind failed");
    return *this;
}

// Any code other than ROW or DONE becomes a DbError through fail(), which never returns.
bool Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    m_db.fail("SQL step failed");
}

void Statement::run() {
    while (step()) {
    }
}

QString Statement::text(int col) const {
    // A NULL column gives a null pointer and so a null QString; the byte count is read after the
    // text so that it is the UTF-8 length.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, col)) : QString();
}

QByteArray Statement::blob(int col) const {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
    // as an empty QByteArray.
    const void* p = sqlite3_column_blob(m_stmt, col);
    return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(m_stmt, col)) : QByteArray();
}

long long Statement::integer(int col) const {
    return sqlite3_column_int64(m_stmt, col);
}

bool Statement::isNull(int col) const {
    return sqlite3_column_type(m_stmt, col) == SQLITE_NULL;
}

} // namespace qv::bureau
