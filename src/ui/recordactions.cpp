// The main window's commands over the focused or marked records: deleting and duplicating, each with its
// questions, one batch scope and the records-state list.
#include "ui/batchscope.h"
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"

#include "common/errorkit.h"
#include "exchange/export.h"
#include "readiness/componentitems.h"
#include "store/journals.h"
#include "store/recordtable.h"
#include "store/rowupdate.h"
#include "store/xmlrecordmodule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>

namespace qv {

namespace {

QString caption(ContainerType c, int stateIndex) {
    return vocabulary::categoryCaption(c, static_cast<RecordState>(stateIndex));
}

} // namespace

// Marks in the tree take precedence over focus. With any record marked, the targets are the marked
// ids and the marked category's container and state index. Otherwise the one target is the focused
// record, located in the table, with the table's state index. Every failure raises with its text,
// and an error from reading the marks is replaced by the tree's own message.
TMainForm::Targets TMainForm::selectedRecords() {
    Targets t;
    t.batch = m_tree->MarkedCount() > 0;
    if (t.batch) {
        try {
            t.ids = m_tree->MarkedRecords();
        } catch (const std::exception&) {
            qv::raise(QStringLiteral("Не удалось определить выделенные записи в дереве"));
        }
        // Without a marked category the container keeps the value Targets starts with.
        if (const auto category = m_tree->model().markedCategory()) t.container = category->first;
        t.stateIndex = m_tree->MarkedCategoryIndex();
    } else {
        if (!m_tree->LocateFocusedRecord())
            qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
        t.ids << m_modules.recordTable().currentId();
        // A negative focused container is clamped to 0 before the cast.
        t.container = static_cast<ContainerType>(std::max(0, m_tree->FocusedContainer()));
        t.stateIndex = m_modules.recordTable().stateIndex();
    }
    return t;
}

// The confirmation of a deletion by the operator, by the state of the first record.
bool TMainForm::confirmDeletion(const Targets& t, int stateIndex, RecordTemplate tmpl, bool sendCutOff) {
    // The captions are taken once: cap names the category of the first record's state, and ready
    // names the Ready category, which several of the texts mention.
    const QString cap = caption(t.container, stateIndex);
    const QString ready = caption(t.container, int(RecordState::Ready));
    // Ready records get their own warning first, shown at the category's node. Anything but Yes
    // ends the confirmation with false before the main question is asked.
    if (stateIndex == int(RecordState::Ready)) {
        const QString warning =
            QStringLiteral("Записи из категории [") + ready +
            QStringLiteral(
                "] удалять не рекомендуется.\r\nЭти записи можно экспортировать пакетом (меню: "
                "Запись\\Импорт/Экспорт\\Экспорт пакета записей)\r\n\r\nЭти записи были отправлены в "
                "БКИ и приняты там на хранение, они содержат\r\nтекстовый протокол об изменении данных в "
                "БКИ и квитанцию с цифровой подписью.\r\nЭта информация может потребоваться при "
                "разрешении спорных вопросов.\r\nУдалить записи?");
        if (ShowBalloon(warning, BalloonKind::Warning, BalloonButtons::YesNo,
                        m_tree->NodeScreenRect(m_tree->model().categoryIndex(t.container, stateIndex))) !=
            BalloonResult::Yes)
            return false;
    }
    // A batch question names the count and the category, so three marked Draft records read as "(3
    // шт.)" and the Draft caption. A single record gets the plain question.
    QString text = t.batch ? QStringLiteral("Удалить выделенные записи (") + QString::number(t.ids.size()) +
                                 QStringLiteral(" шт.) из категории [") + cap + QStringLiteral("]?\r\n\r\n")
                           : QStringLiteral("Удалить выбранную запись?\r\n\r\n");
    // Each state adds its explanation after the question. Ready and any other state fall to
    // default and add nothing here, since Ready was warned about above.
    switch (static_cast<RecordState>(stateIndex)) {
    case RecordState::Draft:
    case RecordState::Out:
        text +=
            QStringLiteral("Записи из категории [") + cap + QStringLiteral("] ещё не были отправлены в БКИ.");
        break;
    case RecordState::Sent:
    case RecordState::In:
    case RecordState::Signed:
        text +=
            QStringLiteral("Записи из категории [") + cap +
            QStringLiteral("] уже были отправлены в БКИ, но ещё не перешли\r\nв категорию [") + ready +
            QStringLiteral("]. Удаление таких записей означает то, что изменения, которые\r\nони вносят в "
                           "К.И. не попадут в базу данных БКИ.");
        break;
    case RecordState::Fault:
        text += QStringLiteral("Записи из категории [") + cap +
                QStringLiteral("] были отправлены в БКИ, но не были там зарегистрированы.");
        break;
    default:
        break;
    }
    // The note on deletion requests is added only for exactly one record, outside Ready and Fault,
    // whose template is a natural or juridical deletion.
    if (t.ids.size() == 1 && stateIndex != int(RecordState::Ready) && stateIndex != int(RecordState::Fault) &&
        (tmpl == RecordTemplate::NaturalDelete || tmpl == RecordTemplate::JuridicalDelete))
        text +=
            QStringLiteral("\r\n\r\nЭта запись является запросом на удаление записи из базы данных БКИ. Если "
                           "сейчас удалить эту запись, она не попадёт в БКИ и запрос на удаление не будет "
                           "выполнен.");
    // A send cut off on the way may have reached the bureau: the record can exist there already.
    if (sendCutOff)
        text +=
            QStringLiteral("\r\n\r\nОтправка записи в БКИ была прервана, и БКИ мог её уже получить: после "
                           "удаления программа не узнает ответ БКИ на эту отправку.");
    // A single record is confirmed by one Yes at its node. A batch needs Yes to the question and
    // then No to the follow-up, so answering Yes to both cancels the deletion.
    if (!t.batch)
        return ShowBalloon(text, BalloonKind::Question, BalloonButtons::YesNo,
                           m_tree->NodeScreenRect(m_tree->focused())) == BalloonResult::Yes;
    if (ShowBalloon(text, BalloonKind::Question, BalloonButtons::YesNo) != BalloonResult::Yes) return false;
    return ShowBalloon(QStringLiteral("Быть может, лучше просмотреть записи и удалить по одной?"),
                       BalloonKind::Warning, BalloonButtons::YesNo) == BalloonResult::No;
}

// With operatorCall the operator gets the full confirmation by state. Otherwise, after a batch
// export, one plain question is asked instead. Records are then deleted one by one, each reported
// to the records-state list when that export is on, and finally the list is saved.
void TMainForm::deleteRecords(bool operatorCall) {
    if (!EditingGuard(GuardedOp::Delete)) return;
    auto& table = m_modules.recordTable();
    auto& exporter = m_modules.exporter();
    // Whether records-state export is on is read once, so the open, each report and the final save
    // all follow the same answer.
    const bool stateExport = exporter.recordsStateEnabled();
    // The prefix lives outside the try, so the error message names the last record the loop
    // reached.
    QString prefix;
    try {
        const Targets t = selectedRecords();
        if (t.ids.isEmpty()) return;
        // The first target is located so that its state and template stand for all targets in the
        // confirmation.
        if (!table.locateAnywhere(t.ids.first()))
            qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
        // A send journal entry with no number counts as a send cut off on the way. One such record
        // among the targets is enough to add the note.
        bool cutOff = false;
        for (qint64 id : t.ids) {
            const auto entry = SendJournal(table).get(id);
            if (entry && entry->number.isEmpty()) cutOff = true;
        }
        // The first record is located again before its state and template are read, because the
        // journal was read through the same table.
        if (!table.locateAnywhere(t.ids.first()))
            qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
        if (operatorCall) {
            if (!confirmDeletion(t, table.stateIndex(), table.recordTemplate(), cutOff)) return;
        } else if (ShowBalloon(QStringLiteral("Удалить записи после пакетного экспорта?"),
                               BalloonKind::Question, BalloonButtons::YesNo) != BalloonResult::Yes) {
            return;
        }
        // Opening the records-state list is best effort: a failure there does not stop the
        // deletion.
        if (stateExport) bestEffort([&] { exporter.OpenRecordsState(); });
        {
            // The scope covers the whole loop and ends before the tree takes focus.
            BatchScope scope(*this, t.batch);
            // For a single record the form lets go of it before its row is deleted.
            if (!t.batch) m_frame->DetachRecord();
            for (qint64 id : t.ids) {
                // A record no longer found is skipped with no message and no state report.
                if (!table.locateAnywhere(id)) continue; // gone meanwhile
                prefix = recordPrefix();
                const QString number = table.serverNumber();
                QString inner, subject;
                if (stateExport) {
                    // The lender's systems know the record by its inner identifiers.
                    auto& x = m_modules.backgroundRecordXml();
                    // If the XML does not load, inner and subject stay empty and the record is
                    // still deleted and reported.
                    if (x.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(),
                                        table.schemaName())) {
                        inner = x.RecordInnerId();
                        subject = x.SubjectInnerId();
                    }
                    // The record is located again after the XML read. If it is gone by then, it is
                    // skipped before deletion.
                    if (!table.locateAnywhere(id)) continue;
                }
                // State and container are read while the row still exists, for the state report
                // and the status message.
                const int stateIndex = table.stateIndex();
                const ContainerType container = table.container();
                // A failed deletion raises, which stops the loop. Records deleted before it stay
                // deleted, and the catch reports the error with this record's prefix.
                must([&] { return table.DeleteRecord(); }, QStringLiteral("Ошибка при удалении записи"));
                if (stateExport)
                    must(
                        [&] {
                            // The report carries the number and inner ids read before deletion,
                            // two empty fields, the state the record had and true.
                            return exporter.ReportRecordState(number, inner, subject, QString(), QString(),
                                                              static_cast<RecordState>(stateIndex), true);
                        },
                        QStringLiteral("Не удалось инициализировать экспорт состояний запсей"));
                // In a batch the node is found by id; for a single record the focused node is
                // removed.
                if (t.batch)
                    m_tree->RemoveRecordNode(id);
                else
                    m_tree->RemoveFocusedRecordNode();
                m_status->AddMessage(prefix + QStringLiteral("Запись была удалена из категории [") +
                                         caption(container, stateIndex) + QStringLiteral("]"),
                                     MessageKind::Info);
                // Events are processed after each record so the tree and the status messages
                // update during a long batch.
                QCoreApplication::processEvents();
            }
        }
        m_tree->FocusTree();
    } catch (const std::exception& e) {
        m_status->AddMessage(prefix + errorText(e) + QStringLiteral(" - Не удалось удалить запись"),
                             MessageKind::Error);
    }
    // The list is saved after a completed loop or a raised error. The returns on an empty target
    // list or a refused question leave the function before this point.
    if (stateExport) {
        try {
            must([&] { return exporter.SaveRecordsState(); },
                 QStringLiteral("Ошибка при сохранении списка состояний записей в файле"));
        } catch (const std::exception& e) {
            m_status->AddMessage(errorText(e) + QStringLiteral(" - Ошибка экспорта"), MessageKind::Error);
        }
    }
}

