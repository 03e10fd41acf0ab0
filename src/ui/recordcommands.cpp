// The editing commands of the main window: a new record, editing, saving and cancelling, and the
// repeated elements of the form. The table and XML work is the record table's and the record XML
// module's; what is here is what the operator sees of it.
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "workflow/workflowcontroller.h"

#include "common/errorkit.h"
#include "readiness/componentitems.h"
#include "schema/normalise.h"
#include "schema/schemarepository.h"
#include "store/journals.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"

#include <QDateTime>

namespace qv {

namespace {

// Captions of the only two categories whose records may be edited. Both the refusal text and the
// move question splice them in, so every message names them the same way.
const QString kDrafts = QStringLiteral("Черновики");
const QString kOutgoing = QStringLiteral("Исходящие");
const QString kLoadFailure = QStringLiteral("Ошибка при загрузке XML данных из таблицы");
const QString kLocateFailure = QStringLiteral("Не удалось найти редактируемую запись в таблице");

// Builds the explanation shown when a record outside Drafts and Outgoing is opened for editing.
// The common head names the record's category (stateCaption). stateIndex then picks the tail:
// Ready asks for an edit request to the bureau, Fault suggests duplicating into Drafts or making
// an edit request, and any other state says the record can be dropped by deleting it.
QString refusalText(int stateIndex, const QString& stateCaption) {
    QString text = QStringLiteral("Редактировать можно только записи из категории [") + kDrafts +
                   QStringLiteral("] и [") + kOutgoing +
                   QStringLiteral("]\r\n\r\nЭта запись из категории [") + stateCaption +
                   QStringLiteral("], она уже была отправлена в БКИ");
    if (stateIndex == int(RecordState::Ready)) {
        text +=
            QStringLiteral(" и принята там на хранение,\r\nпоэтому её нельзя редактировать. Для того чтобы "
                           "внести изменения, например, изменить кол-во, дату или добавить элементы, нужно "
                           "сделать запрос на редактирование в меню программы, получить актуальную запись "
                           "из БКИ и откорректировать её.");
    } else if (stateIndex == int(RecordState::Fault)) {
        text +=
            QStringLiteral(
                " и имеет там копию,\r\nпоэтому её нельзя редактировать. Если причина отказа БКИ от этой "
                "записи НЕ связана\r\nсо следующим:\r\n   - запись дублирует уже существующую "
                "информацию;\r\n   - информация по этой записи в БКИ уже обновилась с тех пор, как запись "
                "была загружена для редактирования;\r\nтогда, для того чтобы исправить ошибку, запись можно "
                "Дублировать в меню программы,\r\nт.е. создать копию в категории [") +
            kDrafts +
            QStringLiteral("], там исправить и повторно отправить в БКИ.\r\nВ противном случае имеет смысл "
                           "сделать запрос на редактирование в меню программы,\r\nполучить актуальную запись "
                           "из БКИ и исправить ошибку.");
    } else {
        text += QStringLiteral(
            ", поэтому её нельзя редактировать, но эта запись ещё не была принята на хранение. "
            "От этой записи можно отказаться, для этого достаточно удалить её из меню "
            "программы. Для редактирования информации нужно сделать запрос на "
            "редактирование в меню программы, получить актуальную запись из БКИ и "
            "откорректировать её.");
    }
    return text;
}

// Shown instead of the form for deletion-request templates, even in Drafts: changed fields would
// no longer match the bureau's copy, so the deletion would be refused.
const QString kDeletionRequestText = QStringLiteral("Эта запись является запросом на удаление записи в БКИ, "
                                                    "её нельзя редактировать, т.к. с изменёнными полями "
                                                    "она будет отличаться от своей копии в БКИ, и запрос на "
                                                    "удаление не будет принят.\r\n\r\nЭту запись нужно "
                                                    "ещё раз проверить, Подготовить и отправить в БКИ. Тогда "
                                                    "соответствующая запись на сервере будет удалена.");

} // namespace

// Creates a Draft record of the default schema at its latest version and opens it for editing.
// When EditingGuard refuses the Add operation, nothing happens. Any failure, including a refused
// append, ends in one error line in the status panel that names the kind of record, and no editing
// is started.
void TMainForm::addRecord(RecordTemplate tmpl) {
    if (!EditingGuard(GuardedOp::Add)) return;
    // One flag chooses both the root element (JPRecord for the Juridical template, NPRecord for
    // any other) and the wording of the failure message.
    const bool juridical = tmpl == RecordTemplate::Juridical;
    try {
        auto& table = m_modules.recordTable();
        auto& schemas = m_modules.schemaRepository();
        const QString name = schemas.DefaultSchemaName();
        const QString version = schemas.LatestVersion(name);
        must(
            [&] {
                return table.AppendRecord(
                    RecordState::Draft, tmpl, true, ContainerType::Records, version, name,
                    juridical ? QStringLiteral("JPRecord") : QStringLiteral("NPRecord"));
            },
            QStringLiteral("Не удалось добавить запись в таблицу"), Cause::Told);
        // editRecord works on whatever record the tree has focused, so the tree learns of the new
        // Draft record before editing is opened.
        m_tree->AddToCategory(RecordState::Draft, true, ContainerType::Records);
        editRecord();
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + (juridical
                                                 ? QStringLiteral(" - Не удалось добавить запись юр. лица")
                                                 : QStringLiteral(" - Не удалось добавить запись физ. лица")),
                             MessageKind::Error);
    }
}

