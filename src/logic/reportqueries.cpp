// The credit report query of the wizard, sent with its consent in a communication session of its own; the
// report (or the query, while the bureau prepares the report) is stored in the mail.
#include "common/errorkit.h"
#include "logic/session.h"
#include "store/recordtable.h"
#include "store/rowupdate.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmlnode.h"

namespace qv {

namespace {

QString mailCaption(RecordState state) {
    return vocabulary::categoryCaption(ContainerType::Mail, state);
}

} // namespace

bool Session::CreditReport(const QByteArray& queryXml, const QByteArray& consent, const QString& requestKey,
                           CreditReportOutcome& outcome) {
    outcome = CreditReportOutcome();
    QString closing;
    return wizardRequest(
        QStringLiteral("Отправка запроса на кредитный отчёт"), QStringLiteral("Запрос отчёта в БКИ"), closing,
        [&] {
            QString number, marker;
            QByteArray query = queryXml, document = consent, reportText, reportXml;
            // Every attempt of the wizard's query goes under its key: the bureau answers a repeat with
            // the query it already numbered (and billed) instead of a new one.
            net(
                [&] {
                    m.comm->SetRequestId(requestKey);
                    return m.comm->GetReport(number, query, marker, reportText, reportXml, document);
                },
                QStringLiteral("Ошибка при отправке запроса"));
            bool waiting = false;
            try {
                checkServer();
            } catch (const EUserCancel&) {
                throw;
            } catch (const EServerBusy&) {
                throw;
            } catch (const EAccessDenied&) {
                throw;
            } catch (const std::exception&) {
                // Numbered but not answered: the next session asks for the report by that number.
                if (number.isEmpty()) throw;
                waiting = true;
            }
            if (number.isEmpty())
                raise(QStringLiteral("Не был получен входящий номер на сервере для отправленного запроса"));
            const RecordState state = waiting ? RecordState::Sent : RecordState::Ready;
            const QByteArray& recordXml = waiting || reportXml.size() < 41 ? queryXml : reportXml;
            if (!waiting) {
                if (reportXml.isEmpty()) raise(QStringLiteral("Не был получен ответ на запрос (XML)"));
                if (reportText.isEmpty()) raise(QStringLiteral("Не был получен ответ на запрос (текст)"));
            }
            loadOwnXml(recordXml, QStringLiteral("Неправильный формат записи XML, полученной с сервера"));
            TXmlRecordModule& x = *m.xml;
            must([&] { return x.SetDatabaseMarker(marker) && x.SetServerNumber(number); },
                 QStringLiteral("Ошибка при установке маркера базы данных для записи в XML"));
            must([&] { return x.SetState(state); }, QStringLiteral("Ошибка при установке состояния записи"));
            const QString saveFailure = QStringLiteral("Не удалось сохранить выбранную запись");
            {
                RowUpdate update(*m.table,
                                 {state, x.TemplateType(), ContainerType::Mail, x.SchemaVersion(),
                                  x.SchemaName(), x.RootName()},
                                 QStringLiteral("Не удалось добавить загруженную запись"));
                must([&] { return m.table->SaveXml(*x.Document()); }, saveFailure);
                // A waiting query keeps its consent until the report replaces it.
                must([&] { return m.table->SetTextDocument(waiting ? consent : reportText); }, saveFailure);
                if (!waiting)
                    must([&] { return m.table->SetReceived(true) && m.table->SetSent(true); }, saveFailure);
                update.commit(saveFailure);
            }
            outcome.row = m.table->currentId();
            outcome.state = state;
            const QString name = QStringLiteral("[") + m.table->subjectName() + QStringLiteral("] ");
            if (waiting) {
                closing = QStringLiteral("Кредитный отчёт ещё не сформирован в БКИ. Запрос помещён в "
                                         "категорию [") +
                          mailCaption(state) +
                          QStringLiteral("], отчёт будет получен при следующем сеансе связи");
                message(name + closing, MessageKind::Notice);
            } else {
                message(name + QStringLiteral("Запись загружена и помещена в категорию [") +
                            mailCaption(state) + QStringLiteral("]"),
                        MessageKind::Info);
            }
            m_frame.RefreshCategory(ContainerType::Mail, state);
            return true;
        });
}

} // namespace qv
