/*
 * Reads a SOAP 1.1 request with QXmlStreamReader, pulling only start and end tags through nextTag
 * so that a DTD or stray text ends in a client fault, and writes answers and faults with
 * QXmlStreamWriter through a shared envelope opening and closing. The request parser keeps the
 * operation's local name and the text of its simple parameter elements. Every refusal is a
 * SoapFault marked as the client's, thrown rather than returned. Base64 and integer parameters
 * have their own checks, which name the offending parameter in the fault.
 */
#include "bureau/soap.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace qv::bureau {

namespace {

// Marked as the client's fault, so it answers with faultcode soap:Client.
[[noreturn]] void clientFault(const QString& message) {
    throw SoapFault(true, message);
}

QString readerError(const QXmlStreamReader& r) {
    return QStringLiteral("Malformed XML at line %1, column %2: %3")
        .arg(r.lineNumber())
        .arg(r.columnNumber())
        .arg(r.errorString());
}

// Moves to the next start or end element; a DTD is refused (no entity games with the service).
QXmlStreamReader::TokenType nextTag(QXmlStreamReader& r) {
    // Comments, processing instructions and white-space text are skipped; any other text is
    // refused.
    while (!r.atEnd()) {
        const auto t = r.readNext();
        if (t == QXmlStreamReader::DTD)
            clientFault(QStringLiteral("Document type declarations are not accepted"));
        if (t == QXmlStreamReader::StartElement || t == QXmlStreamReader::EndElement) return t;
        if (t == QXmlStreamReader::Characters && !r.isWhitespace()) {
            clientFault(QStringLiteral("Unexpected text in the envelope"));
        }
    }
    // At the end of input a reader error becomes a "Malformed XML" fault; otherwise the caller
    // sees EndDocument.
    if (r.hasError()) clientFault(readerError(r));
    return QXmlStreamReader::EndDocument;
}

} // namespace

SoapRequest parseSoapRequest(QByteArrayView body) {
    // fromRawData does not copy, so the reader works on the caller's bytes, which outlive it
    // within this call.
    QXmlStreamReader r(QByteArray::fromRawData(body.data(), body.size()));
    const QString soapNs = soapEnvelopeNs();
    const QString ns = serviceNs();
    SoapRequest req;

    if (nextTag(r) != QXmlStreamReader::StartElement || r.namespaceUri() != soapNs ||
        r.name() != QLatin1String("Envelope")) {
        if (r.hasError()) clientFault(readerError(r));
        clientFault(QStringLiteral("Not a SOAP 1.1 envelope"));
    }
    bool bodySeen = false;
    // Walks the children of Envelope; only soap:Body is entered and any other element is skipped
    // whole.
    while (nextTag(r) == QXmlStreamReader::StartElement) {
        if (r.namespaceUri() == soapNs && r.name() == QLatin1String("Body")) {
            if (bodySeen) clientFault(QStringLiteral("The envelope has two bodies"));
            bodySeen = true;
            while (nextTag(r) == QXmlStreamReader::StartElement) {
                if (!req.operation.isEmpty())
                    clientFault(QStringLiteral("The body carries more than one operation"));
                if (r.namespaceUri() != ns) {
                    clientFault(QStringLiteral("Unknown operation {%1}%2")
                                    .arg(r.namespaceUri().toString(), r.name().toString()));
                }
                req.operation = r.name().toString();
                // Each child of the operation element is one parameter.
                while (nextTag(r) == QXmlStreamReader::StartElement) {
                    const bool ours = r.namespaceUri() == ns;
                    const QString name = r.name().toString();
                    // A parameter that holds child elements sets a reader error instead of
                    // returning text.
                    const QString value = r.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
                    if (r.hasError()) {
                        clientFault(QStringLiteral("Parameter %1 of %2 is not a simple value: %3")
                                        .arg(name, req.operation, r.errorString()));
                    }
                    // Parameters of other namespaces are read and dropped; of two with the same
                    // name, the first wins.
                    if (ours && !req.params.contains(name)) req.params.insert(name, value);
                }
            }
        } else {
            r.skipCurrentElement(); // soap:Header and the like carry nothing for this service
            if (r.hasError()) clientFault(readerError(r));
        }
    }
    // The rest of the document must still be well-formed.
    while (!r.atEnd()) {
        // Reads on past the Envelope's end so that trailing elements and malformed tails are still
        // refused.
        if (r.readNext() == QXmlStreamReader::StartElement)
            clientFault(QStringLiteral("Content after the envelope"));
    }
    if (r.hasError()) clientFault(readerError(r));
    if (!bodySeen) clientFault(QStringLiteral("The envelope has no body"));
    if (req.operation.isEmpty()) clientFault(QStringLiteral("The body names no operation"));
    return req;
}

