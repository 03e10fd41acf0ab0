// The main window's query commands: the credit slot wizards for editing and for deletion, with the
// exchanges that finish them.
#include "ui/cattree.h"
#include "ui/formbehaviour.h"
#include "ui/mainform.h"
#include "ui/querywizard.h"
#include "ui/statusframe.h"
#include "ui/templatechooser.h"
#include "ui/workflowcontroller.h"

#include "common/errorkit.h"
#include "schema/schemarepository.h"

#include <QLabel>
#include <QScopedValueRollback>

namespace qv {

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
    runSlotWizard(chosen.schemaName, chosen.version, chosen.templateName,
                  chosen.caption.isEmpty() ? chosen.templateName : chosen.caption, false, false);
}

TTreeSlotQueryForm* TMainForm::slotQueryChooser() {
    if (!m_slotChooser) {
        TSchemasTreeForm::Host host;
        host.setStatusText = [this](const QString& text) { m_hint->setText(text); };
        host.errorLine = [this](const QString& text) { m_status->AddMessage(text, MessageKind::Error); };
        m_slotChooser = new TTreeSlotQueryForm(m_modules.schemaRepository(), std::move(host), this);
    }
    return m_slotChooser;
}

void TMainForm::runSlotWizard(const QString& schema, const QString& version, const QString& templateName,
                              const QString& caption, bool deletion, bool deletionForm) {
    const QString failureLine = deletion ? QStringLiteral(" - Не удалось создать запрос на удаление")
                                         : QStringLiteral(" - Не удалось создать запрос на редактирование");
    qint64 editAfter = 0;
    try {
        TSlotQueryForm wizard(m_modules.schemaRepository(), deletion, this);
        wizard.setQuietErrors(false);
        wizard.setWindowTitle(caption);
        wizard.balloon = [this](const QString& text, BalloonKind kind, BalloonButtons buttons, QWidget*) {
            return ShowBalloon(text, kind, buttons);
        };
        wizard.queryFrame()->behaviour().balloon = wizard.balloon;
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
            const bool allowed =
                m_workflow->SlotQuery(w.queryFrame()->QueryText(), w.number,
                                      [&w](const QByteArray& answer) { w.ShowAnswer(answer); });
            setLocked(false);
            return allowed;
        };
        wizard.loadSelected = [this, &editAfter](TSlotQueryForm& w) {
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
    setEnabled(true);
    // One record loaded for editing: it is opened at once.
    if (editAfter > 0) {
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

} // namespace qv
