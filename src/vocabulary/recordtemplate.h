#pragma once
// The template of a record, known from its XML alone.
#include "vocabulary/vocabulary.h"

#include <QByteArrayView>

namespace qv {

class TXMLNode;

// The root element's name picks the base template (an unknown root counts as NPRecord); Natural and
// Juridical are refined by RecordInfo/OperationType. When that must be read and cannot be (no
// RecordInfo, for example), the template is Natural with `quietErrors` set; without it the failure
// (EQrtError) propagates.
RecordTemplate RecordTemplateOf(const TXMLNode& record, bool quietErrors);

// The same from the stored Windows-1251 bytes; a document that does not parse fails likewise.
RecordTemplate RecordTemplateOf(QByteArrayView cp1251Xml, bool quietErrors);

} // namespace qv