// Each target is copied as a new Draft row in the same container, with the same template and
// schema. Its XML gets the Draft state, an empty incoming number, the current times, the
// operator's data and the client stamp.
void TMainForm::duplicateRecords() {
    if (!EditingGuard(GuardedOp::Duplicate)) return;
    auto& table = m_modules.recordTable();
    auto& xml = m_modules.recordXml();
    QString prefix;
    int copies = 0;
    bool batch = false;
    try {
        const Targets t = selectedRecords();
        batch = t.batch;
        // The batch scope starts before the question, so the question is asked inside it.
        if (t.ids.isEmpty()) return;
        BatchScope scope(*this, t.batch);
        const QString drafts = caption(t.container, int(RecordState::Draft));
        if (ShowBalloon(QStringLiteral("Создать копию записей в категории [") + drafts + QStringLiteral("]?"),
                        BalloonKind::Question, BalloonButtons::YesNo,
                        m_tree->NodeScreenRect(m_tree->model().categoryIndex(t.container, 0))) !=
            BalloonResult::Yes)
            return;
        if (!t.batch) m_frame->DetachRecord();
        for (qint64 id : t.ids) {
            // Unlike deletion, a record that is not found raises and stops the remaining copies.
            if (!table.locateAnywhere(id))
                qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
            prefix = recordPrefix();
            must(
                [&] {
                    return xml.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(),
                                             table.schemaName());
                },
                QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
            // A single time is taken so that the creation and last-edit times of the copy are
            // equal.
            const QDateTime now = QDateTime::currentDateTime();
            must([&] { return xml.SetState(RecordState::Draft); },
                 QStringLiteral("Ошибка при установке состояния записи draft в XML"));
            must([&] { return xml.SetServerNumber(QString()); },
                 QStringLiteral("Ошибка при установке входящего номера записи"));
            must([&] { return xml.SetCreateTime(nullptr, now); },
                 QStringLiteral("Ошибка при установке времени создания записи"));
            must([&] { return xml.SetLastEditTime(nullptr, now); },
                 QStringLiteral("Ошибка при установке времени последнего изменения"));
            must([&] { return xml.WriteOperatorData(nullptr); },
                 QStringLiteral("Ошибка при установке данных оператора для записи"));
            // A failed client stamp does not stop the copy.
            bestEffort([&] {
                xml.SetClient(QStringLiteral("Quorvel"), TComponentItems::programVersion(), nullptr);
            });
            NewRow row;
            row.state = RecordState::Draft;
            row.tmpl = table.recordTemplate();
            row.container = t.container;
            row.schemaVersion = table.schemaVersion();
            row.schemaName = table.schemaName();
            row.rootName = table.schemaRoot();
            {
                // The copy and its XML reach the table together.
                RowUpdate update(table, row, QStringLiteral("Не удалось добавить дублированную запись"));
                must([&] { return table.SaveXml(*xml.Document()); },
                     QStringLiteral("Не удалось сохранить выбранную запись"));
                // The copy counts only after the update is committed.
                update.commit(QStringLiteral("Не удалось сохранить выбранную запись"));
            }
            ++copies;
            // A single copy is added to the Draft category right away. A batch refreshes that
            // category once after the loop.
            if (!t.batch) m_tree->AddToCategory(RecordState::Draft, true, t.container);
            m_status->AddMessage(prefix + QStringLiteral("Копия записи создана в категории [") + drafts +
                                     QStringLiteral("]"),
                                 MessageKind::Info);
            QCoreApplication::processEvents();
        }
        if (t.batch) m_tree->RefreshCategory(t.container, RecordState::Draft);
    } catch (const std::exception& e) {
        m_status->AddMessage(prefix + errorText(e) + QStringLiteral(" - Не удалось создать копию записи"),
                             MessageKind::Error);
    }
    // Marks are cleared once any copy was made, even when a later one failed.
    if (copies > 0) m_tree->UnmarkAll();
    // After a batch the focused record is shown again; a failure there is ignored.
    if (batch) bestEffort([&] { ShowFocusedRecord(true); });
    m_frame->setFocus();
    m_tree->FocusTree();
}

} // namespace qv

