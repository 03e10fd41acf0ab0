// The main window's query commands: the credit slot wizards for editing and for deletion, with the
// exchanges that finish them.
#include "ui/cattree.h"
#include "ui/formbehaviour.h"
#include "ui/mainform.h"
#include "ui/querywizard.h"
#include "ui/statusframe.h"
#include "ui/templatechooser.h"
#include "workflow/workflowcontroller.h"

#include "common/errorkit.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "schema/xsdschema.h"
#include "store/recordtable.h"
#include "ui/inputform.h"
#include "xml/xmlnode.h"

#include <QLabel>
#include <QScopedValueRollback>

namespace qv {

// Every wizard reports its errors and uses the window title given. Its balloons go to the main
// window's ShowBalloon, and the anchor widget argument is dropped. The query frame's form
// behaviour gets the same callback, so messages from field checks look like the wizard's own.
void TMainForm::prepareWizard(TQueryForm& wizard, TQueryFrame& query, const QString& caption) {
    wizard.setQuietErrors(false);
    wizard.setWindowTitle(caption);
    wizard.balloon = [this](const QString& text, BalloonKind kind, BalloonButtons buttons, QWidget*) {
        return ShowBalloon(text, kind, buttons);
    };
    query.behaviour().balloon = wizard.balloon;
}

// Always uses the latest CH_QUERY version. The template is JPRecordQuery for a juridical subject
// and NPRecordQuery otherwise. The caption joins the subject kind with the action. For example,
// juridical and deletion give "Кредитный Слот Юр. лица - запрос на удаление" with deletionForm
// true. deletionForm only changes the wording of the message shown when the input form fails to
// load.
void TMainForm::querySlot(bool juridical, bool deletion) {
    if (!EditingGuard(GuardedOp::QueryEdit)) return;
    const QString schema = QStringLiteral("CH_QUERY");
    runSlotWizard(
        schema, m_modules.schemaRepository().LatestVersion(schema),
        juridical ? QStringLiteral("JPRecordQuery") : QStringLiteral("NPRecordQuery"),
        (juridical ? QStringLiteral("Кредитный Слот Юр. лица") : QStringLiteral("Кредитный Слот Физ. лица")) +
            (deletion ? QStringLiteral(" - запрос на удаление")
                      : QStringLiteral(" - запрос на редактирование")),
        deletion, deletion && juridical);
}

// The operator picks the template from the tree chooser, and the wizard is always started in edit
// mode. A cancelled choice returns quietly. An exception from the chooser is reported in the
// status list with the edit-failure wording.
void TMainForm::querySlotFromList() {
    if (!EditingGuard(GuardedOp::QueryEdit)) return;
    TemplateInfo chosen;
    try {
        if (!slotQueryChooser()->ChooseTemplate(chosen)) return;
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось создать запрос на редактирование"),
                             MessageKind::Error);
        return;
    }
    // An empty caption in the chosen template falls back to the template name.
    runSlotWizard(chosen.schemaName, chosen.version, chosen.templateName,
                  chosen.caption.isEmpty() ? chosen.templateName : chosen.caption, false, false);
}

// Built once on first use and parented to the main window, so later calls reuse the same chooser.
// Its status text goes to the hint label and its errors go to the status list.
TTreeSlotQueryForm* TMainForm::slotQueryChooser() {
    if (!m_slotChooser) {
        TSchemasTreeForm::Host host;
        host.setStatusText = [this](const QString& text) { m_hint->setText(text); };
        host.errorLine = [this](const QString& text) { m_status->AddMessage(text, MessageKind::Error); };
        m_slotChooser = new TTreeSlotQueryForm(m_modules.schemaRepository(), std::move(host), this);
    }
    return m_slotChooser;
}

// The wizard lives on the stack for this call only. If StartSlotWizard fails, its message is
// raised again with the form-specific text and then caught by the outer handler, which appends
// failureLine as well, so the status line carries both suffixes.
void TMainForm::runSlotWizard(const QString& schema, const QString& version, const QString& templateName,
                              const QString& caption, bool deletion, bool deletionForm) {
    const QString failureLine = deletion ? QStringLiteral(" - Не удалось создать запрос на удаление")
                                         : QStringLiteral(" - Не удалось создать запрос на редактирование");
    // Stays zero unless LoadSlotRecords writes a record id into it through the reference captured
    // by loadSelected; zero means nothing is opened afterwards.
    qint64 editAfter = 0;
    try {
        TSlotQueryForm wizard(m_modules.schemaRepository(), deletion, this);
        prepareWizard(wizard, *wizard.queryFrame(), caption);
        try {
            wizard.StartSlotWizard(schema, version, templateName);
        } catch (const std::exception& e) {
            qv::raise(errorText(e) + QStringLiteral(" - ") +
                      (deletionForm
                           ? QStringLiteral("Не удалось загрузить форму ввода запроса на удаление записи")
                           : QStringLiteral("Не удалось загрузить форму ввода запроса записи")));
        }
        // The session frame leaves the window locked while a modal dialog is open: the wizard (its child)
        // is given back to the operator after each exchange.
        wizard.sendQuery = [this](TSlotQueryForm& w) {
            // Sends the query bytes with the wizard's number, which the query frame clears on any
            // edit. The answer is shown on the result step through the callback. The returned flag
            // decides whether the wizard moves to the next step.
            const bool allowed =
                m_workflow->SlotQuery(w.queryFrame()->QueryText(), w.number,
                                      [&w](const QByteArray& answer) { w.ShowAnswer(answer); });
            setLocked(false);
            return allowed;
        };
        wizard.loadSelected = [this, &editAfter](TSlotQueryForm& w) {
            // Without an answer on the result step there is nothing to load, so the step cannot be
            // left.
            if (!w.resultFrame()->Answer()) return false;
            const bool allowed =
                m_workflow->LoadSlotRecords(*w.resultFrame()->Answer(), w.number, w.deletion(), editAfter);
            setLocked(false);
            return allowed;
        };
        // The timers wait while the wizard is open.
        QScopedValueRollback open(m_wizardOpen, true);
        wizard.RunWizard();
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + failureLine, MessageKind::Error);
    }
    // Reached on both the normal and the exception path, after any error has been reported.
    setEnabled(true);
    // One record loaded for editing: it is opened at once.
    if (editAfter > 0) {
        // The loaded record is looked for among draft records. When it is found, editRecord works
        // on the record that was just focused.
        if (m_tree->FocusRecordById(editAfter, RecordState::Draft, ContainerType::Records))
            editRecord();
        else
            m_status->AddMessage(
                QStringLiteral("Не удалось найти загруженную запись в категории [") +
                    vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
                    QStringLiteral("] - Не удалось начать редактирование загруженной записи"),
                MessageKind::Error);
    }
}

