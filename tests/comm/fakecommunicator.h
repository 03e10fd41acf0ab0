/*
 * A test double for the communicator interface whose answers and observations all live in a Script
 * owned by the test, so the test can set answers before the facade creates the object and read
 * them back after the facade has released it. Each call records its inputs into the Script,
 * returns pointers into small ring buffers holding copies of the scripted outputs, and returns the
 * per-operation result looked up in Script::results. Network operations also count themselves, can
 * be slowed by delayMs, and end early with the cancel code once Cancel sets the shared flag,
 * possibly from another thread.
 */
#pragma once
// A scriptable communicator object for the facade's tests: every operation answers the result and
// outputs set here and records what it was given.
#include "comm/commcomponent.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::test {

// Every member reads and writes through the m_s reference, so the Script given to the constructor
// must outlive each object made from it.
class FakeCommunicator final : public comm::IQRTCommunicator {
public:
    // Shared state survives the object, which the facade releases on failures.
    struct Script {
        // The constructor copies this into lastError, so a GetLastCommError right after creation
        // reports it.
        QString creationError = QStringLiteral("No Error");
        QMap<QString, int> results; // operation -> call result (default 0)
        QString lastError = QStringLiteral("No Error");
        // GetServerResult hands this back unchanged, while its own return is always 0.
        int serverResult = 0;
        int delayMs = 0; // every network operation sleeps this long (cancellable)

        // Outputs
        QString marker = QStringLiteral("QV-DB1:2");
        QString serverNumber = QStringLiteral("2026-000001");
        int state = 0;
        int responseCode = 0;
        QString responseText;
        int signedCopy = 0;
        // Returned by every operation with a byte output, from documents and tickets to schemas,
        // lists and both correspondence parts.
        QByteArray document = QByteArray("\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2", 8);
        QString programVersionOut = QStringLiteral("0.1.0.1");
        QString componentVersionOut = QStringLiteral("1.0.10.1");
        QString serviceVersion = QStringLiteral("2.5.0.0");

        // Recorded
        int created = 0;
        int released = 0;
        // Counts network operations only; setters, GetServerResult, GetLastCommError and
        // SetTimeouts do not add to it.
        int calls = 0;
        QString url, certPath;
        // -1 marks that SetProxy was never called, since a real use value is an unsigned byte and
        // cannot be negative.
        int proxyUse = -1, proxyPort = -1;
        QByteArray proxyScheme, proxyHost, proxyUser, proxyPassword;
        // Needed because proxyUser and proxyPassword are empty both for a null pointer and for an
        // empty string.
        bool proxyUserNull = false, proxyPasswordNull = false;
        // Overwritten by every recording call, so they hold only the latest operation's inputs; a
        // null argument leaves a null QString.
        QString markerIn, serverNumberIn;
        QStringList requestIds; // every SetRequestId, in order
        QStringList cursors;    // every SetCorrespondenceCursor as "acknowledged|after", in order
        QByteArray bytesIn;
        // -1 marks that SetTimeouts was never called.
        int connectTimeout = -1, requestTimeout = -1;
        // Atomic because Cancel may run on another thread than the one sleeping in network.
        std::atomic<bool> cancelled{false};
    };

    explicit FakeCommunicator(Script& s) : m_s(s) {
        ++m_s.created;
        m_s.lastError = m_s.creationError;
    }
    ~FakeCommunicator() override = default;

    // The counter is bumped before delete this, because no member can be touched afterwards.
    void Release() override {
        ++m_s.released;
        delete this;
    }

