#pragma once
// The workflow logic of records: preparation of drafts (check against the template, attachment
// digests, the signed consent of a credit report query) and the lender's signature under the
// documents the bureau signed. Every change of a row is written in one transaction of the table, so a
// failure or a crash leaves the row as it was before or as it is after.
#include "common/errors.h"
#include "common/messages.h"
#include "common/progress.h"
#include "config/settings.h"
#include "vocabulary/vocabulary.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace qv {

class TXMLNode;
class XSDSchema;
class TDataModule1;
class TXmlRecordModule;
class TExportModule;
class TSignerModule;
class TCryptoApiSigner;
class TTextDocModule;

// What the operator is asked or told during the sign action (the window implements it).
class ISignOperator {
public:
    virtual ~ISignOperator() = default;
    // An information note.
    virtual void Note(const QString& text) = 0;
    // A yes/no question; true for yes.
    virtual bool Ask(const QString& question) = 0;
    // The confirmations and certificate checks before the first record is signed; false ends the batch.
    virtual bool BeforeFirstSignature(bool multiple, bool bureauCheckDisabled) = 0;
};

// The workflow logic of records: preparation, signing and the steps the session and requests share.
class TBLogic {
public:
    struct Counters {
        int done = 0;
        int failed = 0;
        int skipped = 0;
        bool cancelled = false;
    };

    TBLogic();
    ~TBLogic();
    TBLogic(const TBLogic&) = delete;
    TBLogic& operator=(const TBLogic&) = delete;

    // ---- Collaborators and settings.
    void setMessageSink(IMessageSink* sink) { m_sink = sink; }
    void setSigners(TSignerModule* facade, TCryptoApiSigner* crypto) {
        m_facade = facade;
        m_crypto = crypto;
    }
    void setClientCertificate(const CertSettings& cert) { m_clientCert = cert; }
    const CertSettings& clientCertificate() const { return m_clientCert; }
    void setOperatorInfo(const OperatorInfo& info) { m_operator = info; }
    // DisableServerSignCheck: the operator may sign a document whose bureau signature was not verified.
    void setDisableServerSignCheck(bool disabled) { m_disableServerSignCheck = disabled; }
    // The clock of dates written into records and of the checks (tests fix it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // ---- Preparation.
    // Moves the current row from draft to out. Raises ERecordPrepareVerify when the check found errors
    // (the failure text document is then in the row), EQrtError for every other failure.
    void PrepareRecord(TXmlRecordModule& xml, TDataModule1& table, bool load, TExportModule* exporter);
    // The entries of the last check pass.
    const QString& PrepareErrors() const { return m_errors; }
    // The consent text of a credit report query; raises EQrtError saying what is missing.
    QString BuildConsentText(TXMLNode& visualPart, const XSDSchema& schema, const TXMLNode* context);
    // The consent text under the lender's signature with the client certificate (its lines say when and
    // by whom); raises EQrtError with the reason.
    QByteArray SignConsent(const QString& consent);
    // Stores a credit report query for a later session as a new row of the mail in `state` (out or draft),
    // with its consent document when one is given. Raises EQrtError with the reason.
    void SaveReportQuery(TDataModule1& table, const TXMLNode& query, RecordState state,
                         const QByteArray& consent);
    // Prepares the rows in order, reporting each on the sink; only drafts are prepared.
    Counters PrepareBatch(const QList<qint64>& ids, TXmlRecordModule& xml, TDataModule1& table,
                          TExportModule* exporter, IProgress& progress);

    // ---- Signing.
    void SignRecord(TXmlRecordModule& xml, TDataModule1& table, bool keepState, bool skipSigning,
                    const CertSettings& cert, TExportModule* exporter);
    // The session step: every record of the container in state in, whose bureau signature is valid
    // and that has no lender signature yet, is signed and moved to signed.
    Counters SignBureauDocuments(ContainerType container, TExportModule* exporter, TTextDocModule& analysis,
                                 TXmlRecordModule& xml, TDataModule1& table, IProgress& progress);
    // The sign action over the selected rows (a single one when the list has one id).
    Counters SignSelection(const QList<qint64>& ids, TExportModule* exporter, TTextDocModule& analysis,
                           TXmlRecordModule& xml, TDataModule1& table, ISignOperator& op,
                           IProgress& progress);

private:
    const XSDSchema& schemaFor(const TXmlRecordModule& xml);
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }
    void addEntry(const QString& text) { m_errors += text; }
    void checkPass(const XSDSchema& schema, const TXMLNode* context, TXMLNode& element, int year);
    void processAttachment(TXMLNode& attachment);
    QByteArray failureDocument(TXmlRecordModule& xml) const;
    QByteArray signatureLines(const CertSettings& cert) const;
    void reportState(TXmlRecordModule& xml, TExportModule* exporter, bool deleted, const QString& failure);
    void analyseRow(TTextDocModule& analysis, TDataModule1& table);
    void message(const QString& text, MessageKind kind) {
        if (m_sink) m_sink->AddMessage(text, kind);
    }

    IMessageSink* m_sink = nullptr;
    TSignerModule* m_facade = nullptr;
    TCryptoApiSigner* m_crypto = nullptr;
    CertSettings m_clientCert;
    OperatorInfo m_operator;
    bool m_disableServerSignCheck = false;
    std::function<QDateTime()> m_clock;
    QString m_errors;

    // The schema view of the record module's current schema, kept while the same schema is loaded.
    struct SchemaCache;
    std::unique_ptr<SchemaCache> m_schema;
};

} // namespace qv
