#pragma once
// A thin layer over SQLite for the service's own state: prepared statements with typed binding.
// Not thread-safe by itself; the bureau serialises its use.
#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::bureau {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SqliteDb;

class Statement {
public:
    Statement(SqliteDb& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Positions count from 1, as in SQL.
    Statement& bind(int pos, const QString& text);
    Statement& bind(int pos, const QByteArray& blob);
    Statement& bind(int pos, long long value);
    Statement& bind(int pos, int value) { return bind(pos, static_cast<long long>(value)); }
    Statement& bindNull(int pos);

    // True when a row is there to read.
    bool step();
    // Runs to the end (for statements without rows).
    void run();

    QString text(int col) const;
    QByteArray blob(int col) const;
    long long integer(int col) const;
    bool isNull(int col) const;

private:
    SqliteDb& m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

class SqliteDb {
public:
    // Opens or creates the file. Throws DbError.
    explicit SqliteDb(const QString& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(const char* sql);
    sqlite3* handle() const { return m_db; }
    [[noreturn]] void fail(const char* what) const;

    // Commits when the scope ends normally, rolls back when it ends by an exception.
    class Transaction {
    public:
        explicit Transaction(SqliteDb& db);
        ~Transaction();
        void commit();

    private:
        SqliteDb& m_db;
        bool m_done = false;
    };

private:
    sqlite3* m_db = nullptr;
};

} // namespace qv::bureau
