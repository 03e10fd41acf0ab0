#pragma once
// The communication session with the bureau: the steps that send prepared records, follow them through
// the bureau's processing, fetch documents and tickets, send queued credit report queries, fetch
// correspondence and templates; and the operator's requests for configuration and value lists.
//
// Every change of a row is one transaction of the table (XML, flags, text document and ticket together),
// so a session stopped at any moment leaves each record before or after its step. A record or query
// handed to the bureau is journalled before the call and its incoming number right after the answer, so
// the next session finishes the move instead of sending it again (see Session::SendOutgoing).
#include "comm/commmodule.h"
#include "common/errors.h"
#include "common/messages.h"
#include "common/progress.h"
#include "vocabulary/vocabulary.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class TDataModule1;
class RowBatch;
class SendJournal;
class TXmlRecordModule;
class TExportModule;
class TSchemaRepository;
class TTextDocModule;
class TBLogic;
class TXMLDictionary;
class TXMLNode;
class IProfile;
class ProxyPasswordRule;
struct ConfigValues;

// Whose configuration the operator asks the bureau for.
enum class ConfigurationKind { Lender = 2, Bureau = 3 };

// The eleven counters of a session.
struct SessionStats {
    int sent = 0;
    int notSent = 0;
    int faults = 0;
    int accepted = 0;
    int unprocessed = 0;
    int ready = 0;
    int signedSent = 0;
    int messages = 0;
    int signedOnHand = 0;
    int queries = 0;
    int reports = 0;

    bool allZero() const;
    // The summary lines, in their order.
    QStringList Summary() const;
};

// The window side of a session (the main window implements it; tests record it).
// A downloaded value list (the root's name into `name`): one item per child of the root, keyed by its
// ItemId and shown by its normalised ItemName. Failures carry the Russian message of a bad list.
std::shared_ptr<TXMLDictionary> parseValueList(const QByteArray& listXml, QString& name);

class ISessionFrame {
public:
    virtual ~ISessionFrame() = default;
    // Disables the window, locks the message panel, shows the progress window.
    virtual void BeginSessionFrame(bool enlargePanel, bool showProgress) = 0;
    virtual void EndSessionFrame(const QString& finalMessage) = 0;
    // The readiness check of the client certificate and, when it still fails, the certificate prompt.
    virtual void EnsureClientCertificate() = 0;
    // A masked input box; nullopt when the operator cancels.
    virtual std::optional<QString> AskPassword(const QString& caption, const QString& prompt,
                                               const QString& initial) = 0;
    // The rights the bureau reported for the client certificate.
    virtual void RightsChecked(const QString& certificateText, const ClientCertRights& rights) = 0;
    virtual void RefreshCategory(ContainerType container, RecordState state) = 0;
    // The category tree and the shown record.
    virtual void RefreshAll() = 0;
    // A centred information note.
    virtual void OperatorNote(const QString& text) = 0;
    // A downloaded value list for the input form, under the list's root name.
    virtual void ValueListLoaded(const QString& name, std::shared_ptr<TXMLDictionary> dictionary) = 0;
    // A new record the operator is to edit.
    virtual void OpenRecordForEditing(qint64 id) = 0;
    // Lets pending window events run once.
    virtual void ProcessEvents() = 0;
    // The program is closing.
    virtual bool Closing() const = 0;
};

// A frame for runs without a window.
class NullSessionFrame : public ISessionFrame {
public:
    void BeginSessionFrame(bool, bool) override {}
    void EndSessionFrame(const QString&) override {}
    void EnsureClientCertificate() override {}
    std::optional<QString> AskPassword(const QString&, const QString&, const QString&) override { return {}; }
    void RightsChecked(const QString&, const ClientCertRights&) override {}
    void RefreshCategory(ContainerType, RecordState) override {}
    void RefreshAll() override {}
    void OperatorNote(const QString&) override {}
    void ValueListLoaded(const QString&, std::shared_ptr<TXMLDictionary>) override {}
    void OpenRecordForEditing(qint64) override {}
    void ProcessEvents() override {}
    bool Closing() const override { return false; }
};

// The modules a session works with; all live longer than the session.
struct SessionModules {
    TDataModule1* table = nullptr;
    TXmlRecordModule* xml = nullptr; // the background instance
    TCommModule* comm = nullptr;
    TExportModule* exporter = nullptr;    // optional
    TSchemaRepository* schemas = nullptr; // optional: no template refresh without it
    TTextDocModule* analysis = nullptr;   // for signing in automatic mode
    TBLogic* logic = nullptr;             // for signing in automatic mode
    IProfile* profile = nullptr;          // optional: Common/LastServiceUrl
};

// Where the credit report exchange stored what it got: the new row of the mail, in state ready with the
// report, or in state sent with the numbered query whose report the bureau is still preparing.
struct CreditReportOutcome {
    qint64 row = 0;
    RecordState state = RecordState::Ready;
};

struct SessionOptions {
    bool autoMode = false;
    bool timerOn = false;
    bool clearOldSlotIdRecords = true;
    // The proxy password question (both optional).
    const ConfigValues* config = nullptr;
    ProxyPasswordRule* proxyRule = nullptr;
    // The program name and version written into configuration drafts.
    QString programVersion = QStringLiteral("1.0.0.0");
};

class Session {
public:
    Session(const SessionModules& modules, IMessageSink& sink, IProgress& progress, ISessionFrame& frame);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setOptions(const SessionOptions& options) { m_options = options; }
    const SessionOptions& options() const { return m_options; }
    // The pauses of the session (300 ms after a failure, the waits between configuration attempts).
    // The default keeps window events running while it waits; tests replace it.
    void setWaiter(std::function<void(int ms)> wait) { m_wait = std::move(wait); }

