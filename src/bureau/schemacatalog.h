#pragma once
// The XSD templates the bureau serves and checks records against.
#include "schema/xsdschema.h"
#include "xml/xmlnode.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>

namespace qv::bureau {

struct SchemaEntry {
    QString name;    // the first top-level element declaration's name
    QString version; // the schema element's version attribute
    QByteArray text; // Windows-1251 bytes as stored
    std::unique_ptr<TXMLNode> doc;
    QString prefix;                 // "xsd:" and the like
    std::unique_ptr<XSDSchema> xsd; // over `doc`, for the record check and the field lines

    // The top-level element declaration of that name, or null.
    const TXMLNode* topElement(const QString& name) const;
};

class SchemaCatalog {
public:
    // Reads every *.xsd of the folder. Throws EQrtError for a file that is not a schema.
    void load(const QString& folder);
    const QList<std::shared_ptr<SchemaEntry>>& entries() const { return m_entries; }
    const SchemaEntry* find(const QString& name, const QString& version) const;
    // The highest version of a name (versions compared number by number).
    const SchemaEntry* latest(const QString& name) const;

private:
    QList<std::shared_ptr<SchemaEntry>> m_entries;
};

// Compares dotted versions number by number ("2.10" > "2.9").
int compareVersions(const QString& a, const QString& b);

} // namespace qv::bureau