namespace qv {

// When inputHook is set, it answers instead of the dialog. A cancelled dialog gives nullopt.
std::optional<QString> TMainForm::askText(const QString& caption, const QString& prompt,
                                          const QString& value) {
    // Tests can answer through the hook; the dialog is never shown then.
    if (inputHook) return inputHook(caption, prompt, value);
    bool ok = false;
    const QString text = QInputDialog::getText(this, caption, prompt, QLineEdit::Normal, value, &ok);
    return ok ? std::optional<QString>(text) : std::nullopt;
}

// The ticket page prints the ticket, and any other page prints the text document. An empty
// document raises before the operator is asked.
void TMainForm::printRecord() {
    try {
        if (!m_tree->LocateFocusedRecord())
            qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
        const bool ticket = m_frame->ActiveTab() == TInputFormFrame::Page::Ticket;
        const QString document =
            ticket ? QStringLiteral("документ Квитанция БКИ") : QStringLiteral("текстовый документ");
        const QString name = m_modules.recordTable().subjectName();
        // The page may show a placeholder for a record without its document: that is nothing to print.
        if ((ticket ? m_modules.recordTable().ticket() : m_modules.recordTable().textDocument()).isEmpty())
            qv::raise(QStringLiteral("Нет документа для печати"));
        if (ShowBalloon(QStringLiteral("Отправить ") + document + QStringLiteral("\r\n   ") + name +
                            QStringLiteral("\r\nна печать?"),
                        BalloonKind::Question, BalloonButtons::YesNo,
                        m_tree->NodeScreenRect(m_tree->focused())) != BalloonResult::Yes)
            return;
        // Neither page shown: the document page is printed, loaded for the record.
        if (!ticket && m_frame->ActiveTab() != TInputFormFrame::Page::Document)
            m_frame->ShowDocument(m_modules.recordTable().textDocument(), true);
        // The print job is titled with the subject's name.
        m_frame->PrintShown(QStringLiteral("Запись ") + name);
        m_status->AddMessage(recordPrefix() + document +
                                 QStringLiteral(" отправлен на печать (default printer)"),
                             MessageKind::Info);
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось отправить документ на печать"),
                             MessageKind::Error);
    }
}