// Loads the table's current XML into the record XML module with the row's schema root, version and
// name. A load failure raises kLoadFailure. Returns true when the stored text was empty, that is,
// a record never saved; editRecord uses that to seed the first contract.
bool TMainForm::loadShownRecordXml() {
    auto& table = m_modules.recordTable();
    auto& xml = m_modules.recordXml();
    const QByteArray stored = table.xmlData();
    // Not quiet: a stored text that cannot be read is refused with its reason.
    must(
        [&] {
            return xml.withQuietErrors(false, [&] {
                return xml.LoadRecordXml(stored, table.schemaRoot(), table.schemaVersion(),
                                         table.schemaName());
            });
        },
        kLoadFailure, Cause::Told);
    return stored.isEmpty();
}

// Opens the focused record in the input form. Drafts open directly. An Outgoing record is first
// moved to Drafts after the operator agrees. Any other category, and any deletion request, gets an
// explanation instead. Editing mode is switched on only after the form has been filled, so a
// failure on the way leaves it off.
void TMainForm::editRecord() {
    auto& table = m_modules.recordTable();
    auto& xml = m_modules.recordXml();
    try {
        if (!m_tree->LocateFocusedRecord()) qv::raise(kLocateFailure);
        const int state = table.stateIndex();
        const RecordTemplate tmpl = table.recordTemplate();
        const ContainerType container = table.container();
        if (state == int(RecordState::Out)) {
            QString question = QStringLiteral("Для редактирования запись нужно перенести\r\nиз категории [") +
                               kOutgoing + QStringLiteral("] в [") + kDrafts + QStringLiteral("].\r\n\r\n");
            // A send cut off before its answer is known by the bureau under its request key; after the
            // record changes it goes as a new request.
            std::optional<SendJournal::Entry> sent;
            // A journal that cannot be read must not block the move: sent stays empty and the
            // warning is simply left out.
            bestEffort([&] { sent = SendJournal(table).get(table.currentId()); });
            // An entry without a number means the send was recorded but its answer never arrived.
            if (sent && sent->number.isEmpty())
                question += QStringLiteral("Последняя отправка этой записи в БКИ была прервана до ответа. "
                                           "Если запись изменить, при следующей отправке БКИ примет её "
                                           "как новую запись.\r\n\r\n");
            question += QStringLiteral("Сделать это?");
            // Any answer but Yes leaves the record untouched in Outgoing.
            if (ShowBalloon(question, BalloonKind::Question, BalloonButtons::YesNo) != BalloonResult::Yes)
                return;
            const QString moveSuffix = QStringLiteral(" (изменение категории записи)");
            // The state change is made in the XML and saved into the table before the tree is
            // touched. If the save fails, the tree still shows the record in Outgoing.
            must(
                [&] {
                    return xml.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(),
                                             table.schemaName());
                },
                kLoadFailure + moveSuffix);
            must([&] { return xml.SetState(RecordState::Draft); },
                 QStringLiteral("Ошибка при установке состояния записи draft в XML") + moveSuffix);
            must([&] { return table.SaveXml(*xml.Document()); },
                 QStringLiteral("Не удалось сохранить редактируемую запись") + moveSuffix);
            // The id is taken while the old node is still focused; it is the only handle left to
            // find the record again after that node is removed.
            const qint64 id = table.currentId();
            if (id <= 0)
                qv::raise(QStringLiteral("Не удалось определить идентификатор редактируемой записи") +
                          moveSuffix);
            // The old node goes away, and the Draft category is reread so that the moved record
            // has a node to focus.
            m_tree->RemoveFocusedRecordNode();
            m_tree->RefreshCategory(container, RecordState::Draft);
            if (!m_tree->FocusRecordById(id, RecordState::Draft, container))
                qv::raise(QStringLiteral("Не удалось найти редактируемую запись, перенесённую в [") +
                          kDrafts + QStringLiteral("]"));
            // The table's current row must again be the moved record, because the template check
            // and the XML load below read it.
            if (!m_tree->LocateFocusedRecord()) qv::raise(kLocateFailure);
            m_status->AddMessage(recordPrefix() +
                                     QStringLiteral("Запись перемещена для редактирования из категории [") +
                                     kOutgoing + QStringLiteral("] и [") + kDrafts + QStringLiteral("]"),
                                 MessageKind::Info);
        } else if (state != int(RecordState::Draft)) {
            // The caption comes from the record's container and state, so the refusal names the
            // category as the tree shows it.
            ShowBalloon(refusalText(state, vocabulary::categoryCaption(container, RecordState(state))),
                        BalloonKind::Information, BalloonButtons::Ok);
            return;
        }
        // Reached for Drafts records and for records just moved from Outgoing; both kinds of
        // deletion request stop here.
        if (tmpl == RecordTemplate::NaturalDelete || tmpl == RecordTemplate::JuridicalDelete) {
            ShowBalloon(kDeletionRequestText, BalloonKind::Information, BalloonButtons::Ok);
            return;
        }
        const bool fresh = loadShownRecordXml();
        // Only a record whose stored XML was empty gets the first contract added.
        if (fresh) addFirstCredit();
        must([&] { return m_frame->ShowRecordForm(xml.Document(), xml.SchemaDocument(), false); },
             QStringLiteral("Ошибка при загрузке XML данных в визуальный компонент"), Cause::Told);
        // Editing is switched on only once the form holds the record.
        SetEditing(true);
        m_frame->setFocus();
    } catch (const std::exception& e) {
        m_status->AddMessage(recordPrefix() + errorText(e) +
                                 QStringLiteral(" - Не удалось загрузить данные в форму редактирования"),
                             MessageKind::Error);
    }
}

