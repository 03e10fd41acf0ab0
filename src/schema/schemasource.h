#pragma once
// What the record store needs of the schema repository: schema texts by name and version, the newest
// version of a name and the default schema name. Kept apart so the store does not link the repository.
#include <QByteArray>
#include <QString>

namespace qv {

class ISchemaSource {
public:
    virtual ~ISchemaSource() = default;
    virtual QString DefaultSchemaName() const = 0;
    // The newest stored version of a schema name; empty when there is none.
    virtual QString LatestVersion(const QString& name) = 0;
    // The stored XSD bytes (Windows-1251) of a name and version; false when not found. Never throws.
    virtual bool GetSchemaText(const QString& name, const QString& version, QByteArray& text) = 0;
};

} // namespace qv