    int LoadClientCertificate(const char16_t* p) override {
        m_s.certPath = QString::fromUtf16(p);
        return result("LoadClientCertificate");
    }
    int SetServiceUrl(const char16_t* u) override {
        m_s.url = QString::fromUtf16(u);
        return result("SetServiceUrl");
    }
    int SetProxy(std::uint8_t use, const char* scheme, const char* host, std::int32_t port, const char* user,
                 const char* password) override {
        m_s.proxyUse = use;
        m_s.proxyScheme = scheme;
        m_s.proxyHost = host;
        m_s.proxyPort = port;
        m_s.proxyUserNull = user == nullptr;
        m_s.proxyPasswordNull = password == nullptr;
        m_s.proxyUser = user ? QByteArray(user) : QByteArray();
        m_s.proxyPassword = password ? QByteArray(password) : QByteArray();
        return result("SetProxy");
    }
    int GetServerResult(std::int32_t* code) override {
        *code = m_s.serverResult;
        return 0;
    }
    int GetLastCommError(comm::QrtText* text) override {
        m_keep = m_s.lastError;
        *text = out(m_keep);
        return 0;
    }
    // Records the marker and payload; the number slot is cleared because none is passed.
    int SendRecord(const char16_t* marker, comm::QrtBytes xml, comm::QrtText* markerOut,
                   comm::QrtText* serverNumber) override {
        record(marker, nullptr, xml);
        *markerOut = out(m_s.marker);
        *serverNumber = out(m_s.serverNumber);
        return network("SendRecord");
    }
    int GetDocumentState(const char16_t* marker, const char16_t* number, comm::QrtText* markerOut,
                         std::int32_t* state, std::int32_t* responseCode, comm::QrtText* responseText,
                         std::int32_t* signedCopy, std::int32_t* reserved) override {
        record(marker, number, {});
        *markerOut = out(m_s.marker);
        *state = m_s.state;
        *responseCode = m_s.responseCode;
        *responseText = out(m_s.responseText);
        *signedCopy = m_s.signedCopy;
        *reserved = 0;
        return network("GetDocumentState");
    }
    int GetTextDocument(const char16_t* marker, const char16_t* number, comm::QrtText* markerOut,
                        comm::QrtBytes* document) override {
        record(marker, number, {});
        *markerOut = out(m_s.marker);
        *document = bytes(m_s.document);
        return network("GetTextDocument");
    }
    int SendSignedDocument(const char16_t* marker, const char16_t* number, comm::QrtBytes document,
                           comm::QrtText* markerOut) override {
        record(marker, number, document);
        *markerOut = out(m_s.marker);
        return network("SendSignedDocument");
    }
    // Both input strings are ignored and nothing is recorded, so markerIn keeps the previous
    // operation's value.
    int GetServiceVersion(const char16_t*, const char16_t*, comm::QrtText* p, comm::QrtText* c,
                          comm::QrtText* s) override {
        *p = out(m_s.programVersionOut);
        *c = out(m_s.componentVersionOut);
        *s = out(m_s.serviceVersion);
        return network("GetServiceVersion");
    }
    // Flag i is i % 2, so the flags alternate 0, 1, 0, 1 and give tests a fixed mix of set and
    // cleared flags.
    int TestClientCertificate(comm::QrtText* text, std::uint8_t flags[comm::kClientCertFlagCount]) override {
        *text = out(m_s.responseText);
        for (int i = 0; i < comm::kClientCertFlagCount; ++i)
            flags[i] = std::uint8_t(i % 2);
        return network("TestClientCertificate");
    }
    int GetTicket(const char16_t* marker, const char16_t* number, comm::QrtText* markerOut,
                  comm::QrtBytes* ticket) override {
        record(marker, number, {});
        *markerOut = out(m_s.marker);
        *ticket = bytes(m_s.document);
        return network("GetTicket");
    }
    int GetConfiguration(const char16_t* marker, comm::QrtText* markerOut, comm::QrtBytes* xml) override {
        record(marker, nullptr, {});
        *markerOut = out(m_s.marker);
        *xml = bytes(m_s.document);
        return network("GetConfiguration");
    }
    int GetCertificateList(comm::QrtBytes* xml) override {
        *xml = bytes(m_s.document);
        return network("GetCertificateList");
    }
    int GetRecordByQuery(const char16_t* marker, const char16_t* number, const char16_t*,
                         comm::QrtText* markerOut, comm::QrtBytes* xml) override {
        record(marker, number, {});
        *markerOut = out(m_s.marker);
        *xml = bytes(m_s.document);
        return network("GetRecordByQuery");
    }
    int GetCorrespondence(const char16_t* marker, comm::QrtText* markerOut, comm::QrtText* reg,
                          comm::QrtBytes* xml, comm::QrtBytes* doc) override {
        record(marker, nullptr, {});
        *markerOut = out(m_s.marker);
        *reg = out(m_s.serverNumber);
        *xml = bytes(m_s.document);
        *doc = bytes(m_s.document);
        return network("GetCorrespondence");
    }
    // The fourth bytes argument is ignored, and answer2 is always an empty buffer.
    int SendRecordRequest(const char16_t* marker, const char16_t* number, comm::QrtBytes xml, comm::QrtBytes,
                          comm::QrtText* markerOut, comm::QrtText* numberOut, comm::QrtBytes* answer,
                          comm::QrtBytes* answer2) override {
        record(marker, number, xml);
        *markerOut = out(m_s.marker);
        *numberOut = out(m_s.serverNumber);
        *answer = bytes(m_s.document);
        *answer2 = bytes({});
        return network("SendRecordRequest");
    }
    int GetSchemaList(comm::QrtBytes* xml) override {
        *xml = bytes(m_s.document);
        return network("GetSchemaList");
    }
    int GetSchema(const char16_t*, const char16_t*, comm::QrtBytes* xsd) override {
        *xsd = bytes(m_s.document);
        return network("GetSchema");
    }
    int GetReport(const char16_t* marker, const char16_t* number, comm::QrtBytes xml, comm::QrtBytes,
                  comm::QrtText* markerOut, comm::QrtText* numberOut, comm::QrtBytes* report,
                  comm::QrtBytes* reportDoc) override {
        record(marker, number, xml);
        *markerOut = out(m_s.marker);
        *numberOut = out(m_s.serverNumber);
        *report = bytes(m_s.document);
        *reportDoc = bytes(m_s.document);
        return network("GetReport");
    }
    // The id lands in serverNumberIn while markerIn is cleared.
    int SendAttachment(const char16_t* id, comm::QrtBytes data) override {
        record(nullptr, id, data);
        return network("SendAttachment");
    }
    // Only records the pair and answers 0 without consulting results.
    int SetTimeouts(std::int32_t c, std::int32_t r) override {
        m_s.connectTimeout = c;
        m_s.requestTimeout = r;
        return 0;
    }
    // Only a network call whose wait loop runs (delayMs > 0) consumes the flag, so with no delay a
    // cancel stays pending for the next delayed call.
    void Cancel() override { m_s.cancelled.store(true); }
    // A null id is recorded as a null string, so the list length still equals the number of calls.
    int SetRequestId(const char16_t* id) override {
        m_s.requestIds << (id ? QString::fromUtf16(id) : QString());
        return result("SetRequestId");
    }
    // For example, ("5", null) is recorded as "5|".
    int SetCorrespondenceCursor(const char16_t* acknowledged, const char16_t* after) override {
        m_s.cursors << (acknowledged ? QString::fromUtf16(acknowledged) : QString()) + u'|' +
                           (after ? QString::fromUtf16(after) : QString());
        return result("SetCorrespondenceCursor");
    }