namespace {

// The namespace is declared before Envelope so that it takes the "soap" prefix; Envelope and Body
// are left open for the caller's content.
void startEnvelope(QXmlStreamWriter& w) {
    w.setAutoFormatting(false);
    w.writeStartDocument();
    w.writeNamespace(soapEnvelopeNs(), QStringLiteral("soap"));
    w.writeStartElement(soapEnvelopeNs(), QStringLiteral("Envelope"));
    w.writeStartElement(soapEnvelopeNs(), QStringLiteral("Body"));
}

// Closes Body and Envelope, in that order.
void endEnvelope(QXmlStreamWriter& w) {
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
}

} // namespace

QByteArray writeSoapResponse(const QString& operation, int serverResult, const SoapOutputs& outputs) {
    QByteArray out;
    out.reserve(512);
    QXmlStreamWriter w(&out);
    startEnvelope(w);
    // The service namespace is declared on the response element with prefix "q".
    w.writeNamespace(serviceNs(), QStringLiteral("q"));
    w.writeStartElement(serviceNs(), operation + QStringLiteral("Response"));
    w.writeTextElement(serviceNs(), QStringLiteral("ServerResult"), QString::number(serverResult));
    for (const auto& [name, value] : outputs)
        w.writeTextElement(serviceNs(), name, value);
    w.writeEndElement();
    endEnvelope(w);
    return out;
}

QByteArray writeSoapFault(bool clientFault, const QString& message) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    startEnvelope(w);
    w.writeStartElement(soapEnvelopeNs(), QStringLiteral("Fault"));
    // faultcode and faultstring are unqualified in SOAP 1.1.
    w.writeTextElement(QStringLiteral("faultcode"),
                       clientFault ? QStringLiteral("soap:Client") : QStringLiteral("soap:Server"));
    w.writeTextElement(QStringLiteral("faultstring"), message);
    w.writeEndElement();
    endEnvelope(w);
    return out;
}

QByteArray decodeBase64Param(QStringView text, const QString& paramName) {
    QByteArray compact;
    compact.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Spaces, tabs and line breaks may split the text anywhere and are dropped before
        // decoding.
        if (u == u' ' || u == u'\t' || u == u'\r' || u == u'\n') continue;
        const bool alphabet = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                              (u >= u'0' && u <= u'9') || u == u'+' || u == u'/' || u == u'=';
        if (!alphabet) clientFault(QStringLiteral("Parameter %1 is not valid base64").arg(paramName));
        compact.append(static_cast<char>(u));
    }
    auto result = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    // Qt accepts a missing padding; the protocol does not.
    if (!result || compact.size() % 4 != 0) {
        clientFault(QStringLiteral("Parameter %1 is not valid base64").arg(paramName));
    }
    return *result;
}

QString encodeBase64(QByteArrayView bytes) {
    return QString::fromLatin1(bytes.toByteArray().toBase64());
}

long long parseIntParam(QStringView text, const QString& paramName, long long emptyValue) {
    // Surrounding white space is ignored, so "  " gives emptyValue, while "12a" or a value beyond
    // the range of long long fails.
    const QStringView t = text.trimmed();
    if (t.isEmpty()) return emptyValue;
    bool ok = false;
    const long long v = t.toLongLong(&ok);
    if (!ok) clientFault(QStringLiteral("Parameter %1 is not an integer").arg(paramName));
    return v;
}

} // namespace qv::bureau
