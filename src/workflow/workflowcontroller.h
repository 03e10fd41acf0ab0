#pragma once
// The workflow commands: preparing and signing the selected records, the communication session, the
// automatic mode and the session timer. It holds no widgets: its host (the main window, or the service
// without one) asks the operator, locks itself while a batch runs and shows the progress; the work itself
// is the logic's.
#include "common/messages.h"
#include "common/progress.h"
#include "logic/session.h"
#include "vocabulary/vocabulary.h"
#include "workflow/operatorprompts.h"

#include <QList>
#include <QObject>
#include <QTimer>

namespace qv {

class TXMLNode;

class WorkflowServices;
class ISessionFrame;

// The records a command works on: the marked ones, or else the focused one.
struct WorkSelection {
    QList<qint64> ids;
    ContainerType container = ContainerType::Records;
    bool marked = false;
};

// What the controller needs of the window around it (or of the service that stands in for one).
class WorkflowHost {
public:
    virtual ~WorkflowHost() = default;
    virtual BalloonResult Ask(const QString& text, BalloonKind kind, BalloonButtons buttons) = 0;
    virtual bool EditingGuard(GuardedOp op) = 0;
    virtual bool Editing() const = 0;
    virtual bool SessionRunning() const = 0;
    // A query wizard is open: the session timer waits.
    virtual bool WizardOpen() const = 0;
    virtual WorkSelection Selection() = 0;
    virtual IMessageSink& Panel() = 0;
    virtual IProgress& Progress() = 0;
    // Clears the cancel requests a session or a batch left behind.
    virtual void ResetCancel() = 0;
    // A batch over marked records begins: the window locks its own controls and shows the progress window;
    // what it asks from then on and the progress window's buttons stay usable.
    virtual void BeginBatch() = 0;
    virtual void EndBatch() = 0;
    // Records left the drafts: their nodes go (still inside the batch).
    virtual void RemovePreparedNodes(const QList<qint64>& ids, const WorkSelection& selection) = 0;
    // After the batch: the marks go, the focused record is shown again, the outgoing category is counted.
    virtual void AfterPrepare(bool anyPrepared, const WorkSelection& selection) = 0;
    // The check of the single focused record failed: its failure document is shown.
    virtual void PrepareCheckFailed() = 0;
    virtual void RecordsSigned(bool anySigned, const WorkSelection& selection) = 0;
    virtual void SigningFailed() = 0;
    // The client certificate's readiness check and, while it fails, the prompt; true when it passed.
    virtual bool SigningCertificateReady() = 0;
    virtual ISessionFrame& SessionFrame() = 0;
    // The session frame is still open after the session (it failed before it could close it).
    virtual void CloseSessionFrame() = 0;
    virtual QString RecordPrefix() = 0;
    // A question box is open; the automatic mode closes it before its session.
    virtual bool QuestionOpen() const = 0;
    virtual void CloseQuestion() = 0;
};

class WorkflowController : public QObject {
    Q_OBJECT
public:
    WorkflowController(WorkflowServices& services, WorkflowHost& host, QObject* parent = nullptr);

    void Prepare();
    void Sign();
    void RunSession();
    // The counters of the last session RunSession held (all zero when it held none).
    const SessionStats& lastSessionStats() const { return m_lastStats; }
    // Downloads the bureau's value lists (`which`: a set of kinds, 1 the free certificates; `named`: lists
    // of the templates' dictionary fields) for the input form; opens a session of its own when none is
    // open. Failures propagate.
    void LoadValueLists(int which, const QStringList& named = {});
    // The exchanges of the slot query wizard (each in a session of its own).
    bool SlotQuery(const QByteArray& queryXml, QString& number,
                   const std::function<void(const QByteArray&)>& showAnswer);
    bool LoadSlotRecords(const TXMLNode& answer, const QString& number, bool forDeletion, qint64& single);
    // The credit report exchange of the wizard (a session of its own).
    bool CreditReport(const QByteArray& queryXml, const QByteArray& consent, const QString& requestKey,
                      CreditReportOutcome& outcome);
    // Fetches the lender's or the bureau's configuration record as a draft and opens it for editing;
    // false when none was stored.
    bool RequestConfiguration(ConfigurationKind kind);
    // The operator switches the automatic mode or the session timer; both may ask first.
    void SetAutoMode(bool on);
    void SetSessionTimer(bool on);
    // Automatic mode from the command line: on without a question.
    void StartAutoMode();
    void SetSessionTimerInterval(int ms) { m_timer.setInterval(ms); }
    void StopSessionTimer() { m_timer.stop(); }
    void SessionTimerTick();

    bool autoMode() const;
    bool sessionTimerOn() const { return m_timerOn; }
    bool batchRunning() const { return m_batch; }
    // A batch, an import or an export runs: the session timer waits for its end.
    bool backgroundWorkRunning() const;

Q_SIGNALS:
    void autoModeChanged(bool on);
    void sessionTimerChanged(bool on);

public:
    // The pauses between a session's attempts; empty keeps the session's own (window events go on).
    void setSessionWaiter(std::function<void(int ms)> wait) { m_waiter = std::move(wait); }

private:
    std::unique_ptr<Session> newSession();
    SessionModules sessionModules();
    SessionOptions sessionOptions();
    void setTimerOn(bool on);

    WorkflowServices& m_services;
    WorkflowHost& m_host;
    QTimer m_timer;
    bool m_timerOn = false;
    bool m_batch = false;
    std::function<void(int)> m_waiter;
    SessionStats m_lastStats;
};

} // namespace qv
