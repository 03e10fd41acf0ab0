#pragma once
// A read-only view of one parsed XSD template with the look-ups the forms, the record walk and the
// checks make over and over: global definitions by name, searches below a node, and everything derived
// from one declaration (base type, row flags, value list, facets). Results are computed on first use
// and kept, so a declaration costs the same however many record fields refer to it.
//
// The schema tree must not change and must outlive the view. One view serves one thread at a time.
#include "schema/xsdregex.h"
#include "xml/xmlnode.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <utility>
#include <vector>

namespace qv {

// Row flags of the form (one byte, the values the inspector expects).
enum XMLPropAttr : unsigned char {
    paValueList = 1,
    paHasChildren = 2,
    paButtonEdit = 4,
    paAutoCommit = 16,
    paSortedList = 32,
    paReadOnlyValue = 64,
};
using XMLPropAttrs = unsigned char;

struct BaseTypeInfo {
    QString name; // the `base` or `type` text as written, prefix included
    bool isExtension = false;
};

// Everything the rows, the walk and the checks derive from one declaration (after `ref` is resolved).
// How a stored value must convert by its base type.
enum class ValueKind : unsigned char { Text, Integer, Float, Date };

struct XSDDeclInfo {
    const TXMLNode* decl = nullptr;
    bool isAttribute = false;
    QString name;           // `name`
    QString typeText;       // `type` as written
    QString id;             // `id`
    QString nillable;       // `nillable`
    QString use;            // `use`
    QString documentation;  // annotation/documentation
    QString caption;        // documentation, else the name
    BaseTypeInfo base;      // base type of the declaration
    XMLPropAttrs attrs = 0; // row flags before any dictionary is consulted
    bool hasEnumeration = false;
    QStringList enumeration; // enumeration values in document order
    QString dictionaryName;  // `id` less its "_" when it names a dictionary field
    QString localListName;   // set for "localDict_" ids
    int editMaxLength = 255; // inline maxLength facet only (what the in-place editor accepts)
    QString validChars;      // empty: any character
    bool required = false;   // nillable exactly "false" or use exactly "required"
    bool isBoolean = false;
    bool isDate = false;
    bool isDateTime = false;
    ValueKind valueKind = ValueKind::Text;
    // Facets for checking values: inline simpleType, else the named type, else the named base.
    QString pattern;
    QString patternExplanation;
    mutable const QRegularExpression* patternRegex = nullptr; // compiled on first use by the view
    // For the record walk: the type definition (global definition named by `type` or `ref`, else the
    // declaration; nullptr for a built-in `type`) and whether it holds a complex type at some depth.
    const TXMLNode* walkTypeDef = nullptr;
    bool walkTypeDefIsComplex = false;
    // The type a typed value is tidied by: `type`, else the inline simpleType/restriction's `base`.
    QString normaliseType;
    QString maxLengthText;
    int maxLengthLimit = 65535; // maxLength as a number; 65535 when absent or not a number
};

// One attribute or element declaration of a content model, in document order, with its occurrences.
struct XSDParticle {
    const TXMLNode* decl = nullptr;
    bool isAttribute = false;
    QString name;          // `name`, else `ref`
    int minOccurs = 1;     // 1 when absent
    int maxOccurs = 1;     // 1 when absent, 10000 for "unbounded"
    bool inChoice = false; // the declaration's parent is a choice
    // Filled on first use by the row building: the facts of the declaration after `ref` is resolved.
    mutable const XSDDeclInfo* resolved = nullptr;
};
using XSDContent = std::vector<XSDParticle>;

class XSDSchema {
public:
    explicit XSDSchema(const TXMLNode& schemaRoot);
    XSDSchema(const XSDSchema&) = delete;
    XSDSchema& operator=(const XSDSchema&) = delete;

    const TXMLNode& Root() const { return *m_root; }
    // The root element's name up to and including its first ":" ("xsd:"), else empty.
    const QString& Prefix() const { return m_prefix; }