    // The whole session with its frame. Never raises.
    void RunSession();
    const SessionStats& Stats() const { return m_stats; }
    bool cancelRequested() const { return m_cancelRequested; }
    void resetStats() { m_stats = SessionStats(); }

    // ---- Steps of the session (each raises EUserCancel on a cancel; other failures are reported).
    void RefreshTemplates();
    void ProcessQueries();
    void LoadCorrespondence();
    void SendOutgoing();
    void CheckSentStates();
    void LoadBureauDocuments();
    void ProcessSigned();
    void LoadTickets();
    // Moves the current row back to out.
    void RollBackRecord(const QString& label, const QString& serverNumber, const QString& reason);

    // ---- Operator requests. True when a draft was made.
    bool RequestConfiguration(const QString& schemaName, RecordTemplate tmpl, ConfigurationKind kind);
    // `which`: bit 0 all lists, bit 1 the free certificates list; `named`: the lists of the templates'
    // dictionary fields to load as well (each told by its name).
    void LoadValueLists(int which, const QStringList& named = {});
    // One list of the templates' dictionary fields, in a session of its own when none is open.
    void LoadValueList(const QString& name);
    // The slot query of a wizard: `number` receives the bureau's incoming number, `showAnswer` the answer
    // (its failures refuse). True when the wizard may go on (an answer was shown).
    bool SlotQuery(const QByteArray& queryXml, QString& number,
                   const std::function<void(const QByteArray& answer)>& showAnswer);
    // Loads the answer's entries marked "LoadRecord" as draft records (for deletion marked so). True when
    // any was loaded; `single` is the row of the one record loaded for editing without failures, else 0.
    bool LoadSlotRecords(const TXMLNode& answer, const QString& number, bool forDeletion, qint64& single);
    // The credit report query with its consent, under the wizard's request key. True when the wizard may
    // close: the report, or the query waiting for it, is in the mail (`outcome`).
    bool CreditReport(const QByteArray& queryXml, const QByteArray& consent, const QString& requestKey,
                      CreditReportOutcome& outcome);

    // The doubtful sends a crash left (records handed to the bureau whose answer never reached the
    // table), as row ids. Exposed for the crash tests.
    QList<qint64> PendingSends();

private:
    using Process = std::function<bool(const QString& label)>;
    using Failure = std::function<void(const QString& label, const std::exception& e)>;
    // With `batch`, the rows written by the step share its commits (ticked at each record).
    void recordLoop(const QList<RecordState>& states, ContainerType container, const QString& title,
                    bool heading, const QString& unit, const Process& process, const Failure& failure,
                    RowBatch* batch = nullptr);
    QList<qint64> collect(const QList<RecordState>& states, ContainerType container);
    void fetchTextDocument(const QString& number, QString& marker, bool alsoSent);
    void checkCancel();
    void wait(int ms);
    void message(const QString& text, MessageKind kind);
    // A facade call: false or a failure raises `failure`-text; remembers whether the connection was lost.
    void net(const std::function<bool()>& call, const QString& failure);
    // After a failed call that makes something new: false only when the request is known to have made
    // nothing (it never got through, or the service refused it whole with a SOAP fault). An HTTP error
    // of a gateway, a malformed answer or one whose text cannot be kept may follow the bureau's work.
    bool bureauMayHaveActed() const;
    void checkServer();
    void loadRowXml(const QString& failure);
    void reportState(const QString& failure);
    void saveRowXml(const QString& failure);
    // The bureau's answer to the current record (its new state, the response and the database marker)
    // into the loaded XML.
    void writeAnswerToXml(RecordState state, const QString& marker);
    void rollbackOrReport(const QString& label, const QString& number, const std::exception& e,
                          const QString& suffix);
    void connectFacade();
    // Runs `loads` inside the open session, or inside one of its own opened and closed around it.
    void valueListSession(const std::function<void()>& loads);
    // One value list fetched, parsed and registered; its failures are told as the `caption` list's.
    void loadValueList(const QString& caption, const QString& step, const QString& failure,
                       const std::function<bool(QByteArray&)>& fetch);
    // Loads a record the bureau sent into the background module by the root, schema and version it names.
    void loadOwnXml(const QByteArray& xml, const QString& failure);
    // A record fetched from the bureau becomes this lender's draft: its number, now as its times, the
    // operator and the program.
    void stampFetched(const QString& number);
    // The reports of an operator request's failures: one attempt's (error line and note) and the whole
    // session's (a cancel, or the session could not be held).
    void failedRequest(const std::exception& e);
    void sessionFailed(const std::exception& e);
    // An operator request in a session of its own: `title` on the line and the progress, then up to ten
    // runs of `attempt` while the bureau is busy (`busyLabel` + " - Попытка n из 10 ..."); its other
    // failures are told and end the request. True when `attempt` let the wizard go on; the session frame
    // closes with `closing`.
    bool wizardRequest(const QString& title, const QString& busyLabel, QString& closing,
                       const std::function<bool()>& attempt);

    SessionModules m;
    IMessageSink& m_sink;
    IProgress& m_progress;
    ISessionFrame& m_frame;
    SessionOptions m_options;
    std::function<void(int)> m_wait;
    SessionStats m_stats;
    bool m_cancelRequested = false;
    bool m_running = false;
    bool m_lostConnection = false;
    std::unique_ptr<SendJournal> m_journal;
};

} // namespace qv
