#pragma once
// Stateless helpers over values and records: canonical spelling of values by XSD type, the walk over
// every leaf field of a record with its declaration, the visitors built on it, and two string helpers
// for file names and serial numbers.
#include "schema/xsdschema.h"
#include "xml/xmlnode.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace qv {

// The bureau's canonical spelling of a value of the given type: the bare type name from the schema
// ("CurrencyAmountType"), a date type ("xsd:date") or empty.
QString NormaliseValue(const QString& value, const QString& typeName);

// node, its declaration (nullptr when the schema has none), the declaration's `type`, `nillable` and
// annotation/documentation texts.
using FieldVisitor = std::function<void(TXMLNode& node, const TXMLNode* declaration, const QString& type,
                                        const QString& nillable, const QString& documentation)>;

// Visits every leaf field below and including `node`. `context` is the schema node whose subtree holds
// the node's declaration (a declaration, a type definition or the schema root); with a null schema or
// context nothing is declared. With `withAttributes` each element's attributes are visited first.
void WalkRecord(const XSDSchema* schema, const TXMLNode* context, TXMLNode& node, const FieldVisitor& visitor,
                bool withAttributes);

// An empty element gets xsi:nil="true"; a filled one loses every xsi:nil. Other nodes are left alone.
void MarkNil(TXMLNode& node);
// NormaliseValue on the field, then MarkNil, then digits only for "InsuranceNum" and "INN".
void NormaliseField(TXMLNode& node, const TXMLNode* declaration, const QString& type, const QString& nillable,
                    const QString& documentation);

// Composes the human-readable field list ("documentation: [value]" lines).
class RenderFieldLine {
public:
    explicit RenderFieldLine(const QString& schemaPrefix)
        : m_booleanType(schemaPrefix + QLatin1String("boolean")) {}
    void operator()(TXMLNode& node, const TXMLNode* declaration, const QString& type, const QString& nillable,
                    const QString& documentation);
    const QString& Text() const { return m_text; }
    void Clear() { m_text.clear(); }

private:
    QString m_booleanType;
    QString m_text;
};

// A file name part that is safe to put into a folder: the characters " ? < > [ ] \ / | * are dropped,
// ":" becomes "-", CR and LF become blanks, other control characters are dropped, and runs of dots
// shrink to one dot, so the result never names a parent folder or a path. A result of "." becomes empty;
// callers must treat an empty result as "no name".
QString SanitiseFileName(const QString& text);

// "0A:FF:10": each byte as two upper-case hexadecimal digits, joined by ":".
QString HexWithColons(const QByteArray& bytes);

} // namespace qv