    // Tag names with the schema prefix.
    struct Tags {
        QString element, attribute, complexType, simpleType, simpleContent, complexContent, extension,
            restriction, sequence, choice, all, annotation, documentation, appinfo, enumeration, pattern,
            maxLength;
        // Built-in type names with the prefix.
        QString xsBoolean, xsDate, xsDateTime, xsTime, xsInteger, xsPositiveInteger, xsNonNegativeInteger,
            xsFloat, xsDecimal;
    };
    const Tags& Tag() const { return m_tags; }
    // The prefix followed by a built-in type's name ("xsd:date").
    QString Builtin(QStringView local) const { return m_prefix + local.toString(); }

    // The first direct child of the root whose `name` is exactly `name`; nullptr when none.
    const TXMLNode* Global(QStringView name) const;
    // The first direct child of the root that is an element declaration named `name`.
    const TXMLNode* GlobalElement(QStringView name) const;

    // `ref` resolved against the root's children; the declaration itself without `ref`. Throws EQrtError
    // "Error in XSD Schema: referenced type %s not found".
    const TXMLNode* ResolveRef(const TXMLNode* declaration) const;

    // Derived facts of a declaration (pass the resolved declaration). Never null.
    const XSDDeclInfo& Info(const TXMLNode* declaration) const;

    // The first element (or attribute) declaration named `name` in the subtree of `from`, found as
    // FindDeep does, cached.
    const TXMLNode* FindDeclBelow(const TXMLNode* from, bool attribute, const QString& name) const;
    // True when some element declaration of the schema refers to `name` through `ref`.
    bool IsReferenced(const QString& name) const;
    // True when the whole value matches the declaration's pattern facet (`info.pattern`, not empty).
    // Throws EQrtError naming the pattern when it cannot be compiled.
    bool PatternMatches(const XSDDeclInfo& info, QStringView value) const;
    // The same for any XSD pattern.
    bool PatternMatches(const QString& pattern, QStringView value) const;

    // True when some prefix+"complexType" lies anywhere below `node`.
    bool ContainsComplexType(const TXMLNode* node) const;

    // The base type of a declaration as the forms define it (not cached; Info() holds it).
    BaseTypeInfo BaseTypeOf(const TXMLNode* declaration) const;
    // The node the row flags and the value list are read from: the global definition named by a
    // non-built-in `type`, else by `ref`, else the declaration; nullptr when the name is unknown.
    const TXMLNode* TypeNodeOf(const TXMLNode* declaration) const;

    // The attribute and element declarations under a declaration, flattened in document order: those
    // of the global definition named by `type` or `ref`, else of the declaration itself, looking into
    // unnamed complex types, simple content, extensions, restrictions, sequences and choices. nullptr
    // when `type` or `ref` names no global definition (built-in types have no content).
    const XSDContent* ContentOf(const TXMLNode* declaration) const;

    // Helpers on the tree: the first direct child with that tag, and a chain of them.
    static const TXMLNode* ChildTag(const TXMLNode* node, const QString& tag);
    static const TXMLNode* ChildPath(const TXMLNode* node, std::initializer_list<const QString*> tags);

private:
    void FillInfo(XSDDeclInfo& info) const;
    void Inspect(const TXMLNode* node, BaseTypeInfo& b) const;
    const TXMLNode* EnumerationOf(const TXMLNode* node) const;

    const TXMLNode* m_root;
    QString m_prefix;
    Tags m_tags;
    QHash<QString, const TXMLNode*> m_globals;
    QHash<QString, const TXMLNode*> m_globalElements;
    mutable QHash<const TXMLNode*, std::shared_ptr<XSDDeclInfo>> m_info;
    mutable QHash<const TXMLNode*, bool> m_hasComplex;
    mutable QHash<std::pair<const TXMLNode*, QString>, const TXMLNode*> m_elementBelow;
    mutable QHash<std::pair<const TXMLNode*, QString>, const TXMLNode*> m_attributeBelow;
    mutable std::unique_ptr<QSet<QString>> m_referenced;
    mutable QHash<const TXMLNode*, std::shared_ptr<const XSDContent>> m_content;
    void Flatten(const TXMLNode* source, XSDContent& out) const;
};

} // namespace qv
