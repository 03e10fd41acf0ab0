/*
 * Builds SOAP 1.1 request envelopes and parses answers with Qt's streaming XML classes, comparing
 * namespace URIs rather than prefixes. writeSoapRequest nests one operation element in Envelope
 * and Body, with one child per parameter and binary values written as base64. readSoapAnswer walks
 * the envelope and treats the first body element as either a fault or the operation's Response,
 * whose service-namespace children go into the outputs table. It then reads on to the end, so
 * malformed text anywhere fails. decodeBase64 is a strict decoder for output values that may be
 * wrapped across lines.
 */
#include "soapcodec.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace qv::comm {

namespace {

// Built once on first use and shared, so the many comparisons below do not convert from Latin-1
// each time.
const QString& soapNs() {
    static const QString ns = QString::fromLatin1(kSoapNamespace);
    return ns;
}

const QString& serviceNs() {
    static const QString ns = QString::fromLatin1(kServiceNamespace);
    return ns;
}

// Reads the fault's children; faultcode and faultstring are unqualified in SOAP 1.1, but a qualified
// form is accepted as well.
void readFault(QXmlStreamReader& xml, SoapAnswer& answer) {
    // Set before the children are read, so a Fault with no faultcode or faultstring still marks
    // the answer as a fault.
    answer.isFault = true;
    // Returns false at the Fault's end tag, which leaves the reader where the caller's body loop
    // expects it.
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == u"faultcode")
            answer.faultCode = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        else if (name == u"faultstring")
            answer.faultString = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        else
            xml.skipCurrentElement();
    }
}

} // namespace

QByteArray writeSoapRequest(const QString& operation, const QList<SoapParam>& params) {
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument();
    // Declared before the start element, so the soap prefix is bound on Envelope itself.
    xml.writeNamespace(soapNs(), QStringLiteral("soap"));
    xml.writeStartElement(soapNs(), QStringLiteral("Envelope"));
    xml.writeStartElement(soapNs(), QStringLiteral("Body"));
    // Declared just ahead of the operation element, so the prefix is bound there and every
    // parameter child reuses it.
    xml.writeNamespace(serviceNs(), QStringLiteral("q"));
    xml.writeStartElement(serviceNs(), operation);
    for (const SoapParam& p : params) {
        // Text values are escaped by the writer; binary values become base64, which Latin-1
        // carries unchanged.
        xml.writeTextElement(serviceNs(), p.name,
                             p.isBinary ? QString::fromLatin1(p.bytes.toBase64()) : p.text);
    }
    // These three calls close the operation, Body and Envelope, in that order.
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

bool readSoapAnswer(const QByteArray& body, const QString& operation, SoapAnswer& answer, QString& error) {
    // Cleared first, so a failed read leaves no outputs or fault fields from an earlier call.
    answer = {};
    QXmlStreamReader xml(body);
    auto fail = [&](const QString& why) {
        error = why;
        return false;
    };
    // The root must be Envelope in the SOAP 1.1 namespace; a parse error at the very start is
    // reported as itself.
    if (!xml.readNextStartElement() || xml.name() != u"Envelope" || xml.namespaceUri() != soapNs())
        return fail(xml.hasError() ? xml.errorString() : QStringLiteral("the answer is no SOAP envelope"));
    bool body_ = false;
    bool content = false;
    // Header and any other non-Body children of the envelope are skipped.
    while (xml.readNextStartElement()) {
        if (xml.namespaceUri() != soapNs() || xml.name() != u"Body") {
            xml.skipCurrentElement();
            continue;
        }
        body_ = true;
        while (xml.readNextStartElement()) {
            if (content) { // only the first element of the body counts
                xml.skipCurrentElement();
                continue;
            }
            content = true;
            // A fault counts as content, so an answer holding only a Fault returns true with
            // isFault set.
            if (xml.namespaceUri() == soapNs() && xml.name() == u"Fault") {
                readFault(xml, answer);
                continue;
            }
            // For operation "Upload" only UploadResponse in the service namespace is accepted;
            // anything else ends the read with an error naming the element.
            if (xml.namespaceUri() != serviceNs() ||
                xml.name() != QString(operation + QStringLiteral("Response")))
                return fail(QStringLiteral("unexpected answer element {%1}%2")
                                .arg(xml.namespaceUri().toString(), xml.name().toString()));
            // Children in other namespaces are skipped; a repeated local name keeps the last text,
            // since insert replaces.
            while (xml.readNextStartElement()) {
                if (xml.namespaceUri() != serviceNs()) {
                    xml.skipCurrentElement();
                    continue;
                }
                const QString name = xml.name().toString();
                // IncludeChildElements flattens nested markup to its text instead of raising an
                // error.
                answer.outputs.insert(name, xml.readElementText(QXmlStreamReader::IncludeChildElements));
            }
        }
    }
    // Reading on to the end makes sure the whole text is well-formed.
    while (!xml.atEnd() && !xml.hasError())
        xml.readNext();
    if (xml.hasError())
        return fail(QStringLiteral("XML error at line %1: %2").arg(xml.lineNumber()).arg(xml.errorString()));
    // A missing Body and an empty Body both fail with the same message.
    if (!body_ || !content) return fail(QStringLiteral("the SOAP body is empty"));
    return true;
}

bool decodeBase64(const QString& text, QByteArray& out) {
    QByteArray compact;
    compact.reserve(text.size());
    // Only these four ASCII white-space characters are dropped; any non-ASCII character rejects
    // the whole text.
    for (QChar c : text) {
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') continue;
        if (c.unicode() > 0x7F) return false;
        compact.append(char(c.unicode()));
    }
    // With AbortOnBase64DecodingErrors the decoder reports failure instead of skipping bad
    // characters, so "QQ==" gives the byte 'A' but "Q!Q==" fails.
    auto result = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return false;
    // out is written only on success; on failure it keeps its earlier content.
    out = std::move(*result);
    return true;
}

} // namespace qv::comm
