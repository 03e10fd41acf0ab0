#pragma once
// The bureau's behaviour behind the input service: records and their states, documents, tickets,
// queries, correspondence, schemas and configuration, kept in SQLite in the data folder.
// Thread-safe: every call is serialised on one lock.
#include "bureau/rights.h"
#include "bureau/soap.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace qv {
class TXMLNode;
}

namespace qv::bureau {

class SqliteDb;
class BureauKeys;
class ClientRegistry;
struct SchemaEntry;

struct BureauConfig {
    QString dataDir;
    QString schemaDir; // the XSD files served (Windows-1251)
    QString databaseName = QStringLiteral("QV-DB1");
    int processingDelayMs = 0;      // a sent record stays "not processed" this long
    int reportNotReadyPolls = 0;    // a new report query answers "not ready" this many times
    QString expectedProgramVersion; // GetServiceVersion answers these
    QString expectedComponentVersion = QStringLiteral("1.0.0.0");
    QString serviceVersion = QStringLiteral("1.0.0.0");
    QString bureauName = QStringLiteral("АО Демо БКИ");
    QString serviceUrl;
};

// Result of one operation: the server result code and the outputs (docs/protocol.md).
struct OpResult {
    int serverResult = 0;
    SoapOutputs outputs;
};

// Server result codes.
enum ServerResult {
    kOk = 0,
    kAccessDenied = 1,
    kUnknownNumber = 2,
    kDocumentNotReady = 3,
    kTicketNotReady = 4,
    kReplicationTimeout = 5,
    kServerBusy = 6,
    kMaintenance = 7,
    kSignedDocumentHeld = 8,
    kInternalError = 90
};

// Document states.
enum DocumentState { kReceived = 0, kRefused = 1, kChecked = 2, kSignedRefused = 3, kStored = 4 };

// A filled-in record of the bureau's own schema (a natural person's or a legal entity's) that passes
// the bureau's check: demo data and the tests' starting point.
std::unique_ptr<TXMLNode> demoRecord(const SchemaEntry& iqrt, bool natural);

class Bureau {
public:
    Bureau(BureauConfig config, std::shared_ptr<BureauKeys> keys, std::shared_ptr<ClientRegistry> clients);
    ~Bureau();
    Bureau(const Bureau&) = delete;
    Bureau& operator=(const Bureau&) = delete;

    // Carries out one request. Throws SoapFault for an unknown operation or a malformed parameter.
    OpResult call(const SoapRequest& request, const Caller& caller);

    // The outputs every answer of `operation` carries, empty, for an answer that was not carried out.
    static SoapOutputs emptyOutputs(const QString& operation, const QString& marker);
    QString currentMarker();

    // Administration (admin endpoint, demo data).
    // `addressee`: the thumbprint of the one lender the message is for; empty for every lender.
    QString queueMessage(const QString& topic, const QString& text, const QString& importance,
                         const QString& addressee = {});
    // Stores a record as held by the bureau (state "stored") without the lender's round trip, as the
    // record of the lender whose certificate has the thumbprint `owner`; without one it is the bureau's own
    // ("admin"), which only its supervisors find by slot queries.
    QString storeHeldRecord(const QByteArray& recordXml, const QString& owner = {});
    // On an empty database: a natural person's and a legal entity's record held by the bureau and two
    // messages waiting for delivery.
    void seedDemoData();
    struct Counts {
        long long records = 0, stored = 0, queries = 0, messages = 0, undelivered = 0, attachments = 0;
    };
    Counts counts();
    QByteArray attachment(const QString& id);
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

    const BureauConfig& config() const { return m_config; }

private:
    struct Impl;
    BureauConfig m_config;
    std::shared_ptr<BureauKeys> m_keys;
    std::shared_ptr<ClientRegistry> m_clients;
    std::unique_ptr<SqliteDb> m_db;
    std::unique_ptr<Impl> m_impl;
    std::mutex m_mutex;

    friend struct Handler;
};

} // namespace qv::bureau
