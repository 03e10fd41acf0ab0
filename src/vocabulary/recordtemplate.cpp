/*
 * Works out a record's template from its XML. The root element's name picks the base template, and
 * only a Natural or Juridical base goes on to read RecordInfo/OperationType to refine it. Both
 * public overloads pass the lookup to quietly, with the flag and Natural as the fallback.
 */
#include "vocabulary/recordtemplate.h"

#include "common/errors.h"
#include "xml/xmlnode.h"

namespace qv {

namespace {

// Throws EQrtError naming the missing element, so a record without the expected structure fails
// here rather than later.
const TXMLNode& requireChild(const TXMLNode& parent, const QString& name) {
    const TXMLNode* child = parent.Children().FindChild(name);
    if (!child) throw EQrtError(QStringLiteral("Не найден элемент ") + name + QStringLiteral(" в XML"));
    return *child;
}

RecordTemplate templateOf(const TXMLNode& record) {
    const SchemaRoot root = vocabulary::schemaRootFromText(record.Name()).value_or(SchemaRoot::NPRecord);
    const RecordTemplate base = vocabulary::baseTemplate(root);
    // Templates other than Natural and Juridical return before requireChild, so those records need
    // no RecordInfo at all.
    if (base != RecordTemplate::Natural && base != RecordTemplate::Juridical) return base;
    const TXMLNode& info = requireChild(record, QStringLiteral("RecordInfo"));
    const TXMLNode& operation = requireChild(info, QStringLiteral("OperationType"));
    return vocabulary::refineTemplate(base, operation.GetText());
}

} // namespace

RecordTemplate RecordTemplateOf(const TXMLNode& record, bool quietErrors) {
    return quietly(quietErrors, RecordTemplate::Natural, [&] { return templateOf(record); });
}

RecordTemplate RecordTemplateOf(QByteArrayView cp1251Xml, bool quietErrors) {
    return quietly(quietErrors, RecordTemplate::Natural, [&] {
        // The bytes are parsed first, so a document that does not parse fails inside the same
        // quietly call as a missing element.
        const auto record = TXMLNode::FromBytes(cp1251Xml);
        return templateOf(*record);
    });
}

} // namespace qv
