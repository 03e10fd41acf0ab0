// The slot query of the wizards and the loading of the chosen credit slots as draft records, each in a
// communication session of its own.
#include "common/errorkit.h"
#include "logic/session.h"
#include "store/recordtable.h"
#include "store/rowupdate.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmlnode.h"

#include <QDateTime>

namespace qv {

namespace {

QString draftCaption() {
    return vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft);
}

} // namespace

// Runs one attempt through wizardRequest. The attempt sends the query and insists on both an
// incoming number and a non-empty answer. Any answer shorter than 40 bytes is taken as an empty
// search: `closing` gets the nothing-found text and the wizard does not go on. A longer answer
// goes to `showAnswer`, and only when that succeeds does the result become true.
bool Session::SlotQuery(const QByteArray& queryXml, QString& number,
                        const std::function<void(const QByteArray& answer)>& showAnswer) {
    // Shared by reference with wizardRequest, which closes the session frame with it. It stays
    // empty except in the nothing-found case.
    QString closing;
    return wizardRequest(
        QStringLiteral("Отправка запроса на редактирование"), QStringLiteral("Запрос списка записей БКИ"),
        closing, [&] {
            QString marker;
            QByteArray answerText, answer;
            net(
                [&] {
                    return m.comm->SendRecordRequest(number, queryXml, marker, answerText, answer,
                                                     QByteArray());
                },
                QStringLiteral("Ошибка при отправке запроса"));
            checkServer();
            if (number.isEmpty())
                raise(QStringLiteral("Не был получен входящий номер на сервере для отправленного запроса"));
            if (answer.isEmpty()) raise(QStringLiteral("Не был получен ответ на запрос"));
            // For example, a 39-byte answer shows the nothing-found note and returns false. A
            // 40-byte one is handed to `showAnswer`.
            if (answer.size() < 40) {
                closing = QStringLiteral("По данному запросу ничего не найдено");
                message(closing, MessageKind::Info);
                return false;
            }
            // A failure of `showAnswer` becomes this attempt's failure with the answer-processing
            // suffix, so wizardRequest reports it through failedRequest and returns false.
            try {
                showAnswer(answer);
            } catch (const std::exception& e) {
                raise(errorText(e) + QStringLiteral(" - Ошибка при обработке ответа сервера на наш запрос"));
            }
            message(QStringLiteral("Получен ответ на наш запрос"), MessageKind::Info);
            return true;
        });
}

// Opens the frame and the facade, then retries `attempt` up to ten times while it raises
// EServerBusy, pausing 2500 ms between tries. Any other failure is reported once and ends the
// loop. A cancel, or a failure of connectFacade, reaches the outer catch and sessionFailed. The
// progress window and the frame are closed on every path.
bool Session::wizardRequest(const QString& title, const QString& busyLabel, QString& closing,
                            const std::function<bool()>& attempt) {
    // kAttempts is at least one, so the loop or the outer catch always overwrites this. The result
    // is true only when an attempt itself returned true.
    bool allowed = true;
    m_frame.BeginSessionFrame(false, true);
    try {
        connectFacade();
        message(title + QStringLiteral("..."), MessageKind::Info);
        m_progress.Begin(title, 0);
        m_progress.Step(0, QStringLiteral("..."));
        constexpr int kAttempts = 10;
        for (int n = 1; n <= kAttempts; ++n) {
            // Reset before each try, so a busy or failed attempt leaves the result false.
            allowed = false;
            // Checked before every try, so a cancel during the busy retries stops before the next
            // call.
            checkCancel();
            try {
                allowed = attempt();
                break;
            } catch (const EUserCancel&) {
                throw;
            } catch (const EServerBusy& e) {
                message(busyLabel + QStringLiteral(" - Попытка ") + QString::number(n) +
                            QStringLiteral(" из 10 ..."),
                        MessageKind::Report);
                // On the tenth busy answer there is no further wait, and the busy error's own
                // message is shown as a notice. At most nine pauses run, 22.5 s in all.
                if (n == kAttempts) {
                    message(e.message(), MessageKind::Notice);
                    break;
                }
                // Goes through `wait`, so tests can replace the pause.
                wait(2500);
            } catch (const std::exception& e) {
                failedRequest(e);
                break;
            }
        }
    } catch (const std::exception& e) {
        // Covers connectFacade failures and cancels rethrown from the loop.
        sessionFailed(e);
        allowed = false;
    }
    m_progress.End();
    m_frame.EndSessionFrame(closing);
    return allowed;
}

