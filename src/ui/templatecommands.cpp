// The main window's commands that make records from templates: a new record from any template the stored
// schemas offer, and the configuration records the bureau hands out.
#include "ui/cattree.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "ui/templatechooser.h"
#include "workflow/workflowcontroller.h"

#include "common/errorkit.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "store/rowupdate.h"
#include "store/xmlrecordmodule.h"

#include <QAction>
#include <QLabel>
#include <QMenu>

namespace qv {

TNewRecForm* TMainForm::newRecordChooser() {
    if (!m_newRecChooser) {
        TSchemasTreeForm::Host host;
        host.setStatusText = [this](const QString& text) { m_hint->setText(text); };
        host.errorLine = [this](const QString& text) { m_status->AddMessage(text, MessageKind::Error); };
        m_newRecChooser = new TNewRecForm(m_modules.schemaRepository(), std::move(host), this);
    }
    return m_newRecChooser;
}

void TMainForm::newRecordFromTemplate() {
    if (!EditingGuard(GuardedOp::Add)) return;
    TemplateInfo chosen;
    try {
        if (!newRecordChooser()->ChooseTemplate(chosen)) return;
    } catch (const std::exception& e) {
        m_status->AddMessage(
            errorText(e) + QStringLiteral(" - Не удалось отобразить список шаблонов для создания записи"),
            MessageKind::Error);
        return;
    }
    createRecordFromTemplate(chosen);
}

void TMainForm::createRecordFromTemplate(const TemplateInfo& info) {
    auto& table = m_modules.recordTable();
    auto& xml = m_modules.recordXml();
    bool shownReplaced = false;
    try {
        // A template whose root is none of the record roots would be stored under a record template
        // that does not describe it, and shown and sent as such: it is refused.
        const std::optional<SchemaRoot> root = vocabulary::schemaRootFromText(info.templateName);
        if (!root)
            qv::raise(QStringLiteral("Из шаблона \"") + info.templateName + QStringLiteral("\" схемы ") +
                      info.schemaName + QStringLiteral(" версии ") + info.version +
                      QStringLiteral(" нельзя создать запись: такой вид записей программе не известен"));
        // The record is built before its row exists, so that no row is ever stored without its XML.
        shownReplaced = true;
        must([&] { return xml.LoadRecordXml({}, info.templateName, info.version, info.schemaName); },
             QStringLiteral("Не удалось создать запись по шаблону"), Cause::Told);
        addFirstCredit();
        NewRow row;
        row.state = RecordState::Draft;
        row.tmpl = vocabulary::baseTemplate(*root);
        row.container = ContainerType::Records;
        row.schemaVersion = info.version;
        row.schemaName = info.schemaName;
        row.rootName = info.templateName;
        {
            RowUpdate update(table, row, QStringLiteral("Не удалось добавить запись в таблицу"));
            must([&] { return table.SaveXml(*xml.Document()); },
                 QStringLiteral("Не удалось сохранить новую запись"), Cause::Told);
            update.commit();
        }
        m_tree->AddToCategory(RecordState::Draft, true, ContainerType::Records);
        editRecord();
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось создать запись из шаблона"),
                             MessageKind::Error);
        // The record module held the shown record before the new one was built in it.
        if (shownReplaced) bestEffort([&] { ShowFocusedRecord(true); });
    }
}

void TMainForm::hideConfigurationCommands() {
    for (const char* name : {"QuerySourceCfgAction", "QueryCentralCfgAction"})
        action(QLatin1String(name))->setVisible(false);
    if (QMenu* menu = m_commands.menu(CommandMenu::Admin)) menu->menuAction()->setVisible(false);
}

void TMainForm::requestConfiguration(ConfigurationKind kind) {
    if (!EditingGuard(GuardedOp::QueryEdit)) return;
    try {
        m_workflow->RequestConfiguration(kind);
    } catch (const std::exception&) { // the session told its failure in the message panel already
    }
}

void TMainForm::openForEditing(qint64 id) {
    if (!m_tree->FocusRecordById(id, RecordState::Draft, ContainerType::Records)) {
        m_status->AddMessage(QStringLiteral("Не удалось найти загруженную запись в категории [") +
                                 vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
                                 QStringLiteral("] - Не удалось начать редактирование загруженной записи"),
                             MessageKind::Error);
        return;
    }
    editRecord();
}

} // namespace qv
