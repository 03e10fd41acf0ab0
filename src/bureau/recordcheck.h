#pragma once
// The bureau's check of a received record and the field list of its text document.
#include <QByteArray>
#include <QString>

namespace qv {
class TXMLNode;
}

namespace qv::bureau {

class SchemaCatalog;
struct SchemaEntry;

struct CheckOutcome {
    bool ok = false;
    int code = 0; // response code of a refusal (1xx)
    QString text; // what is wrong, for the lender's operator
};

// Refusal codes: 101 not XML, 102 schema not served, 103 root not a record template of the schema,
// 104 VisualPart or RecordInfo missing, 105 no field filled in, 106 fields that fail the schema's value
// checks (the text lists them as record preparation does).
CheckOutcome checkRecord(const QByteArray& recordXml, const SchemaCatalog& schemas);

// The field lines of a record part as the client renders them ("documentation: [value]" + CR LF).
QString renderFieldLines(TXMLNode& visualPart, const SchemaEntry* schema);

} // namespace qv::bureau
