#pragma once
// The host of the workflow controller when no window runs: nobody to ask, nothing to lock or show. The
// session frame and the progress are its own; a stop request (a termination signal) is the cancel that
// the session and the import test between their units of work, so the unit in flight ends its step.
#include "common/messages.h"
#include "common/progress.h"
#include "logic/session.h"
#include "workflow/workflowcontroller.h"

namespace qv {

class WorkflowServices;

class HeadlessHost final : public WorkflowHost, private ISessionFrame, private IProgress {
public:
    HeadlessHost(WorkflowServices& services, IMessageSink& panel) : m_services(services), m_panel(panel) {}

    // The service is to end: running work stops before its next unit, and nothing new begins.
    void requestStop();
    bool stopRequested() const { return m_stop; }

    // WorkflowHost. Questions cannot be put to anybody: they are written down and answered no (or OK).
    BalloonResult Ask(const QString& text, BalloonKind kind, BalloonButtons buttons) override;
    bool EditingGuard(GuardedOp) override { return true; }
    bool Editing() const override { return false; }
    bool SessionRunning() const override { return m_sessionRunning; }
    bool WizardOpen() const override { return false; }
    WorkSelection Selection() override { return {}; }
    IMessageSink& Panel() override { return m_panel; }
    IProgress& Progress() override { return *this; }
    // A stop request is not a batch's cancel: it stays.
    void ResetCancel() override {}
    void BeginBatch() override {}
    void EndBatch() override {}
    void RemovePreparedNodes(const QList<qint64>&, const WorkSelection&) override {}
    void AfterPrepare(bool, const WorkSelection&) override {}
    void PrepareCheckFailed() override {}
    void RecordsSigned(bool, const WorkSelection&) override {}
    void SigningFailed() override {}
    bool SigningCertificateReady() override;
    ISessionFrame& SessionFrame() override { return *this; }
    void CloseSessionFrame() override { m_sessionRunning = false; }
    QString RecordPrefix() override { return {}; }
    bool QuestionOpen() const override { return false; }
    void CloseQuestion() override {}

private:
    // ISessionFrame.
    void BeginSessionFrame(bool, bool) override { m_sessionRunning = true; }
    void EndSessionFrame(const QString&) override { m_sessionRunning = false; }
    void EnsureClientCertificate() override;
    // Nobody types a proxy password: the configured one stays.
    std::optional<QString> AskPassword(const QString&, const QString&, const QString&) override { return {}; }
    void RightsChecked(const QString&, const ClientCertRights&) override {}
    void RefreshCategory(ContainerType, RecordState) override {}
    void RefreshAll() override {}
    void OperatorNote(const QString& text) override { m_panel.AddMessage(text, MessageKind::Info); }
    void ValueListLoaded(const QString&, std::shared_ptr<TXMLDictionary>) override {}
    void OpenRecordForEditing(qint64) override {}
    void ProcessEvents() override;
    bool Closing() const override { return m_stop; }

    // IProgress.
    void Begin(const QString&, int) override {}
    void Step(int, const QString&) override {}
    bool Cancelled() const override { return m_stop; }
    void End() override {}

    WorkflowServices& m_services;
    IMessageSink& m_panel;
    bool m_stop = false;
    bool m_sessionRunning = false;
};

} // namespace qv
