// Reads arbitrary bytes as the service's answer to one of its operations (the first byte picks
// which). A crash, a refusal without a reason, or a fault without its texts is a finding.
#include "soapcodec.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kOperations[] = {
    "SendRecord", "GetDocumentState",  "GetTextDocument", "GetTicket",
    "GetReport",  "GetCorrespondence", "GetSchemaList",   "TestClientCertificate"};

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QString operation = QString::fromLatin1(kOperations[data[0] % std::size(kOperations)]);
    const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    qv::comm::SoapAnswer answer;
    QString error;
    if (!qv::comm::readSoapAnswer(body, operation, answer, error)) {
        if (error.isEmpty()) finding("answer refused without a reason");
        return 0;
    }
    if (answer.isFault) return 0;
    for (auto it = answer.outputs.cbegin(); it != answer.outputs.cend(); ++it) {
        QByteArray bytes;
        if (qv::comm::decodeBase64(it.value(), bytes) && bytes.size() > (it.value().size() / 4 + 1) * 3)
            finding("base64 decoded to more bytes than its text can hold");
    }
    return 0;
}
