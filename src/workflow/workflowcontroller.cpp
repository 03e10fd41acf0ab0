/*
 * Carries out the commands for preparing and signing records, the session exchanges and the
 * session timer on behalf of a host. Prepare and Sign read the host's selection, ask their
 * questions and then hand the work to the logic. m_batch marks a batch in flight: Prepare sets it
 * around a marked batch, and Sign sets it only once the operator has agreed. backgroundWorkRunning
 * and RunSession read it, so the timer skips its ticks while a batch runs. Every exchange builds a
 * new Session from the services with the current options, and that session is destroyed when the
 * call returns.
 */
#include "workflow/workflowcontroller.h"

#include "common/errorkit.h"
#include "common/errors.h"
#include "config/configuration.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "logic/session.h"
#include "logic/workflowlogic.h"
#include "readiness/componentitems.h"
#include "readiness/readinesscheck.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "workflow/workflowservices.h"

namespace qv {

namespace {

// The operator's side of the sign action, through the host's questions. The batch locks the window only
// once the operator agreed, so that the questions are asked in a window that takes the answers.
class HostSignOperator final : public ISignOperator {
public:
    // The agreed callback runs at most once per BeforeFirstSignature call, and only after every
    // question has been answered the right way.
    HostSignOperator(WorkflowHost& host, std::function<void()> agreed)
        : m_host(host), m_agreed(std::move(agreed)) {}
    // The answer to an information balloon is ignored.
    void Note(const QString& text) override {
        m_host.Ask(text, BalloonKind::Information, BalloonButtons::Ok);
    }
    bool Ask(const QString& q) override {
        return m_host.Ask(q, BalloonKind::Question, BalloonButtons::YesNo) == BalloonResult::Yes;
    }
    // On refusal, false is returned and the callback is never run, so a declined signing leaves
    // the window unlocked.
    bool BeforeFirstSignature(bool multiple, bool bureauCheckDisabled) override {
        if (!confirmed(multiple, bureauCheckDisabled)) return false;
        m_agreed();
        return true;
    }

private:
    // For several records, the first question must be answered yes and the second no, because a
    // yes there means the operator prefers to sign one record at a time. The bureau warning is
    // asked only when the bureau's check is disabled. For example, with the check disabled, the
    // answers Yes, No, Yes give true; under the headless host, the first No already refuses.
    bool confirmed(bool multiple, bool bureauCheckDisabled) {
        if (multiple) {
            if (!Ask(QStringLiteral("Подписать выделенные документы?"))) return false;
            if (Ask(QStringLiteral("Быть может, лучше просмотреть документы и подписать по одному?")))
                return false;
            if (bureauCheckDisabled &&
                !Ask(QStringLiteral("ВНИМАНИЕ!!! Проверка цифровой подписи БКИ отключена!!!\r\n              "
                                    "  Подписать выделенные документы?")))
                return false;
            return true;
        }
        if (!Ask(QStringLiteral("Подписать выбранный документ?"))) return false;
        // With the bureau's check enabled, a single record needs only the one yes.
        return !bureauCheckDisabled ||
               Ask(QStringLiteral("ВНИМАНИЕ!!! Проверка цифровой подписи БКИ отключена!!!\r\n                "
                                  "Подписать выбранный документ?"));
    }