// Each entry of VisualPart whose LoadRecord is "true", in any letter case, is fetched by the query
// number and its Id. It must load as a Draft record and is stamped as this lender's draft; for
// deletion it is also marked SlotDelete. It is then saved as a new Records row. A failing entry is
// reported under its Note and the loop continues. The result is whether any row was saved.
bool Session::LoadSlotRecords(const TXMLNode& answer, const QString& number, bool forDeletion,
                              qint64& single) {
    // Reset first so every way out leaves a defined value.
    single = 0;
    int loaded = 0;
    bool failures = false;
    QString summary;
    qint64 lastId = 0;
    const QString title = forDeletion ? QStringLiteral("Загрузка записей для удаления слотов...")
                                      : QStringLiteral("Загрузка записей для редактирования...");
    m_frame.BeginSessionFrame(false, true);
    try {
        connectFacade();
        message(title, MessageKind::Info);
        m_progress.Begin(title, 0);
        m_progress.Step(0, QStringLiteral("..."));
        // Without VisualPart the loop never runs and the no-records notice follows.
        const TXMLNode* vp = answer.Children().FindChild(u"VisualPart");
        try {
            for (int i = 0; vp && i < vp->ChildCount(); ++i) {
                const TXMLNode* entry = vp->Child(i);
                if (!entry->IsElement()) continue;
                // Unmarked entries are skipped without counting as failures.
                if (entry->GetPathText(u"LoadRecord").compare(QLatin1String("true"), Qt::CaseInsensitive) !=
                    0)
                    continue;
                // Checked per marked entry. The cancel passes both inner catches to the outer one.
                checkCancel();
                // Read before the try so a failure message can still name the entry.
                const QString note = entry->GetPathText(u"Note");
                try {
                    QString marker;
                    QByteArray recordXml;
                    net(
                        [&] {
                            return m.comm->GetRecordByQuery(number, entry->GetPathText(u"Id"), marker,
                                                            recordXml);
                        },
                        QStringLiteral("Ошибка при загрузке записи с сервера БКИ"));
                    checkServer();
                    if (recordXml.isEmpty()) raise(QStringLiteral("Получена пустая запись"));
                    TXmlRecordModule& x = *m.xml;
                    loadOwnXml(recordXml,
                               QStringLiteral("Неправильный формат записи XML, полученной с сервера"));
                    // Only a Draft record is accepted; any other state fails this entry alone.
                    if (x.State() != RecordState::Draft)
                        raise(QStringLiteral(
                                  "Загруженная запись \"Кредитный Слот\" не соответствует категории [") +
                              draftCaption() + QStringLiteral("]"));
                    stampFetched(number);
                    if (forDeletion)
                        must([&] { return x.SetOperationType(int(OperationType::SlotDelete)); },
                             QStringLiteral(
                                 "Ошибка при установке типа операции \"удаление слота\" для записи"));
                    const QString saveFailure = QStringLiteral("Не удалось сохранить выбранную запись");
                    {
                        // The row and its XML reach the table together.
                        RowUpdate update(*m.table,
                                         {RecordState::Draft, x.TemplateType(), ContainerType::Records,
                                          x.SchemaVersion(), x.SchemaName(), x.RootName()},
                                         QStringLiteral("Не удалось добавить загруженную запись"));
                        must([&] { return m.table->SaveXml(*x.Document()); }, saveFailure);
                        update.commit(saveFailure);
                    }
                    // Taken after the commit as the new row's id. Only the last one is kept, for
                    // `single`.
                    lastId = m.table->currentId();
                    ++loaded;
                    message(QStringLiteral("[") + m.table->subjectName() +
                                QStringLiteral("] Запись загружена и помещена в категорию [") +
                                draftCaption() + QStringLiteral("]"),
                            MessageKind::Info);
                    // Holds the first loaded subject's name; the summary uses it only if the count
                    // stays at one.
                    if (loaded == 1) summary = m.table->subjectName();
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception& e) {
                    failures = true;
                    message(QStringLiteral("[") + note + QStringLiteral("] ") + errorText(e) +
                                QStringLiteral(" - Не удалось загрузить запись из БКИ"),
                            MessageKind::Error);
                }
            }
            // Reached only when the loop was not ended by a failure outside an entry.
            m_frame.RefreshCategory(ContainerType::Records, RecordState::Draft);
        } catch (const EUserCancel&) {
            throw;
        } catch (const std::exception& e) {
            failures = true;
            message(errorText(e) + QStringLiteral(" - Ошибка при загрузке записей из БКИ"),
                    MessageKind::Error);
        }
        // With one row the summary names its subject; with, say, three it gives the count 3.
        // Either text closes the frame.
        if (loaded == 1) {
            summary = QStringLiteral("Загружена запись \"Кредитный Слот\":\r\n   ") + summary +
                      QStringLiteral("\r\nЗапись помещена в категорию [") + draftCaption() +
                      QStringLiteral("]");
        } else if (loaded > 1) {
            summary = QStringLiteral("Загружено записей \"Кредитный Слот\": ") + QString::number(loaded) +
                      QStringLiteral("\r\nЗаписи помещены в категорию [") + draftCaption() +
                      QStringLiteral("]");
        } else {
            summary.clear();
            // The notice tells apart "there were failures" from "no entry was marked".
            message(QStringLiteral("Записи не были загружены") +
                        (failures
                             ? QStringLiteral(". При загрузке записей были ошибки.")
                             : QStringLiteral(". Для загрузки нужно установить флаг \"Загрузить запись\" для "
                                              "подходящих записей.")),
                    MessageKind::Notice);
        }
        if (failures) m_frame.OperatorNote(QStringLiteral("При загрузке записей были ошибки"));
    } catch (const std::exception& e) {
        sessionFailed(e);
        // A cancel keeps the count of rows already saved, so the result can still be true. Any
        // other session failure makes it false.
        if (!dynamic_cast<const EUserCancel*>(&e)) loaded = 0;
    }
    m_progress.End();
    m_frame.EndSessionFrame(summary);
    // Only a single, failure-free load for editing hands its row back to be opened.
    if (loaded == 1 && !failures && !forDeletion) single = lastId;
    return loaded > 0;
}

} // namespace qv
