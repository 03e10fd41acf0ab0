/*
 * Holds the one table of the input service's operations, each with its call number and its input
 * and output parameters. Both the dispatcher's name lookup and the WSDL description are derived
 * from this table. operations() builds the table once, as a function-local static, so the pointers
 * that findOperation hands out stay valid for the whole run. wsdlDocument walks the same table
 * four times, writing the schema elements, the messages, the port type and the SOAP binding in
 * that order. An operation added to the table therefore appears in every section of the WSDL with
 * no further code.
 */
#include "bureau/operations.h"

#include "bureau/soap.h"

#include <QXmlStreamWriter>

namespace qv::bureau {

namespace {
// One-letter aliases keep the table rows short; L is the Bool alias because B is already Base64.
constexpr auto T = ParamKind::Text;
constexpr auto B = ParamKind::Base64;
constexpr auto I = ParamKind::Int;
constexpr auto L = ParamKind::Bool;
} // namespace

const QList<OperationDef>& operations() {
    // Initialised on the first call only; the language makes that initialisation happen once even
    // when threads race, and nothing changes the list afterwards. Inputs are in request order and
    // outputs in response order; ServerResult is not listed because writeSequence adds it. An
    // empty input list, as for TestClientCertificate and GetSchemaList, means the request carries
    // no parameters; SendAttachment returns nothing but ServerResult.
    static const QList<OperationDef> ops = {
        {"SendRecord",
         8,
         {{"Marker", T}, {"RecordXml", B}, {"RequestId", T}},
         {{"Marker", T}, {"ServerNumber", T}}},
        {"GetDocumentState",
         10,
         {{"Marker", T}, {"ServerNumber", T}},
         {{"Marker", T},
          {"State", I},
          {"ResponseCode", I},
          {"ResponseText", T},
          {"SignedCopyReceived", L},
          {"Reserved", I}}},
        {"GetTextDocument", 11, {{"Marker", T}, {"ServerNumber", T}}, {{"Marker", T}, {"Document", B}}},
        {"SendSignedDocument", 12, {{"Marker", T}, {"ServerNumber", T}, {"Document", B}}, {{"Marker", T}}},
        {"GetServiceVersion",
         13,
         {{"ProgramVersion", T}, {"ComponentVersion", T}},
         {{"ProgramVersion", T}, {"ComponentVersion", T}, {"ServiceVersion", T}}},
        {"TestClientCertificate",
         14,
         {},
         {{"CertificateText", T},
          {"Registered", L},
          {"Append", L},
          {"Change", L},
          {"Sign", L},
          {"CertManagement", L},
          {"ReportQueries", L},
          {"BureauAdmin", L},
          {"BureauSupervisor", L},
          {"FullCHQueries", L}}},
        {"GetTicket", 15, {{"Marker", T}, {"ServerNumber", T}}, {{"Marker", T}, {"Ticket", B}}},
        {"GetConfiguration", 16, {{"Marker", T}}, {{"Marker", T}, {"ConfigurationXml", B}}},
        {"GetCertificateList", 17, {{"ListName", T}}, {{"ListXml", B}}},
        {"GetRecordByQuery",
         19,
         {{"Marker", T}, {"QueryServerNumber", T}, {"ItemId", T}},
         {{"Marker", T}, {"RecordXml", B}}},
        {"GetCorrespondence",
         22,
         {{"Marker", T}, {"Acknowledged", T}, {"After", T}},
         {{"Marker", T}, {"RegistrationNumber", T}, {"MessageXml", B}, {"MessageDocument", B}}},
        {"SendRecordRequest",
         23,
         {{"Marker", T}, {"ServerNumber", T}, {"RequestXml", B}, {"RequestText2", B}},
         {{"Marker", T}, {"ServerNumber", T}, {"AnswerXml", B}, {"AnswerText2", B}}},
        {"GetSchemaList", 24, {}, {{"ListXml", B}}},
        {"GetSchema", 25, {{"Name", T}, {"Version", T}}, {{"SchemaText", B}}},
        {"GetReport",
         27,
         {{"Marker", T}, {"ServerNumber", T}, {"QueryXml", B}, {"QueryDocument", B}, {"RequestId", T}},
         {{"Marker", T}, {"ServerNumber", T}, {"ReportXml", B}, {"ReportDocument", B}}},
        {"SendAttachment", 28, {{"AttachmentId", T}, {"Data", B}}, {}},
    };
    return ops;
}

// Linear, case-sensitive search over the sixteen entries. The pointer returned points into the
// static table, so it never dangles. The first match is returned, and every name in the table is
// distinct.
const OperationDef* findOperation(const QString& name) {
    for (const auto& op : operations()) {
        if (name == QLatin1String(op.name)) return &op;
    }
    return nullptr;
}

namespace {

// The XSD type that the WSDL declares for a parameter kind. Bool is declared as xsd:int, the same
// as Int, so a WSDL reader sees those parameters as integers.
QString xsdType(ParamKind k) {
    switch (k) {
    case ParamKind::Base64:
        return QStringLiteral("xsd:base64Binary");
    case ParamKind::Int:
        return QStringLiteral("xsd:int");
    case ParamKind::Bool:
        return QStringLiteral("xsd:int");
    case ParamKind::Text:
        // Text leaves the switch and takes the xsd:string return below, as any value outside the
        // four enumerators would.
        break;
    }
    return QStringLiteral("xsd:string");
}

// Writes one global element whose anonymous complex type holds a sequence of the parameters in
// table order. With withResult, an int ServerResult comes first; that is how every response
// element carries its result ahead of the outputs.
void writeSequence(QXmlStreamWriter& w, const QString& element, const QList<ParamDef>& params,
                   bool withResult) {
    w.writeStartElement(QStringLiteral("xsd:element"));
    w.writeAttribute(QStringLiteral("name"), element);
    w.writeStartElement(QStringLiteral("xsd:complexType"));
    w.writeStartElement(QStringLiteral("xsd:sequence"));
    auto one = [&](const QString& name, const QString& type) {
        w.writeEmptyElement(QStringLiteral("xsd:element"));
        w.writeAttribute(QStringLiteral("name"), name);
        w.writeAttribute(QStringLiteral("type"), type);
        // Every child is optional, so a request or response that leaves out a parameter still
        // matches the schema.
        w.writeAttribute(QStringLiteral("minOccurs"), QStringLiteral("0"));
    };
    if (withResult) one(QStringLiteral("ServerResult"), QStringLiteral("xsd:int"));
    for (const auto& p : params)
        one(QLatin1String(p.name), xsdType(p.kind));
    // Closes sequence, complexType and element, in the reverse of the order they were opened.
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndElement();
}

} // namespace

// The whole document is written in one pass into the byte array, with auto-formatting so that it
// is indented for readers.
QByteArray wsdlDocument(const QString& address) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("wsdl:definitions"));
    w.writeAttribute(QStringLiteral("xmlns:wsdl"), QStringLiteral("http://schemas.xmlsoap.org/wsdl/"));
    w.writeAttribute(QStringLiteral("xmlns:soap"), QStringLiteral("http://schemas.xmlsoap.org/wsdl/soap/"));
    w.writeAttribute(QStringLiteral("xmlns:xsd"), QStringLiteral("http://www.w3.org/2001/XMLSchema"));
    // Binding q to the service namespace lets references such as q:SendRecordIn and q:QRTInputSoap
    // below resolve to the messages and types defined in this document.
    w.writeAttribute(QStringLiteral("xmlns:q"), serviceNs());
    w.writeAttribute(QStringLiteral("targetNamespace"), serviceNs());
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("QRTInput"));

    w.writeStartElement(QStringLiteral("wsdl:types"));
    w.writeStartElement(QStringLiteral("xsd:schema"));
    w.writeAttribute(QStringLiteral("targetNamespace"), serviceNs());
    w.writeAttribute(QStringLiteral("elementFormDefault"), QStringLiteral("qualified"));
    // Two elements per operation: the request element named after the operation, e.g. SendRecord,
    // and the response element SendRecordResponse, which starts with ServerResult.
    for (const auto& op : operations()) {
        const QString name = QLatin1String(op.name);
        writeSequence(w, name, op.inputs, false);
        writeSequence(w, name + QStringLiteral("Response"), op.outputs, true);
    }
    w.writeEndElement();
    w.writeEndElement();

    for (const auto& op : operations()) {
        const QString name = QLatin1String(op.name);
        // Two messages per operation. NameIn points at the request element, and NameOut points at
        // NameResponse; the conditional adds that suffix only for Out.
        for (const QString& suffix : {QStringLiteral("In"), QStringLiteral("Out")}) {
            w.writeStartElement(QStringLiteral("wsdl:message"));
            w.writeAttribute(QStringLiteral("name"), name + suffix);
            w.writeEmptyElement(QStringLiteral("wsdl:part"));
            w.writeAttribute(QStringLiteral("name"), QStringLiteral("parameters"));
            w.writeAttribute(QStringLiteral("element"),
                             QStringLiteral("q:") + name +
                                 (suffix == QLatin1String("Out") ? QStringLiteral("Response") : QString()));
            w.writeEndElement();
        }
    }

    // The single port type lists each operation with the In and Out messages written just above;
    // the names must match them exactly.
    w.writeStartElement(QStringLiteral("wsdl:portType"));
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("QRTInputSoap"));
    for (const auto& op : operations()) {
        const QString name = QLatin1String(op.name);
        w.writeStartElement(QStringLiteral("wsdl:operation"));
        w.writeAttribute(QStringLiteral("name"), name);
        w.writeEmptyElement(QStringLiteral("wsdl:input"));
        w.writeAttribute(QStringLiteral("message"), QStringLiteral("q:") + name + QStringLiteral("In"));
        w.writeEmptyElement(QStringLiteral("wsdl:output"));
        w.writeAttribute(QStringLiteral("message"), QStringLiteral("q:") + name + QStringLiteral("Out"));
        w.writeEndElement();
    }
    w.writeEndElement();

    w.writeStartElement(QStringLiteral("wsdl:binding"));
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("QRTInputSoap"));
    w.writeAttribute(QStringLiteral("type"), QStringLiteral("q:QRTInputSoap"));
    w.writeEmptyElement(QStringLiteral("soap:binding"));
    w.writeAttribute(QStringLiteral("transport"), QStringLiteral("http://schemas.xmlsoap.org/soap/http"));
    // Document style with literal bodies means each SOAP body is exactly the schema element from
    // the types section, with no encoding wrappers.
    w.writeAttribute(QStringLiteral("style"), QStringLiteral("document"));
    for (const auto& op : operations()) {
        const QString name = QLatin1String(op.name);
        w.writeStartElement(QStringLiteral("wsdl:operation"));
        w.writeAttribute(QStringLiteral("name"), name);
        w.writeEmptyElement(QStringLiteral("soap:operation"));
        // The SOAPAction is the service namespace, then '#', then the operation name.
        w.writeAttribute(QStringLiteral("soapAction"), serviceNs() + QStringLiteral("#") + name);
        w.writeAttribute(QStringLiteral("style"), QStringLiteral("document"));
        for (const QString& dir : {QStringLiteral("wsdl:input"), QStringLiteral("wsdl:output")}) {
            w.writeStartElement(dir);
            w.writeEmptyElement(QStringLiteral("soap:body"));
            w.writeAttribute(QStringLiteral("use"), QStringLiteral("literal"));
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    w.writeEndElement();

    // The single port ties the binding to `address`; the caller supplies it, and the server builds
    // it from its own scheme and public port.
    w.writeStartElement(QStringLiteral("wsdl:service"));
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("QRTInput"));
    w.writeStartElement(QStringLiteral("wsdl:port"));
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("QRTInputSoap"));
    w.writeAttribute(QStringLiteral("binding"), QStringLiteral("q:QRTInputSoap"));
    w.writeEmptyElement(QStringLiteral("soap:address"));
    w.writeAttribute(QStringLiteral("location"), address);
    w.writeEndElement();
    w.writeEndElement();

    // Closes wsdl:definitions; writeEndDocument then ends the document.
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

} // namespace qv::bureau