    int GetValueList(const char16_t* name, comm::QrtBytes* xml) override {
        record(nullptr, name, {});
        *xml = bytes(m_s.document);
        return network("GetValueList");
    }

private:
    // An operation with no entry in results answers 0.
    int result(const char* op) { return m_s.results.value(QLatin1String(op), 0); }
    // With delayMs 12 the flag is checked at waited 0, 5 and 10 with a 5 ms sleep after each,
    // about 15 ms in all, so delays round up to a multiple of 5. A cancel seen at any check
    // returns the cancel code instead of the scripted result, and exchange(false) clears the flag
    // so the next call runs normally.
    int network(const char* op) {
        // Counted before the wait, so a cancelled call still counts.
        ++m_s.calls;
        for (int waited = 0; waited < m_s.delayMs; waited += 5) {
            if (m_s.cancelled.exchange(false)) return comm::QRT_COMM_CANCELLED;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return result(op);
    }
    // All three recorded inputs are replaced each time, so they never mix two operations.
    void record(const char16_t* marker, const char16_t* number, comm::QrtBytes data) {
        m_s.markerIn = marker ? QString::fromUtf16(marker) : QString();
        m_s.serverNumberIn = number ? QString::fromUtf16(number) : QString();
        // The bytes are copied, so the Script keeps them after the caller's buffer is gone.
        m_s.bytesIn = data.data ? QByteArray(reinterpret_cast<const char*>(data.data), qsizetype(data.length))
                                : QByteArray();
    }
    // The returned pointer refers into m_texts and stays valid until eight more texts reuse its
    // slot; no operation produces more than three, so all outputs of one call stay valid together.
    comm::QrtText out(const QString& s) {
        m_texts[m_next % 8] = s;
        const QString& kept = m_texts[m_next++ % 8];
        return {reinterpret_cast<const char16_t*>(kept.utf16()), size_t(kept.size())};
    }
    // Four slots, and no operation produces more than two byte outputs, so both stay valid until
    // the caller has read them.
    comm::QrtBytes bytes(const QByteArray& b) {
        m_bytes[m_nextBytes % 4] = b;
        const QByteArray& kept = m_bytes[m_nextBytes++ % 4];
        return {reinterpret_cast<const std::uint8_t*>(kept.constData()), size_t(kept.size())};
    }

    Script& m_s;
    QString m_keep;
    QString m_texts[8];
    QByteArray m_bytes[4];
    int m_next = 0;
    int m_nextBytes = 0;
};

} // namespace qv::test