// Follows the same pattern as runSlotWizard. outcome is filled by the CreditReport exchange
// through the reference captured in sendQuery and is read after the wizard closes. The
// full-history option is offered only when m_fullHistoryAllowed is set.
void TMainForm::queryCreditReport(const QString& templateName, const QString& caption) {
    if (!EditingGuard(GuardedOp::CHQuery)) return;
    const QString schema = QStringLiteral("CH_QUERY");
    CreditReportOutcome outcome;
    try {
        TCHQueryForm wizard(m_modules.schemaRepository(), &m_modules.backgroundRecordXml(), this);
        prepareWizard(wizard, *wizard.queryFrame(), caption);
        try {
            wizard.StartCreditReportWizard(schema, m_modules.schemaRepository().LatestVersion(schema),
                                           m_fullHistoryAllowed, templateName);
        } catch (const std::exception& e) {
            qv::raise(errorText(e) +
                      QStringLiteral(" - Не удалось загрузить форму ввода запроса Кредитной Истории"));
        }
        // Wraps the schema document in an XSDSchema view and leaves building the text to the logic
        // module.
        wizard.composeConsent = [this](TXMLNode& vp, const TXMLNode& schemaDoc, const TXMLNode* decl) {
            const XSDSchema view(schemaDoc);
            return m_modules.logic().BuildConsentText(vp, view, decl);
        };
        wizard.permissionFrame()->sign = [this](const QString& text) {
            return m_modules.logic().SignConsent(text);
        };
        // requestKey repeats the same key while the query and consent bytes are unchanged, so a
        // resend of identical content carries the same key.
        wizard.sendQuery = [this, &outcome](TCHQueryForm& w) {
            const bool allowed = m_workflow->CreditReport(
                w.queryFrame()->QueryText(), w.permissionFrame()->ConsentText(), w.requestKey(), outcome);
            setLocked(false);
            return allowed;
        };
        // The flag is cleared first, so true comes back only if it was set again while the action
        // ran, as saveCreditReportQuery does on success.
        wizard.saveQuery = [this](TCHQueryForm&, RecordState) {
            m_creditQuerySaved = false;
            action(QStringLiteral("SaveCHQueryAction"))->trigger();
            return m_creditQuerySaved;
        };
        QScopedValueRollback open(m_wizardOpen, true);
        // m_creditWizard points to this stack object only while RunWizard runs;
        // saveCreditReportQuery returns early whenever it is null.
        QScopedValueRollback current(m_creditWizard, &wizard);
        wizard.RunWizard();
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось создать запрос Кредитной Истории"),
                             MessageKind::Error);
    }
    setEnabled(true);
    // A positive row means the exchange produced a record in the mail container under
    // outcome.state. A Ready record also switches the form to its document tab, and a failure to
    // switch is ignored.
    if (outcome.row > 0) {
        if (m_tree->FocusRecordById(outcome.row, outcome.state, ContainerType::Mail)) {
            if (outcome.state == RecordState::Ready)
                bestEffort([&] { m_frame->SelectTab(TInputFormFrame::Page::Document); });
        } else {
            m_status->AddMessage(QStringLiteral("Не удалось найти загруженную запись, перенесённую в [") +
                                     vocabulary::categoryCaption(ContainerType::Mail, outcome.state) +
                                     QStringLiteral("]"),
                                 MessageKind::Error);
        }
    }
}

// Does nothing unless a credit report wizard is open with a query record. The state is Out when
// the consent counts as signed and Draft otherwise, and consent bytes are stored only with Out. On
// an exception the error goes to the status list and m_creditQuerySaved stays false.
void TMainForm::saveCreditReportQuery() {
    if (!m_creditWizard || !m_creditWizard->queryFrame()->Query()) return;
    TCHQueryForm& w = *m_creditWizard;
    try {
        const bool counts = w.permissionFrame()->countsAsSigned();
        const RecordState state = counts ? RecordState::Out : RecordState::Draft;
        m_modules.logic().SaveReportQuery(m_modules.recordTable(), *w.queryFrame()->Query(), state,
                                          counts ? w.permissionFrame()->ConsentText() : QByteArray());
        m_creditQuerySaved = true;
        m_tree->AddToCategory(state, true, ContainerType::Mail);
        ShowBalloon(QStringLiteral("Запрос отчёта сохранён в категории [") +
                        vocabulary::categoryCaption(ContainerType::Mail, state) + QStringLiteral("]"),
                    BalloonKind::Information, BalloonButtons::Ok);
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось сохранить запрос отчёта"),
                             MessageKind::Error);
    }
}

} // namespace qv