// Adds one contract only when VisualPart/Credits exists, is still empty and a template is loaded.
// The contract's declaration comes from the template's Credits entry. Every failure here is
// swallowed by bestEffort.
void TMainForm::addFirstCredit() {
    // A new record starts with one empty contract; when its list is missing, already filled or cannot
    // take one, the record is edited as it is.
    auto& xml = m_modules.recordXml();
    bestEffort([&] {
        TXMLNode* doc = xml.Document();
        TXMLNode* vp = doc ? doc->Children().FindChild(u"VisualPart") : nullptr;
        TXMLNode* credits = vp ? vp->Children().FindChild(u"Credits") : nullptr;
        if (!credits || credits->ChildCount() > 0 || !xml.Template()) return;
        const TXMLNode* decl = TSchemaRepository::FindTemplateDeclaration(
            xml.Template(), QStringLiteral("Credits"), xml.SchemaDocument(), xml.schemaPrefix());
        if (decl) xml.AddChildElement(decl, credits);
    });
}

// Commits the form, turns editing off, marks nil elements over the whole record, stamps edit time
// and client, and saves the XML into the table row. The order matters: editing is off before any
// step that can fail, so an error leaves the form closed with the message in the status panel.
void TMainForm::saveRecord() {
    auto& table = m_modules.recordTable();
    auto& xml = m_modules.recordXml();
    // A refused value keeps the operator on its row: nothing typed is dropped.
    if (!m_frame->CommitEdit()) return;
    SetEditing(false);
    try {
        TXMLNode* doc = xml.Document();
        if (!doc) qv::raise(QStringLiteral("Отсутствует XML объект"));
        try {
            // The callback ignores everything but the node and marks each node WalkRecord visits.
            // Any error in parsing the schema or in the walk is rethrown with one common suffix.
            const XSDSchema schema(*xml.SchemaDocument());
            WalkRecord(
                &schema, xml.Template(), *doc,
                [](TXMLNode& node, const TXMLNode*, const QString&, const QString&, const QString&) {
                    MarkNil(node);
                },
                false);
        } catch (const std::exception& e) {
            qv::raise(errorText(e) + QStringLiteral(" - Ошибка при обработке элементов XML"));
        }
        if (!m_tree->LocateFocusedRecord()) qv::raise(kLocateFailure);
        // The subject name before the save, kept to tell whether the save changed it.
        const QString before = table.subjectName();
        // Missing edit time or client data does not stop the save.
        bestEffort([&] {
            xml.SetLastEditTime(nullptr, QDateTime::currentDateTime());
            xml.SetClient(QStringLiteral("Quorvel"), TComponentItems::programVersion());
        });
        must([&] { return table.SaveXml(*doc); },
             QStringLiteral("Не удалось сохранить редактируемую запись"));
        // Read after SaveXml, so both fields come from the row as just saved. A record with
        // neither name stays saved but is reopened for editing.
        if (table.subjectName().isEmpty() && table.subjectFullName().isEmpty()) {
            ShowBalloon(
                QStringLiteral("Нельзя сохранить запись без ФИО клиента или названия \r\nорганизации"),
                BalloonKind::Information, BalloonButtons::Ok);
            editRecord();
            return;
        }
        ShowFocusedRecord(true);
        // The Drafts message appears only when the name changed. Example: a new record saved for
        // the first time goes from an empty name to a filled one, so the message is shown; a later
        // save that keeps the name adds nothing.
        if (table.subjectName() != before)
            m_status->AddMessage(recordPrefix() + QStringLiteral("Запись сохранена в черновиках"),
                                 MessageKind::Info);
        m_tree->RefreshFocusedNode();
        m_tree->FocusTree();
    } catch (const std::exception& e) {
        m_status->AddMessage(recordPrefix() + errorText(e) + QStringLiteral(" - Не удалось сохранить запись"),
                             MessageKind::Error);
    }
}