// Errors here are raised, not reported: callers catch them and add their own message.
void TMainForm::loadFocusedForChange() {
    auto& table = m_modules.recordTable();
    if (!m_tree->LocateFocusedRecord())
        qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
    // The form lets go of the shown record before the module loads the one to change.
    m_frame->DetachRecord();
    must(
        [&] {
            return m_modules.recordXml().LoadRecordXml(table.xmlData(), table.schemaRoot(),
                                                       table.schemaVersion(), table.schemaName());
        },
        QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
}

// Outside editing, the focused record is loaded, changed, saved to the table and shown again on
// its description page. While editing, only the XML already loaded is changed, and the table is
// not written here.
void TMainForm::editInnerId(bool subject) {
    auto& table = m_modules.recordTable();
    auto& xml = m_modules.recordXml();
    const QString field = subject ? QStringLiteral("SubjectInnerId") : QStringLiteral("RecordInnerId");
    try {
        if (!m_editing) {
            loadFocusedForChange();
        }
        const QString current = subject ? xml.SubjectInnerId() : xml.RecordInnerId();
        // A cancelled dialog keeps the current value, which is still written back and, outside
        // editing, saved.
        const QString value =
            askText(QStringLiteral("Редактирование доп. полей записи"),
                    subject ? QStringLiteral("Внутренний идентификатор субъекта (SubjectInnerId)")
                            : QStringLiteral("Внутренний идентификатор записи (RecordInnerId)"),
                    current)
                .value_or(current);
        must([&] { return subject ? xml.SetSubjectInnerId(value) : xml.SetRecordInnerId(value); },
             QStringLiteral("Не удалось записать поле ") + field);
        if (!m_editing) {
            must([&] { return table.SaveXml(*xml.Document()); },
                 QStringLiteral("Не удалось сохранить редактируемую запись"));
            ShowFocusedRecord(true);
            m_frame->SelectTab(TInputFormFrame::Page::Description);
        }
        m_status->AddMessage(recordPrefix() + QStringLiteral("Обновлено поле ") + field, MessageKind::Info);
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось обновить доп. поле записи"),
                             MessageKind::Error);
    }
}

