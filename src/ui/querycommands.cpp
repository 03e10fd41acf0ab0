// The main window's query commands: the credit slot wizards for editing and for deletion, with the
// exchanges that finish them.
#include "ui/cattree.h"
#include "ui/formbehaviour.h"
#include "ui/mainform.h"
#include "ui/querywizard.h"
#include "ui/statusframe.h"
#include "ui/workflowcontroller.h"

#include "common/errorkit.h"
#include "schema/schemarepository.h"

#include <QScopedValueRollback>

namespace qv {

void TMainForm::querySlot(bool juridical, bool deletion) {
    if (!EditingGuard(GuardedOp::QueryEdit)) return;
    const QString failureLine = deletion ? QStringLiteral(" - Не удалось создать запрос на удаление")
                                         : QStringLiteral(" - Не удалось создать запрос на редактирование");
    qint64 editAfter = 0;
    try {
        TSlotQueryForm wizard(m_modules.schemaRepository(), deletion, this);
        wizard.setQuietErrors(false);
        wizard.setWindowTitle((juridical ? QStringLiteral("Кредитный Слот Юр. лица")
                                         : QStringLiteral("Кредитный Слот Физ. лица")) +
                              (deletion ? QStringLiteral(" - запрос на удаление")
                                        : QStringLiteral(" - запрос на редактирование")));
        wizard.balloon = [this](const QString& text, BalloonKind kind, BalloonButtons buttons, QWidget*) {
            return ShowBalloon(text, kind, buttons);
        };
        wizard.queryFrame()->behaviour().balloon = wizard.balloon;
        const QString schema = QStringLiteral("CH_QUERY");
        const QString version = m_modules.schemaRepository().LatestVersion(schema);
        try {
            wizard.StartSlotWizard(schema, version,
                                   juridical ? QStringLiteral("JPRecordQuery")
                                             : QStringLiteral("NPRecordQuery"));
        } catch (const std::exception& e) {
            qv::raise(errorText(e) + QStringLiteral(" - ") +
                      (deletion && juridical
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