// Leaves editing without saving the form. A record with a subject name or full name is redisplayed
// from the table. A nameless record is offered for deletion, and the outcome is read back from the
// tree's focus.
void TMainForm::cancelEdit() {
    auto& table = m_modules.recordTable();
    SetEditing(false);
    try {
        if (!m_tree->LocateFocusedRecord()) qv::raise(kLocateFailure);
        if (!table.subjectName().isEmpty() || !table.subjectFullName().isEmpty()) {
            ShowFocusedRecord(false);
            m_tree->FocusTree();
            return;
        }
        // A new record that never got a name: the operator decides whether it stays.
        const qint64 id = table.currentId();
        // Marks are cleared first; deleteRecords is then called with true.
        m_tree->UnmarkAll();
        deleteRecords(true);
        // The same id still focused means the record was kept, so editing resumes on it. No
        // focused record at all means the view is cleared. Focus on some other record needs
        // nothing more here.
        if (m_tree->LocateFocusedRecord() && table.currentId() == id) {
            SetEditing(true);
            m_frame->setFocus();
        } else if (!m_tree->LocateFocusedRecord()) {
            ClearRecordView();
        }
    } catch (const std::exception& e) {
        m_status->AddMessage(recordPrefix() + errorText(e) +
                                 QStringLiteral(" - Ошибка при отмене редактирования записи"),
                             MessageKind::Error);
    }
}