    WorkflowHost& m_host;
    std::function<void()> m_agreed;
};

} // namespace

// The timer is only connected here; it starts through setTimerOn or StartAutoMode, with the
// interval set by SetSessionTimerInterval.
WorkflowController::WorkflowController(WorkflowServices& services, WorkflowHost& host, QObject* parent)
    : QObject(parent), m_services(services), m_host(host) {
    m_timer.setObjectName(QStringLiteral("SessionTimer"));
    connect(&m_timer, &QTimer::timeout, this, &WorkflowController::SessionTimerTick);
}

bool WorkflowController::autoMode() const {
    return m_services.autoMode();
}

bool WorkflowController::backgroundWorkRunning() const {
    return m_batch || m_services.importer().busy() || m_services.exporter().busy();
}

// ---- Preparation.

void WorkflowController::Prepare() {
    // A refused guard ends the command silently; the guard itself tells the operator why.
    if (!m_host.EditingGuard(GuardedOp::Prepare)) return;
    auto& table = m_services.recordTable();
    const WorkSelection selection = m_host.Selection();
    const bool batch = selection.marked;
    // A marked batch needs at least one id, and a single record must have a positive id that the
    // table can locate.
    if (batch && selection.ids.isEmpty()) {
        m_host.Panel().AddMessage(QStringLiteral("Не удалось определить выделенные записи в дереве"),
                                  MessageKind::Error);
        return;
    }
    if (!batch &&
        (selection.ids.isEmpty() || selection.ids.first() <= 0 || !table.LocateById(selection.ids.first()))) {
        m_host.Panel().AddMessage(QStringLiteral("Не удалось найти выбранную запись в таблице"),
                                  MessageKind::Error);
        return;
    }
    try {
        // For a batch, this locates the first marked id, and its state alone decides whether the
        // whole selection may be prepared.
        if (!table.LocateById(selection.ids.first()))
            throw EQrtError(QStringLiteral("Не удалось найти выбранную запись в таблице"));
        const int state = table.stateIndex();
        // Any state other than Draft only informs the operator and returns without preparing.
        if (state != int(RecordState::Draft)) {
            const QString caption =
                vocabulary::categoryCaption(selection.container, static_cast<RecordState>(state));
            m_host.Ask(
                batch
                    ? QStringLiteral("Только записи из категории [Черновики] можно подготовить к "
                                     "отправке.\r\n\r\nВыделенные записи из категории [") +
                          caption +
                          QStringLiteral("].\r\nЭти записи уже были ранее подготовлены и, возможно, "
                                         "отправлены в БКИ.\r\nСнять выделение записей можно через пункт "
                                         "меню Правка\\Снять выделение.")
                    : QStringLiteral("Только записи из категории [Черновики] можно подготовить к "
                                     "отправке.\r\n\r\nВыбранная запись из категории [") +
                          caption +
                          QStringLiteral(
                              "].\r\nЭта запись уже была ранее подготовлена и, возможно, отправлена в БКИ."),
                BalloonKind::Information, BalloonButtons::Ok);
            return;
        }
        // The batch question carries the count, so three marked records read "(3 шт.)".
        const QString question =
            batch ? QStringLiteral(
                        "Подготовить выделенные записи (%1 шт.) из категории [Черновики] к отправке?")
                        .arg(selection.ids.size())
                  : QStringLiteral("Подготовить выбранную запись к отправке?");
        // Any answer other than Yes ends the command before the cancel reset or the batch.
        if (m_host.Ask(question, BalloonKind::Question, BalloonButtons::YesNo) != BalloonResult::Yes) return;
    } catch (const std::exception& e) {
        m_host.Panel().AddMessage(m_host.RecordPrefix() + errorText(e) +
                                      QStringLiteral(" - Не удалось подготовить запись к отправке"),
                                  MessageKind::Error);
        return;
    }

    // A cancel request of an earlier session or batch is not this batch's.
    m_host.ResetCancel();
    // A single record gets a progress object that shows nothing; only a batch uses the host's
    // progress window.
    NullProgress single;
    if (batch) {
        // m_batch is set before the host locks, so a timer tick during the batch sees
        // backgroundWorkRunning and skips.
        m_batch = true;
        m_host.BeginBatch();
    }
    const TBLogic::Counters counters =
        m_services.logic().PrepareBatch(selection.ids, m_services.recordXml(), table, &m_services.exporter(),
                                        batch ? m_host.Progress() : single);
    // The prepared records are found again by reading each id's state after the batch: any id
    // whose row is no longer Draft counts, whatever the counters say.
    QList<qint64> prepared;
    for (const qint64 id : selection.ids) {
        try {
            if (table.locateAnywhere(id) && table.stateIndex() != int(RecordState::Draft)) prepared << id;
        } catch (const std::exception&) {
            // A row that cannot be read keeps its node; the next refresh shows where it is.
        }
    }
    // Nodes are removed before EndBatch, while the host still treats the work as a batch.
    m_host.RemovePreparedNodes(prepared, selection);
    if (batch) {
        m_batch = false;
        m_host.EndBatch();
    }
    if (counters.cancelled)
        m_host.Panel().AddMessage(QStringLiteral("Подготовка записей прервана пользователем"),
                                  MessageKind::Notice);
    // The failure document is shown only for a single record; in a batch, failures are reported
    // only through the counters.
    if (!batch && counters.failed > 0) m_host.PrepareCheckFailed();
    // Whether anything was prepared comes from the re-read list, not from counters.done.
    m_host.AfterPrepare(!prepared.isEmpty(), selection);
}

// ---- Signing.

void WorkflowController::Sign() {
    const WorkSelection selection = m_host.Selection();
    // Only the first id is checked for a positive value; the logic handles the rest.
    if (selection.ids.isEmpty() || selection.ids.first() <= 0) {
        m_host.Panel().AddMessage(selection.marked
                                      ? QStringLiteral("Не удалось определить выделенные записи в дереве")
                                      : QStringLiteral("Не удалось найти выбранную запись в таблице"),
                                  MessageKind::Error);
        return;
    }
    // The certificate check comes before any cancel reset or question, so a failing check leaves
    // nothing started.
    if (!m_host.SigningCertificateReady()) return;
    m_host.ResetCancel();
    NullProgress single;
    // The batch starts only for a marked selection and only once, at the moment the operator
    // agrees.
    HostSignOperator op(m_host, [&] {
        if (!selection.marked || m_batch) return;
        m_batch = true;
        m_host.BeginBatch();
    });
    // The m_batch guard makes endBatch harmless when no batch began, for example after a refusal
    // or for a single record.
    auto endBatch = [&] {
        if (!m_batch) return;
        m_batch = false;
        m_host.EndBatch();
    };
    try {
        m_services.textDocuments().FreeDocument();
        const TBLogic::Counters counters = m_services.logic().SignSelection(
            selection.ids, &m_services.exporter(), m_services.textDocuments(), m_services.recordXml(),
            m_services.recordTable(), op, selection.marked ? m_host.Progress() : single);
        // This must be read before endBatch clears m_batch, and it reports a cancel only for a
        // batch run.
        const bool stopped = m_batch && m_host.Progress().Cancelled();
        endBatch();
        if (stopped)
            m_host.Panel().AddMessage(QStringLiteral("Подписание документов прервано пользователем"),
                                      MessageKind::Notice);
        m_host.RecordsSigned(counters.done > 0, selection);
    } catch (const std::exception& e) {
        // The host is unlocked before its failure hook runs and the error is logged.
        endBatch();
        m_host.SigningFailed();
        m_host.Panel().AddMessage(m_host.RecordPrefix() + errorText(e) +
                                      QStringLiteral(" - Не удалось подписать документ"),
                                  MessageKind::Error);
    }
}

// ---- The session and its timer.

SessionModules WorkflowController::sessionModules() {
    // The session gets the background record XML, unlike Prepare and Sign. All fields point into
    // the services, which must outlive the session.
    SessionModules sm;
    sm.table = &m_services.recordTable();
    sm.xml = &m_services.backgroundRecordXml();
    sm.comm = &m_services.comm();
    sm.exporter = &m_services.exporter();
    sm.schemas = &m_services.schemaRepository();
    sm.analysis = &m_services.textDocuments();
    sm.logic = &m_services.logic();
    sm.profile = m_services.configFile();
    return sm;
}

// timerOn is copied at build time, so a session sees the timer state as it was when the session
// was created.
SessionOptions WorkflowController::sessionOptions() {
    SessionOptions o;
    o.autoMode = m_services.autoMode();
    o.timerOn = m_timerOn;
    o.clearOldSlotIdRecords = m_services.config().clearOldSlotIdRecords;
    o.config = &m_services.config();
    o.proxyRule = &m_services.proxyPasswordRule();
    o.programVersion = TComponentItems::programVersion();
    return o;
}

std::unique_ptr<Session> WorkflowController::newSession() {
    auto session =
        std::make_unique<Session>(sessionModules(), m_host.Panel(), m_host.Progress(), m_host.SessionFrame());
    session->setOptions(sessionOptions());
    // Without a waiter, the session keeps its own pauses.
    if (m_waiter) session->setWaiter(m_waiter);
    return session;
}

void WorkflowController::RunSession() {
    // The stats are cleared first, so a run that is skipped or throws leaves them all zero.
    m_lastStats = SessionStats();
    // Busy states return silently; the timer tick relies on this and simply retries on its next
    // tick.
    if (m_batch || m_host.SessionRunning() || m_services.readiness().running() ||
        m_services.importer().busy())
        return;
    if (!m_host.EditingGuard(GuardedOp::Session)) return;
    // Only the shown document is let go here; the session does not depend on it.
    bestEffort([&] { m_services.textDocuments().FreeDocument(); });
    auto session = newSession();
    session->RunSession();
    // If the session throws, the exception propagates to the caller, and the stats and the frame
    // close are skipped.
    m_lastStats = session->Stats();
    m_host.CloseSessionFrame();
}

bool WorkflowController::SlotQuery(const QByteArray& queryXml, QString& number,
                                   const std::function<void(const QByteArray&)>& showAnswer) {
    // Each wizard exchange builds its own session, so no state carries from one call to the next.
    auto session = newSession();
    return session->SlotQuery(queryXml, number, showAnswer);
}

bool WorkflowController::LoadSlotRecords(const TXMLNode& answer, const QString& number, bool forDeletion,
                                         qint64& single) {
    auto session = newSession();
    return session->LoadSlotRecords(answer, number, forDeletion, single);
}

bool WorkflowController::CreditReport(const QByteArray& queryXml, const QByteArray& consent,
                                      const QString& requestKey, CreditReportOutcome& outcome) {
    auto session = newSession();
    return session->CreditReport(queryXml, consent, requestKey, outcome);
}

void WorkflowController::LoadValueLists(int which, const QStringList& named) {
    auto session = newSession();
    session->LoadValueLists(which, named);
}

bool WorkflowController::RequestConfiguration(ConfigurationKind kind) {
    auto session = newSession();
    // The Lender kind uses the client configuration template; every other kind uses the QRT
    // template.
    return session->RequestConfiguration(
        QStringLiteral("QRT_CFG"),
        kind == ConfigurationKind::Lender ? RecordTemplate::ClientConfig : RecordTemplate::QRTConfig, kind);
}

void WorkflowController::SessionTimerTick() {
    // A batch, an import, an export or a session of its own runs: this tick is skipped, the next one comes.
    if (backgroundWorkRunning() || m_host.SessionRunning() || m_host.WizardOpen()) return;
    // In manual mode an open question holds the tick back; in automatic mode it is closed and the
    // session goes ahead.
    if (m_host.QuestionOpen()) {
        if (!autoMode()) return;
        m_host.CloseQuestion();
    }
    try {
        // Editing is reported through the catch below rather than ignored, so the operator sees
        // why no session ran.
        if (m_host.Editing())
            throw EQrtError(QStringLiteral(
                "Для автоматического запуска сеанса связи нужно закончить редактирование записи"));
        RunSession();
    } catch (const std::exception& e) {
        m_host.Panel().AddMessage(
            errorText(e) + QStringLiteral(" - Не удалось запустить сеанс связи в автоматическом режиме"),
            MessageKind::Error);
        // QTimer::start restarts the countdown, so after a failure the next attempt waits a full
        // interval.
        if (m_timerOn) m_timer.start();
    }
}

void WorkflowController::setTimerOn(bool on) {
    // The signal fires on every call, even when the state does not change.
    m_timerOn = on;
    if (on)
        m_timer.start();
    else
        m_timer.stop();
    Q_EMIT sessionTimerChanged(on);
}

void WorkflowController::SetAutoMode(bool on) {
    // Switching off needs no question: the mode, the signal and the timer all go off at once.
    if (!on) {
        m_services.setAutoMode(false);
        Q_EMIT autoModeChanged(false);
        setTimerOn(false);
        return;
    }
    Q_EMIT autoModeChanged(false); // until the operator agrees
    const QString q = QStringLiteral(
        "Режим автоматической обработки - режим работы программы, при котором во время\r\n"
        "проведения сеанса связи с БКИ в автоматическом порядке без уведомления пользователя:\r\n"
        "   - все записи категории [Подписанные БКИ] подписываются нашей ЭЦП\r\n"
        "     и перемещаются в категорию [Подписанные нами]\r\n"
        "режим включается из меню Инструменты или через параметр командой строки -automode\r\n"
        "\r\nВключить режим АВТООБРАБОТКИ?");
    // Declining returns after the false signal, leaving the services' mode and the timer as they
    // were.
    if (m_host.Ask(q, BalloonKind::Warning, BalloonButtons::YesNo) != BalloonResult::Yes) return;
    m_services.setAutoMode(true);
    Q_EMIT autoModeChanged(true);
    setTimerOn(true);
}

void WorkflowController::SetSessionTimer(bool on) {
    // Only switching off while in automatic mode asks first. For example, with automatic mode on
    // and an off request answered No, the timer is started again; under the headless host, this
    // always happens.
    if (!on && autoMode()) {
        Q_EMIT sessionTimerChanged(true); // until the operator agrees
        if (m_host.Ask(
                QStringLiteral("При выключении режима АВТОЗАПУСКА сеанса связи автоматическая обработка\r\n"
                               "записей будет проводиться только при ручном запуске сеанса связи!\r\n\r\n"
                               "Отключить режим АВТОЗАПУСКА сеанса связи?"),
                BalloonKind::Warning, BalloonButtons::YesNo) != BalloonResult::Yes) {
            setTimerOn(true);
            return;
        }
    }
    setTimerOn(on);
}

void WorkflowController::StartAutoMode() {
    // Only the signal and the timer change here; the services' automatic flag is not set.
    Q_EMIT autoModeChanged(true);
    setTimerOn(true);
}

} // namespace qv
