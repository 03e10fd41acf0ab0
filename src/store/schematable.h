#pragma once
// The table of the schema repository's file ("schemas.adt"): one row per stored XSD. It holds the SQL
// only; which schema is wanted and what a version means is the repository's business.
#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace qv {

// One row of the table as the schema browser lists it.
struct SchemaRow {
    qint64 id = 0;
    QString name;
    QString version;
    qint32 versionNumber = 0;
};

class SchemaTable {
public:
    SchemaTable();
    ~SchemaTable(); // closes; failures ignored
    SchemaTable(const SchemaTable&) = delete;
    SchemaTable& operator=(const SchemaTable&) = delete;

    // Opens the file (creating it), or raises the driver's message.
    void connect(const QString& path);
    void close();
    bool connected() const { return m_connected; }

    bool exists();
    void create();
    // Every row in the order they were added.
    QList<SchemaRow> rows();
    // Adds a row in a transaction of its own; raises `failure` when it cannot.
    void add(const QString& name, const QString& version, qint32 versionNumber, const QByteArray& xsd,
             const QString& failure);
    // The XSD of row `id`; nullopt when there is no such row.
    std::optional<QByteArray> data(qint64 id);
    void remove(qint64 id);

private:
    QString m_connectionName;
    bool m_connected = false;
};

} // namespace qv
