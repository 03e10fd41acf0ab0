/*
 * Loads every XSD of a folder into a list of entries, keyed by the name of the first top-level
 * element declaration and by the schema's version attribute. It answers lookups by exact name and
 * version, or by highest version. load() clears the list first, reads the files in name order, and
 * throws at the first unreadable or unsuitable file, keeping the entries read before it.
 * compareVersions gives latest() its numeric ordering.
 */
#include "bureau/schemacatalog.h"

#include "common/errors.h"

#include <QDir>
#include <QFile>

namespace qv::bureau {

// Only direct children of the schema root are searched, with the tag built from the schema's own
// prefix, e.g. xsd:element.
const TXMLNode* SchemaEntry::topElement(const QString& name) const {
    if (!doc) return nullptr;
    const QString el = prefix + QStringLiteral("element");
    for (const auto& c : doc->Children()) {
        if (c->Name() == el && c->GetAttr(u"name") == name) return c.get();
    }
    return nullptr;
}

void SchemaCatalog::load(const QString& folder) {
    m_entries.clear();
    QDir dir(folder);
    // The files are read in name order, so when two files share a name and version, find() returns
    // the one whose file name sorts first.
    for (const QString& file : dir.entryList({QStringLiteral("*.xsd")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(file));
        if (!f.open(QIODevice::ReadOnly))
            throw EQrtError(QStringLiteral("Не удалось прочитать схему ") + f.fileName());
        auto e = std::make_shared<SchemaEntry>();
        e->text = f.readAll();
        e->doc = TXMLNode::FromBytes(e->text);
        e->prefix = e->doc->SchemaPrefix();
        e->version = e->doc->GetAttr(u"version");
        const QString el = e->prefix + QStringLiteral("element");
        for (const auto& c : e->doc->Children()) {
            if (c->Name() == el) {
                e->name = c->GetAttr(u"name");
                break;
            }
        }
        // Refuses a file that has no top-level element declaration, whose first declaration has no
        // name, or whose root has no version.
        if (e->name.isEmpty() || e->version.isEmpty()) {
            throw EQrtError(QStringLiteral("Файл не является схемой записей: ") + f.fileName());
        }
        e->xsd = std::make_unique<XSDSchema>(*e->doc);
        m_entries.append(e);
    }
}

const SchemaEntry* SchemaCatalog::find(const QString& name, const QString& version) const {
    for (const auto& e : m_entries) {
        if (e->name == name && e->version == version) return e.get();
    }
    return nullptr;
}

const SchemaEntry* SchemaCatalog::latest(const QString& name) const {
    const SchemaEntry* best = nullptr;
    for (const auto& e : m_entries) {
        // The strict comparison keeps the earlier entry when two versions compare equal, e.g. 1.0
        // and 1.00.
        if (e->name == name && (!best || compareVersions(e->version, best->version) > 0)) best = e.get();
    }
    return best;
}

// Missing parts count as 0, and so do parts that toInt cannot read. Thus "2" equals "2.0", and
// "2.10" beats "2.9" because 10 > 9.
int compareVersions(const QString& a, const QString& b) {
    const QStringList pa = a.split(u'.');
    const QStringList pb = b.split(u'.');
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const int x = i < pa.size() ? pa[i].toInt() : 0;
        const int y = i < pb.size() ? pb[i].toInt() : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

} // namespace qv::bureau