// Adds a child under the current form node from the current declaration. A null result with
// limitHit means the maximum count is reached: it is explained and not reported as an error. A
// null result for any other reason is raised as an error.
void TMainForm::addElement() {
    auto& xml = m_modules.recordXml();
    try {
        TXMLNode* node = m_frame->CurrentNode();
        const TXMLNode* decl = m_frame->CurrentDeclaration();
        TXMLNode* added = xml.AddChildElement(decl, node);
        const bool ok = added != nullptr;
        if (!ok && xml.limitHit()) {
            ShowBalloon(QStringLiteral("Дочерних элементов у данного элемента может быть максимум ") +
                            QString::number(xml.limit()),
                        BalloonKind::Information, BalloonButtons::Ok);
            return;
        }
        if (!ok) qv::raise(QStringLiteral("Не удалось добавить элемент"));
        m_frame->AfterElementAdded(added);
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) +
                                 QStringLiteral(" - Не удалось добавить элемент в форме редактирования"),
                             MessageKind::Error);
    }
}

void TMainForm::removeElement() {
    auto& xml = m_modules.recordXml();
    try {
        const QString caption = m_frame->CurrentElementCaption();
        TXMLNode* node = m_frame->CurrentNode();
        // A referencing declaration, when the form has one, takes precedence over the element's
        // own declaration for the removal and its count limits.
        const TXMLNode* decl = m_frame->CurrentReferencingDeclaration()
                                   ? m_frame->CurrentReferencingDeclaration()
                                   : m_frame->CurrentDeclaration();
        if (!node || !decl) return;
        // The parent row is current before the question, so that it stays so when the answer is No.
        m_frame->AfterElementRemoved();
        if (ShowBalloon(QStringLiteral("Удалить из списка элемент:\r\n  \"") + caption +
                            QStringLiteral("\" ?"),
                        BalloonKind::Question, BalloonButtons::YesNo) != BalloonResult::Yes)
            return;
        // A false result with limitHit means the minimum count would be broken, so the element
        // stays and the minimum is shown.
        const bool ok = xml.RemoveChildElement(decl, node);
        if (!ok && xml.limitHit()) {
            ShowBalloon(QStringLiteral("Дочерних элементов у данного элемента должно быть как минимум ") +
                            QString::number(xml.limit()),
                        BalloonKind::Information, BalloonButtons::Ok);
            return;
        }
        if (!ok) qv::raise(QStringLiteral("Не удалось удалить элемент"));
        // The form is rebuilt only after an actual removal. A No answer or a refused removal
        // leaves the parent row selected as set above.
        m_frame->AfterElementRemovedRebuild();
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) +
                                 QStringLiteral(" - Не удалось удалить элемент в форме редактирования"),
                             MessageKind::Error);
    }
}

} // namespace qv

namespace qv {

// Bit 0 of which decides whether the form's requested list names are passed. Example: which = 3
// passes AskedValueLists(), while which = 2 passes an empty list. EditingGuard may refuse the call
// first.
void TMainForm::loadValueLists(int which) {
    if (!EditingGuard(GuardedOp::LoadDicts)) return;
    try {
        m_workflow->LoadValueLists(which, which & 1 ? m_frame->AskedValueLists() : QStringList());
    } catch (const std::exception&) { // the session told its failure in the message panel already
    }
}

} // namespace qv