// A cancelled file choice (empty name) ends the command quietly. Otherwise the focused record is
// loaded, gets a link to the absolute path named after the file, and is saved and shown again.
void TMainForm::addAttachment() {
    if (!EditingGuard(GuardedOp::AddAttach)) return;
    auto& table = m_modules.recordTable();
    auto& xml = m_modules.recordXml();
    try {
        const QString file = askOpenFile(QStringLiteral("Выберите файл приложения для прикрепления к записи"),
                                         QStringLiteral("Все файлы (*);;Файлы приложений (*.attachment)"));
        if (file.isEmpty()) return;
        const QString path = QFileInfo(file).absoluteFilePath();
        loadFocusedForChange();
        // The record holds a link to the file; the file itself stays where it is.
        must(
            [&] {
                // The attachment's third field is left empty.
                return xml.AddAttachments({RecordAttachment{path, QFileInfo(path).fileName(), QString()}});
            },
            QStringLiteral("Ошибка при добавлении приложения из файла"));
        must([&] { return table.SaveXml(*xml.Document()); },
             QStringLiteral("Не удалось сохранить редактируемую запись"));
        ShowFocusedRecord(true);
        m_status->AddMessage(recordPrefix() +
                                 QStringLiteral("В запись добавлена связка с файлом приложения: ") +
                                 QDir::toNativeSeparators(path) +
                                 QStringLiteral(" - файл нужно сохранить до первой отправки записи"),
                             MessageKind::Info);
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось прикрепить приложение к записи"),
                             MessageKind::Error);
    }
}

} // namespace qv
