/*
 * Declares the communicator that carries out each service operation as one SOAP exchange. Setters
 * store the URL, certificate path, proxy, time-outs and one-shot parameters, and operations use
 * them through call. Outputs handed to the caller live in m_keptTexts and m_keptBytes until the
 * next operation or GetLastCommError.
 */
#pragma once
// The communicator object: SOAP over HTTPS (TLS 1.2, GOST suites through the engine) with libcurl,
// one easy handle per object so that the connection is kept between calls.
#include "comm/commcomponent.h"
#include "soapcodec.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>

namespace qv::comm {

class Communicator final : public IQRTCommunicator {
public:
    Communicator();
    ~Communicator() override;
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    // Deletes the object itself, so it must have been created with new and must not be used
    // afterwards.
    void Release() override { delete this; }

    int LoadClientCertificate(const char16_t* certPath) override;
    int SetServiceUrl(const char16_t* url) override;
    int SetProxy(std::uint8_t use, const char* scheme, const char* host, std::int32_t port, const char* user,
                 const char* password) override;
    int GetServerResult(std::int32_t* code) override;
    int GetLastCommError(QrtText* text) override;
    int SendRecord(const char16_t* marker, QrtBytes recordXml, QrtText* markerOut,
                   QrtText* serverNumber) override;
    int GetDocumentState(const char16_t* marker, const char16_t* serverNumber, QrtText* markerOut,
                         std::int32_t* state, std::int32_t* responseCode, QrtText* responseText,
                         std::int32_t* signedCopyReceived, std::int32_t* reserved) override;
    int GetTextDocument(const char16_t* marker, const char16_t* serverNumber, QrtText* markerOut,
                        QrtBytes* document) override;
    int SendSignedDocument(const char16_t* marker, const char16_t* serverNumber, QrtBytes document,
                           QrtText* markerOut) override;
    int GetServiceVersion(const char16_t* programVersion, const char16_t* componentVersion,
                          QrtText* programVersionOut, QrtText* componentVersionOut,
                          QrtText* serviceVersion) override;
    int TestClientCertificate(QrtText* certificateText, std::uint8_t flags[kClientCertFlagCount]) override;
    int GetTicket(const char16_t* marker, const char16_t* serverNumber, QrtText* markerOut,
                  QrtBytes* ticket) override;
    int GetConfiguration(const char16_t* marker, QrtText* markerOut, QrtBytes* configurationXml) override;
    int GetCertificateList(QrtBytes* listXml) override;
    int GetRecordByQuery(const char16_t* marker, const char16_t* queryServerNumber, const char16_t* itemId,
                         QrtText* markerOut, QrtBytes* recordXml) override;
    int GetCorrespondence(const char16_t* marker, QrtText* markerOut, QrtText* registrationNumber,
                          QrtBytes* messageXml, QrtBytes* messageDocument) override;
    int SendRecordRequest(const char16_t* marker, const char16_t* serverNumber, QrtBytes requestXml,
                          QrtBytes requestText2, QrtText* markerOut, QrtText* serverNumberOut,
                          QrtBytes* answerXml, QrtBytes* answerText2) override;
    int GetSchemaList(QrtBytes* listXml) override;
    int GetSchema(const char16_t* name, const char16_t* version, QrtBytes* schemaText) override;
    int GetReport(const char16_t* marker, const char16_t* serverNumber, QrtBytes queryXml,
                  QrtBytes queryDocument, QrtText* markerOut, QrtText* serverNumberOut, QrtBytes* reportXml,
                  QrtBytes* reportDocument) override;
    int SendAttachment(const char16_t* attachmentId, QrtBytes data) override;
    int SetTimeouts(std::int32_t connectMs, std::int32_t requestMs) override;
    // Only sets the flag. It is atomic, so setting it from another thread while call runs is well
    // defined. A running transfer aborts at curl's next progress check.
    void Cancel() override { m_cancel.store(true); }
    int SetRequestId(const char16_t* requestId) override;
    int SetCorrespondenceCursor(const char16_t* acknowledged, const char16_t* after) override;
    int GetValueList(const char16_t* name, QrtBytes* listXml) override;

private:
    // One exchange: the outputs of the answer, decoded on demand by the operation.
    struct Outputs;
    // The optional read callback fills the operation's outputs and returns false to fail the call.
    int call(const char* operation, const QList<SoapParam>& params,
             const std::function<bool(Outputs&)>& read = {});
    // Sets m_lastError and returns result unchanged.
    int fail(int result, const QString& error);
    // On failure, result says whether the client certificate or the trust anchors were the
    // problem.
    bool prepareTls(QString& error, int& result);
    bool applyOptions();
    void resetOutputs();
    // Both keep a copy and return pointers to it that stay valid until resetOutputs.
    QrtText keepText(const QString& text);
    QrtBytes keepBytes(const QByteArray& bytes);

    // The easy handle, stored as void* so that the header does not need curl's types. It is null
    // if construction failed.
    void* m_curl = nullptr;
    // The header list of the last call, freed at the next call or on destruction.
    void* m_headers = nullptr;
    // Set by Cancel and cleared when call returns.
    std::atomic<bool> m_cancel{false};
    // Receives curl's failure message for the current transfer.
    char m_errorBuffer[256 + 1] = {};

    QString m_url;
    QString m_certPath;
    bool m_useProxy = false;
    QByteArray m_proxyUrl;
    QByteArray m_proxyUser;
    QByteArray m_proxyPassword;
    bool m_hasProxyUser = false;
    // Time-outs in milliseconds, passed straight to curl; SetTimeouts changes them only with
    // positive values.
    long m_connectTimeoutMs = 30000;
    long m_requestTimeoutMs = 120000;

    QByteArray m_certPem;
    QByteArray m_keyPem;
    QByteArray m_caPem;
    bool m_tlsReady = false; // the three above are those of the last good call

    QString m_requestId;             // for the next SendRecord or GetReport only
    QString m_acknowledged, m_after; // for the next GetCorrespondence only

    // Reset to 0 at the start of every call.
    int m_serverResult = 0;
    // Text returned by GetLastCommError; successful operations set it to "No Error".
    QString m_lastError;
    // Backing storage for the pointers in QrtText and QrtBytes outputs.
    QList<QString> m_keptTexts;
    QList<QByteArray> m_keptBytes;
};

} // namespace qv::comm
