#pragma once
// The facade over the communicator component (libqrtcomm.so, loaded at run time): creates it on
// demand, configures it, turns its call results and the service's result codes into exceptions with
// the operator's messages, and keeps the outputs of the last document-state request.
//
// A component call blocks until the service answers. Called on the application's (GUI) thread, the
// call runs on a worker thread while a local event loop keeps the window alive; the facade still does
// one call at a time: a call that arrives while another runs (from an event handled meanwhile) is
// refused. Called on any other thread, the call simply runs there.
#include "common/errorkit.h"
#include "config/settings.h"
#include "sign/componentloader.h"
#include "vocabulary/vocabulary.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {

namespace comm {
class IQRTCommunicator;
struct QrtCommComponent;
} // namespace comm

// The call result of every component operation.
enum class QRTCommResultEnum : int {
    Success = 0,
    NoSecureChannel1 = 1,
    NoSecureChannel2 = 2,
    NoConnection = 3,
    Failure = 4, // preset before every call
};

// The nine rights TestClientCertificate reports, in the order of the answer.
struct ClientCertRights {
    bool registered = false;
    bool append = false;
    bool change = false;
    bool sign = false;
    bool certManagement = false;
    bool reportQueries = false;
    bool bureauAdmin = false;
    bool bureauSupervisor = false;
    bool fullCHQueries = false;
};

class TCommModule : public QuietErrors {
public:
    using ComponentInfo = sign::ComponentInfo;
    // Makes the communicator object; the default loads libqrtcomm.so from the component folders.
    // Tests hand in their own.
    using Factory = std::function<comm::IQRTCommunicator*()>;

    TCommModule();
    explicit TCommModule(Factory factory);
    ~TCommModule();
    TCommModule(const TCommModule&) = delete;
    TCommModule& operator=(const TCommModule&) = delete;

    // Stores the settings only; they reach the component at the next Connect.
    void Configure(const CommSettings& settings);
    void Configure(const QString& url, bool useProxy, const QString& proxyHost, int proxyPort,
                   const QString& proxyUser, const QString& proxyPassword, const QString& certPath);
    // The connect and whole-call time-outs handed to the component at Connect (0 keeps its default).
    void SetTimeouts(int connectMs, int requestMs);

    bool Connect();
    void Disconnect();
    bool isConnected() const { return m_object != nullptr; }

    // The idempotency key of the next SendRecord or GetReport only (docs/protocol.md, RequestId): a call
    // repeated with the same key gets the service's first answer instead of a second record or query.
    void SetRequestId(const QString& requestId);

    bool SendRecord(QByteArray& recordXml, QString& serverNumber, QString& marker);
    bool GetDocumentState(const QString& serverNumber, QString& marker);
    bool GetDocument(const QString& serverNumber, QByteArray& document, QString& marker);
    bool GetTicket(const QString& serverNumber, QByteArray& ticket, QString& marker);
    bool SendSignedDocument(const QString& serverNumber, QByteArray& document, QString& marker);
    bool GetServiceVersion(QString& serviceVersion, QString& programVersion, QString& componentVersion);
    bool TestClientCertificate(QString& certificateText, ClientCertRights& rights);
    bool GetConfiguration(QByteArray& configurationXml, QString& marker);
    bool GetCertificateList(QByteArray& listXml);
    // The value list `name` of the templates' dictionary fields (docs/protocol.md, GetCertificateList).
    bool GetValueList(const QString& name, QByteArray& listXml);
    bool GetRecordByQuery(const QString& queryServerNumber, const QString& itemId, QString& marker,
                          QByteArray& recordXml);
    // `acknowledged`: the messages stored since the last call, which the service then no longer hands
    // out; `after`: the last message of this walk (docs/protocol.md, acknowledged correspondence).
    bool GetCorrespondence(QString& registrationNumber, QByteArray& messageXml, QString& marker,
                           QByteArray& messageDocument, const QStringList& acknowledged = {},
                           const QString& after = {});
    bool SendRecordRequest(QString& serverNumber, const QByteArray& requestXml, QString& marker,
                           QByteArray& answerText2, QByteArray& answerXml, const QByteArray& requestText2);
    bool GetSchemaList(QByteArray& listXml);
    bool GetSchema(const QString& name, const QString& version, QByteArray& schemaText);
    bool GetReport(QString& serverNumber, QByteArray& queryXml, QString& marker, QByteArray& reportDocument,
                   QByteArray& reportXml, QByteArray& queryDocument);
    bool SendAttachment(const QString& attachmentId, QByteArray& data);
    bool CheckServerResult();
    // The component's last communication error; empty when there is none to ask.
    QString LastCommError();

    // Asks the running call (if any) to stop; it then fails with EUserCancel. Thread-safe.
    void Cancel();
    bool callRunning() const { return m_running.load(); }

    int LastCallResult() const { return m_lastResult; }
    bool NeedRetry() const { return m_retry; }

    // Outputs of the last successful GetDocumentState.
    RecordState DocState() const { return m_docState; }
    bool SignedCopyReceived() const { return m_signedCopyReceived; }
    int ServerResponseCode() const { return m_serverResponseCode; }
    QString ServerResponseText() const { return m_serverResponseText; }

    // The settings in use.
    QString serviceUrl() const { return m_url; }
    bool useProxy() const { return m_useProxy; }
    QString proxyHost() const { return m_proxyHost; }
    int proxyPort() const { return m_proxyPort; }
    QString proxyUser() const { return m_proxyUser; }
    void setProxyPassword(const QString& password) { m_proxyPassword = password; }

    // Loads the component library (once) and describes it; false when it is missing or unusable.
    bool LoadComponent(QString* error = nullptr);
    ComponentInfo Component() const { return m_info; }

private:
    comm::IQRTCommunicator& object();
    // Runs one component call: the "not loaded" check, retry flag cleared, result preset to 4, the
    // call off the GUI thread, then CheckCallResult(message).
    void invoke(const QString& message, const std::function<int(comm::IQRTCommunicator&)>& call,
                bool network = true);
    int runBlocking(const std::function<int()>& call);
    void CheckCallResult(const QString& message);
    int serverResult();
    void releaseObject();

    Factory m_factory;
    const comm::QrtCommComponent* m_component = nullptr;
    ComponentInfo m_info;
    comm::IQRTCommunicator* m_object = nullptr;

    QString m_url;
    bool m_useProxy = false;
    QString m_proxyHost;
    int m_proxyPort = 0;
    QString m_proxyUser;
    QString m_proxyPassword;
    QString m_certPath;
    int m_connectTimeoutMs = 0;
    int m_requestTimeoutMs = 0;
    QString m_requestId;

    int m_lastResult = 0;
    bool m_retry = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cancelled{false};
    bool m_releasePending = false;
    std::mutex m_objectMutex;

    RecordState m_docState = RecordState::Sent;
    bool m_signedCopyReceived = false;
    int m_serverResponseCode = 0;
    QString m_serverResponseText;
};

} // namespace qv
