#pragma once
// The binary interface of the communicator component libqrtcomm.so. The program never links the
// component: TCommModule loads the library at run time and calls the one exported function, which
// describes the component and hands out a factory for the communicator object. Every operation
// returns the call result (QRTCommResultEnum). Input texts are zero-terminated UTF-16; output texts
// and byte arrays stay valid until the next call on the object. Header only, shared by both sides.
#include <cstddef>
#include <cstdint>

namespace qv::comm {

// The interface identifier (what the class identifier was to COM). A library that reports another
// one is not this component.
inline constexpr const char* kCommInterfaceId = "{8E2D4F61-3A7C-4B90-9C15-6F0B2E7A4D38}";
inline constexpr const char* kCommEntryPoint = "qrt_comm_component";
inline constexpr const char* kCommLibraryName = "libqrtcomm.so";

enum QRTCommResult : int {
    QRT_COMM_OK = 0,
    QRT_COMM_TLS_FAILED = 1,    // the handshake failed or the server is not trusted
    QRT_COMM_CLIENT_CERT = 2,   // the client certificate or its key is missing or unusable
    QRT_COMM_NO_CONNECTION = 3, // refused, unreachable, timed out, dropped
    QRT_COMM_INTERNAL = 4,      // malformed answer, bad arguments; also what the facade presets
    QRT_COMM_SOAP_FAULT = 5,    // the service answered a SOAP fault
    QRT_COMM_HTTP_STATUS = 6,   // an HTTP status other than 200 without a fault
    QRT_COMM_CANCELLED = 7,     // Cancel() stopped the call
};

struct QrtText {
    const char16_t* data = nullptr;
    std::size_t length = 0;
};

struct QrtBytes {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
};

// The nine rights of TestClientCertificate, in the order of the answer.
inline constexpr int kClientCertFlagCount = 9;

// The operations in the order of the interface (numbers in the comments); 2, 7, 9, 18, 20, 21 and 26
// are not used by the program and are not offered. In/out texts come in as `x` and go out as `xOut`.
class IQRTCommunicator {
public:
    virtual ~IQRTCommunicator() = default;
    virtual void Release() = 0;

    /* 1 */ virtual int LoadClientCertificate(const char16_t* certPath) = 0;
    /* 3 */ virtual int SetServiceUrl(const char16_t* url) = 0;
    // `user` and `password` are null when there are none; texts are UTF-8.
    /* 4 */ virtual int SetProxy(std::uint8_t use, const char* scheme, const char* host, std::int32_t port,
                                 const char* user, const char* password) = 0;
    /* 5 */ virtual int GetServerResult(std::int32_t* code) = 0;
    /* 6 */ virtual int GetLastCommError(QrtText* text) = 0;
    /* 8 */ virtual int SendRecord(const char16_t* marker, QrtBytes recordXml, QrtText* markerOut,
                                   QrtText* serverNumber) = 0;
    /* 10 */ virtual int GetDocumentState(const char16_t* marker, const char16_t* serverNumber,
                                          QrtText* markerOut, std::int32_t* state, std::int32_t* responseCode,
                                          QrtText* responseText, std::int32_t* signedCopyReceived,
                                          std::int32_t* reserved) = 0;
    /* 11 */ virtual int GetTextDocument(const char16_t* marker, const char16_t* serverNumber,
                                         QrtText* markerOut, QrtBytes* document) = 0;
    /* 12 */ virtual int SendSignedDocument(const char16_t* marker, const char16_t* serverNumber,
                                            QrtBytes document, QrtText* markerOut) = 0;
    /* 13 */ virtual int GetServiceVersion(const char16_t* programVersion, const char16_t* componentVersion,
                                           QrtText* programVersionOut, QrtText* componentVersionOut,
                                           QrtText* serviceVersion) = 0;
    /* 14 */ virtual int TestClientCertificate(QrtText* certificateText,
                                               std::uint8_t flags[kClientCertFlagCount]) = 0;
    /* 15 */ virtual int GetTicket(const char16_t* marker, const char16_t* serverNumber, QrtText* markerOut,
                                   QrtBytes* ticket) = 0;
    /* 16 */ virtual int GetConfiguration(const char16_t* marker, QrtText* markerOut,
                                          QrtBytes* configurationXml) = 0;
    /* 17 */ virtual int GetCertificateList(QrtBytes* listXml) = 0;
    /* 19 */ virtual int GetRecordByQuery(const char16_t* marker, const char16_t* queryServerNumber,
                                          const char16_t* itemId, QrtText* markerOut,
                                          QrtBytes* recordXml) = 0;
    /* 22 */ virtual int GetCorrespondence(const char16_t* marker, QrtText* markerOut,
                                           QrtText* registrationNumber, QrtBytes* messageXml,
                                           QrtBytes* messageDocument) = 0;
    /* 23 */ virtual int SendRecordRequest(const char16_t* marker, const char16_t* serverNumber,
                                           QrtBytes requestXml, QrtBytes requestText2, QrtText* markerOut,
                                           QrtText* serverNumberOut, QrtBytes* answerXml,
                                           QrtBytes* answerText2) = 0;
    /* 24 */ virtual int GetSchemaList(QrtBytes* listXml) = 0;
    /* 25 */ virtual int GetSchema(const char16_t* name, const char16_t* version, QrtBytes* schemaText) = 0;
    /* 27 */ virtual int GetReport(const char16_t* marker, const char16_t* serverNumber, QrtBytes queryXml,
                                   QrtBytes queryDocument, QrtText* markerOut, QrtText* serverNumberOut,
                                   QrtBytes* reportXml, QrtBytes* reportDocument) = 0;
    /* 28 */ virtual int SendAttachment(const char16_t* attachmentId, QrtBytes data) = 0;

    // Not in the old interface: the connect and whole-call time-outs (0 keeps the default), and a
    // thread-safe request to stop the running call (it then returns QRT_COMM_CANCELLED).
    virtual int SetTimeouts(std::int32_t connectMs, std::int32_t requestMs) = 0;
    virtual void Cancel() = 0;
    // The idempotency key of the next SendRecord or GetReport call only (then forgotten; empty or null
    // clears it): the service answers a key it has seen from this client with its first answer's number
    // instead of making a new record or query. At most kMaxRequestIdLength characters.
    virtual int SetRequestId(const char16_t* requestId) = 0;
    // The walk through the correspondence, for the next GetCorrespondence only (then forgotten; null or
    // empty texts send nothing): `acknowledged`, the registration numbers (separated by spaces) of the
    // messages the program has stored since its last call, which the service then no longer hands out;
    // `after`, the last message of this walk, after which the service looks for the next one.
    virtual int SetCorrespondenceCursor(const char16_t* acknowledged, const char16_t* after) = 0;
    // GetCertificateList with `ListName`: the value list of that name that the templates' dictionary
    // fields use (FreeCertDict is the free certificates again). An unknown name is server result 2.
    virtual int GetValueList(const char16_t* name, QrtBytes* listXml) = 0;
};

inline constexpr std::size_t kMaxRequestIdLength = 64;

struct QrtCommComponent {
    std::uint32_t structSize;
    const char* interfaceId;
    // UTF-8 texts for the component list.
    const char* name;
    const char* version;
    const char* description;
    const char* provider;
    IQRTCommunicator* (*createCommunicator)();
};

using QrtCommEntry = const QrtCommComponent* (*)();

} // namespace qv::comm
