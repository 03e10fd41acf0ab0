#pragma once
// The check of a whole record (or one part of it) against its XSD template, field by field, with no
// user interface: record preparation lists the problems for the operator, the bureau service refuses a
// record that has any.
#include "schema/xsdschema.h"
#include "xml/xmlnode.h"

#include <QList>
#include <QString>

namespace qv {

struct FieldProblem {
    QString path;         // element names from below the record's top element, joined with "/"
    QString caption;      // the declaration's annotation/documentation (empty when none)
    QString xml;          // the element written compactly
    QString message;      // the reason, in the operator's words
    bool declared = true; // false: the element has no declaration in the schema
};

// Checks every leaf element below and including `element` (see WalkRecord for `context`). Per element,
// in this order: a nil element that may not be nil; an element without declaration; the pattern (fixed
// W3C patterns for date, dateTime and time; otherwise the facet of the declaration, its named type or
// its named base) with the age and issue-date plausibility checks; the enumeration; the maximum length
// in characters. A pattern that cannot be compiled is reported as a problem of the field.
QList<FieldProblem> CheckRecordFields(const XSDSchema& schema, const TXMLNode* context,
                                      const TXMLNode& element, int currentYear);
// The same with the current year.
QList<FieldProblem> CheckRecordFields(const XSDSchema& schema, const TXMLNode* context,
                                      const TXMLNode& element);

// Checks a record's top element against a whole schema (declarations are looked up from the root).
QList<FieldProblem> CheckRecordXml(const TXMLNode& schemaRoot, const TXMLNode& record);

// Checks `element` against its own declaration (a global element of the template or one nested in it):
// the declaration's parent serves as the context, so the declaration itself is found first.
QList<FieldProblem> CheckElementAgainstDeclaration(const TXMLNode& declaration, const TXMLNode& element);

// One entry of the preparation's error text: "Элемент: caption; код XML: xml\r\nreason\r\n\r\n", or for
// an undeclared element "Код XML: xml\r\nОписание элемента отсутствует в схеме XML\r\n\r\n".
QString FormatFieldProblem(const FieldProblem& problem);

} // namespace qv
