// The session as a whole, and the traffic besides records: templates, queries, correspondence,
// configuration and value lists.
#include "common/cp1251.h"
#include "config/configuration.h"
#include "config/inifile.h"
#include "exchange/export.h"
#include "logic/session.h"
#include "logic/workflowlogic.h"
#include "schema/normalise.h"
#include "schema/schemarepository.h"
#include "store/journals.h"
#include "store/recordtable.h"
#include "store/rowupdate.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <QDateTime>
#include <QSet>
#include <QVariant>

namespace qv {

namespace {

// Used as the bureau's name inside operator messages, such as the closing note of RunSession.
const QString kBureau = QStringLiteral("БКИ");
// Wraps a record label for the start of a message: "abc" becomes "[abc] ", and an empty label
// becomes "[] ".
QString prefixOf(const QString& label) {
    return QStringLiteral("[") + label + QStringLiteral("] ");
}
// The caption of the Mail category in the Ready state, the category where reports and
// correspondence end up; it is used only in the messages that say so.
QString mailReady() {
    return vocabulary::categoryCaption(ContainerType::Mail, RecordState::Ready);
}

// Depth-first, pre-order search below `node`, never matching `node` itself; non-element children
// are skipped. Each child's whole subtree is searched before its next sibling, so for
// <A><B><C/></B><C/></A> a search for C from A returns the C inside B. Returns nullptr when no
// element has the name.
const TXMLNode* firstDescendant(const TXMLNode& node, QStringView name) {
    for (const auto& c : node.Children()) {
        if (!c->IsElement()) continue;
        if (c->Name() == name) return c.get();
        if (const TXMLNode* r = firstDescendant(*c, name)) return r;
    }
    return nullptr;
}

// Returns the same node firstDescendant finds. The tree passed in is non-const here, so the node
// is handed back without const for callers that edit it in place, as parseValueList does with
// ItemName.
TXMLNode* firstDescendantMut(TXMLNode& node, QStringView name) {
    return const_cast<TXMLNode*>(firstDescendant(node, name));
}

} // namespace

// Connect can fail by returning false or by throwing a std::exception. Both cases become one
// operator message raised as EQrtError, so callers only need to handle the raise.
void Session::connectFacade() {
    bool ok = false;
    try {
        ok = m.comm->Connect();
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) raise(QStringLiteral("Не удалось загрузить модуль связи Коммуникатор (QRTCommunicator)"));
}

// ---------------------------------------------------------------------------------------------------
// RunSession

void Session::RunSession() {
    // Each session starts with zeroed statistics and a cleared cancel flag. m_running tells
    // valueListSession that a session already holds the connection, so value-list loads inside it
    // do not open or close one of their own.
    m_stats = SessionStats();
    m_cancelRequested = false;
    m_running = true;
    // Set only when setup reaches the end of its try block. The bureau steps, the records-state
    // save and the summary run only after that, and the closing operator note depends on it too.
    bool started = false;
    // Paired with EndSessionFrame further down. Every setup error is caught here, so the frame is
    // always closed, whether setup fails, the session is cancelled or it completes.
    m_frame.BeginSessionFrame(true, true);
    try {
        m_frame.EnsureClientCertificate();
        // The proxy rule is consulted only when both a configuration and a rule exist. Whether a
        // password is actually asked for is decided inside askIfDue, and the password it returns
        // goes straight to the communicator.
        if (m_options.config && m_options.proxyRule)
            m_options.proxyRule->askIfDue(
                *m_options.config,
                [&](const QString& c, const QString& p, const QString& i) {
                    return m_frame.AskPassword(c, p, i);
                },
                [&](const QString& password) { m.comm->setProxyPassword(password); });
        m_progress.Begin(QStringLiteral("Подготовка к сеансу связи с БКИ"), 0);
        m_progress.Step(0, QStringLiteral("..."));
        // The connection is the last setup step. If it fails, started stays false and the session
        // ends after the message below, with no bureau traffic.
        connectFacade();
        started = true;
    } catch (const std::exception& e) {
        // Setup errors end the attempt here. The progress end, the refresh and the end of the
        // frame below still run.
        message(errorText(e) + QStringLiteral(" - Ошибка сеанса связи"), MessageKind::Error);
    }
    if (started) {
        // 2.-16.
        try {
            message(m_options.autoMode
                        ? QStringLiteral("Начат сеанс связи с БКИ (режим АВТОМАТИЧЕСКОЙ ОБРАБОТКИ)...")
                        : QStringLiteral("Начат сеанс связи с БКИ..."),
                    MessageKind::Report);
            // From here on, a cancel raised by any step lands in the EUserCancel handler below,
            // which marks the session as cancelled. Any other exception skips all remaining steps
            // and is reported once as a session error.
            checkCancel();
            QString certText;
            ClientCertRights rights;
            // The certificate rights are handed to the frame only after both the call and the
            // server's own error check have passed.
            net([&] { return m.comm->TestClientCertificate(certText, rights); },
                QStringLiteral("Не удалось проверить сертификат клиента на сервере"));
            checkServer();
            m_frame.RightsChecked(certText, rights);
            // When records-state export is enabled, it must open before any record traffic.
            // bestEffort leaves `opened` false on an exception, so a false return and a throw end
            // the session with the same message.
            if (m.exporter && m.exporter->recordsStateEnabled()) {
                bool opened = false;
                bestEffort([&] { opened = m.exporter->OpenRecordsState(); }); // told below as not opened
                if (!opened) raise(QStringLiteral("Не удалось инициализировать экспорт состояний запсей"));
            }
            // The steps run in this fixed order. RefreshTemplates reports its own errors and
            // rethrows only a cancel, so a bad schema list does not stop the session. The later
            // steps can still end it by raising.
            RefreshTemplates();
            ProcessQueries();
            LoadCorrespondence();
            // The service URL is stored in the profile only when one is present. It is written
            // after correspondence has loaded, so a session that fails earlier does not record it.
            if (m.profile)
                m.profile->writeString(QStringLiteral("Common"), QStringLiteral("LastServiceUrl"),
                                       m.comm->serviceUrl());
            SendOutgoing();
            CheckSentStates();
            LoadBureauDocuments();
            // Automatic signing needs both the logic and the analysis modules. The message sink is
            // set first so that signing messages reach this session's sink, and the cancel check
            // afterwards stops the session right after signing.
            if (m_options.autoMode && m.logic && m.analysis) {
                m.logic->setMessageSink(&m_sink);
                m.logic->SignBureauDocuments(ContainerType::Records, m.exporter, *m.analysis, *m.xml,
                                             *m.table, m_progress);
                checkCancel();
            }
            ProcessSigned();
            // A failure to clear old slot records, whether a false return or a throw, is only
            // reported as information and does not stop the session.
            if (m_options.clearOldSlotIdRecords) {
                try {
                    if (!m.table->ClearOldSlots(RecordState::Ready, std::nullopt))
                        raise(QStringLiteral("Ошибка при удалении записей"));
                } catch (const std::exception& e) {
                    message(
                        errorText(e) +
                            QStringLiteral(" - Проблемы при очистке старых записей типа \"Кредитный Слот\""),
                        MessageKind::Info);
                }
            }
            LoadTickets();
            m_progress.Begin(QStringLiteral("Завершение сеанса связи"), 0);
            m_progress.Step(0, QStringLiteral("отключение..."));
        } catch (const EUserCancel&) {
            // The flag picks the closing messages and the text of the end of the frame, and it is
            // not reset until the next RunSession.
            m_cancelRequested = true;
            message(QStringLiteral("Сеанс связи был прерван пользователем!"), MessageKind::Notice);
        } catch (const std::exception& e) {
            message(errorText(e) + QStringLiteral(" - Ошибка сеанса связи"), MessageKind::Error);
        }
        // 17.
        if (m.exporter) {
            try {
                // The records state is saved whenever setup succeeded and an exporter exists, even
                // after a failed or cancelled session. A false return is turned into an exception
                // so both failures get the same report.
                if (!m.exporter->SaveRecordsState()) raise(QStringLiteral("Ошибка в модуле экспорта"));
            } catch (const std::exception& e) {
                message(errorText(e) + QStringLiteral(" - Ошибка экспорта"), MessageKind::Error);
            }
        }
        // 18.
        try {
            // The summary lines come from m_stats as counted by each step. An error here is
            // reported but does not skip the end of the session frame.
            message(QStringLiteral("..."), MessageKind::Report);
            message(QStringLiteral("За время сеанса связи:"), MessageKind::Report);
            for (const QString& line : m_stats.Summary())
                message(line, MessageKind::Report);
            if (m_cancelRequested)
                message(QStringLiteral("Сеанс связи прерван!"), MessageKind::Notice);
            else
                message(QStringLiteral("Сеанс связи окончен."), MessageKind::Report);
            m.table->ClearView();
        } catch (const std::exception& e) {
            message(errorText(e) + QStringLiteral(" - Ошибка при завершении сеанса связи"),
                    MessageKind::Error);
        }
    }
    // Runs on every path, including a failed setup.
    m_progress.End();
    // 19.
    bestEffort([&] { m_frame.RefreshAll(); }); // the session is over; the window shows it on its next refresh
    m_frame.EndSessionFrame(m_cancelRequested ? QStringLiteral("Сеанс связи прерван")
                                              : QStringLiteral("Сеанс связи окончен"));
    // Cleared only after the frame has closed. The note that follows appears only when setup
    // succeeded, every statistic stayed zero and no timer is running.
    m_running = false;
    // 20.
    if (started && m_stats.allZero() && !m_options.timerOn)
        m_frame.OperatorNote(
            QStringLiteral(
                "Для отправки записей в БКИ нужно создать новую запись, она будет помещена в папку [") +
            vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
            QStringLiteral(
                "], затем заполнить нужные поля, далее Сохранить запись и Подготовить к отправке.\r\n\r\n") +
            QStringLiteral("Для подтверждения передачи записей на хранение в ") + kBureau +
            QStringLiteral(" нужно Подписать записи из категории [") +
            vocabulary::categoryCaption(ContainerType::Records, RecordState::In) + QStringLiteral("]."));
}

// ---------------------------------------------------------------------------------------------------
// RefreshTemplates

void Session::RefreshTemplates() {
    // Without a schema repository there is nowhere to add schemas, so the step is skipped
    // silently.
    if (!m.schemas) return;
    try {
        QByteArray list;
        // The list is an XML document. Each element child names one schema through its name and
        // version attributes.
        net([&] { return m.comm->GetSchemaList(list); },
            QStringLiteral("Не удалось загрузить список форм с сервера"));
        checkServer();
        auto doc = TXMLNode::FromBytes(list);
        if (!doc) raise(QStringLiteral("Неверный формат XML"));
        // Errors are handled at two levels: a failure for one schema is reported as a notice and
        // the loop moves on to the next child, while a failure of the list itself is reported
        // once. A cancel passes through both levels.
        for (const auto& child : doc->Children()) {
            if (!child->IsElement()) continue;
            checkCancel();
            const QString name = child->GetAttr(u"name");
            const QString version = child->GetAttr(u"version");
            try {
                // A name and version pair already in the repository is not fetched again. The
                // continue inside the try goes straight to the next child.
                if (m.schemas->SchemaExists(name, version)) continue;
                QByteArray text;
                net([&] { return m.comm->GetSchema(name, version, text); },
                    QStringLiteral("Не удалось загрузить форму с сервера"));
                checkServer();
                QString error;
                // The error text filled in by AddSchema becomes the exception message, and it is
                // reported below together with the schema's name and version.
                if (!m.schemas->AddSchema(text, error)) raise(error);
                message(QStringLiteral("Загружена форма ") + name + QStringLiteral(", версия: ") + version,
                        MessageKind::Report);
            } catch (const EUserCancel&) {
                throw;
            } catch (const std::exception& e) {
                message(errorText(e) + QStringLiteral(", имя схемы: ") + name + QStringLiteral(", версия: ") +
                            version,
                        MessageKind::Notice);
            }
        }
    } catch (const EUserCancel&) {
        throw;
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Ошибка при обновлении списка форм"), MessageKind::Notice);
    }
}

// ---------------------------------------------------------------------------------------------------
// ProcessQueries

void Session::ProcessQueries() {
    // The body runs for each Mail row in the Out or Sent state. Any exception it throws goes to
    // the second lambda, which reports it under the row's label.
    recordLoop(
        {RecordState::Out, RecordState::Sent}, ContainerType::Mail,
        QStringLiteral("Обработка запросов в БКИ"), true, QStringLiteral("запрос "),
        [&](const QString& startLabel) {
            QString label = startLabel;
            const qint64 id = m.table->currentId();
            // A row that has no number yet is sent as a new query. A row with a number, taken from
            // the table or from the journal, asks for the report under that number instead.
            QString number = m.table->serverNumber();
            QString marker = m.table->databaseMarker();
            const auto journal = m_journal->get(id);
            if (number.isEmpty() && journal && !journal->number.isEmpty()) {
                // A query the bureau numbered before the table learnt it: ask for its report.
                number = journal->number;
                if (!journal->marker.isEmpty()) marker = journal->marker;
            }
            // A new query sends the row's XML and text document. A numbered one sends both empty,
            // so only its number and marker reach the bureau.
            const bool isNew = number.isEmpty();
            QByteArray requestXml = isNew ? m.table->xmlData() : QByteArray();
            QByteArray requestDoc = isNew ? m.table->textDocument() : QByteArray();
            QByteArray reportXml, reportDoc;
            // A new query cut off before its answer is asked again under the same key: the bureau
            // answers with the query it already numbered.
            const QString requestId =
                isNew ? m_journal->begin(id, requestXml + '\0' + requestDoc) : QString();
            // waiting marks a new query that the bureau numbered but has not answered yet. Such a
            // query is stored as Sent instead of failing.
            bool waiting = false;
            bool refused = false; // the bureau answered that it made nothing
            try {
                net(
                    [&] {
                        m.comm->SetRequestId(requestId);
                        return m.comm->GetReport(number, requestXml, marker, reportDoc, reportXml,
                                                 requestDoc);
                    },
                    QStringLiteral("Ошибка при отправке запроса"));
                // The number goes into the journal as soon as the call returns it, before the
                // server's error check. So even if that check then fails, the next session finds
                // the number through the journal lookup above.
                if (isNew && !number.isEmpty()) m_journal->answered(id, number, marker);
                try {
                    checkServer();
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception&) {
                    // An error that comes without any number counts as a refusal of the query.
                    refused = number.isEmpty();
                    // Only a new query that got a number may wait. A query asked for again under
                    // its number, whose report is not ready, rethrows here and its row stays as it
                    // was.
                    if (!(isNew && !number.isEmpty())) throw;
                    waiting = true;
                }
            } catch (const EUserCancel&) {
                // A call stopped midway may have reached the bureau: the entry and its key stay.
                throw;
            } catch (...) {
                // Only a query the bureau is known not to have numbered loses its entry and key.
                if (isNew && number.isEmpty() && (refused || !bureauMayHaveActed())) m_journal->clear(id);
                // The error goes on to the row's error handler, and the row itself is left
                // unchanged.
                throw;
            }
            // A query asked again whose report is not ready yet failed above; a new one waits.
            ++m_stats.queries;
            // The same failure text is used for the XML save and for the commit.
            const QString saveFailure = QStringLiteral("Не удалось сохранить XML запись в таблице");
            QByteArray newText;
            // A waiting query reloads its own XML with the table's schema and only moves to Sent.
            // Its text document is not written, so the consent sent with it stays in place.
            if (waiting) {
                must(
                    [&] {
                        return m.xml->LoadRecordXml(m.table->xmlData(), m.table->schemaRoot(),
                                                    m.table->schemaVersion(), m.table->schemaName());
                    },
                    QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
                must([&] { return m.xml->SetState(RecordState::Sent); },
                     QStringLiteral("Ошибка при установке состояния записи"));
            } else {
                // A report must carry both parts. A report whose XML is 40 bytes or less, or whose
                // text is 2 bytes or less, is not loaded as the record. For example, a 30-byte XML
                // means the row's own XML is reloaded and set to Ready, while the report's text is
                // still stored.
                if (reportXml.isEmpty()) raise(QStringLiteral("Отчёт с сервера не содержит XML запись"));
                if (reportDoc.isEmpty())
                    raise(QStringLiteral("Отчёт с сервера не содержит Текстовый документ"));
                bool loaded = false;
                if (reportXml.size() > 40 && reportDoc.size() > 2) {
                    loadOwnXml(reportXml,
                               QStringLiteral("Неправильный формат записи XML, полученной с сервера"));
                    loaded = true;
                }
                if (!loaded)
                    must(
                        [&] {
                            return m.xml->LoadRecordXml(m.table->xmlData(), m.table->schemaRoot(),
                                                        m.table->schemaVersion(), m.table->schemaName());
                        },
                        QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
                must([&] { return m.xml->SetState(RecordState::Ready); },
                     QStringLiteral("Ошибка при установке состояния записи"));
                newText = reportDoc;
            }
            // Both branches store the marker and number, so a waiting row can ask for its report
            // by number in the next session.
            must([&] { return m.xml->SetDatabaseMarker(marker) && m.xml->SetServerNumber(number); },
                 QStringLiteral("Ошибка при установке маркера базы данных для записи в XML"));
            {
                // The transaction is handled by hand here: any exception rolls the row back and is
                // then rethrown to the row's error handler.
                m.table->BeginRowUpdate();
                try {
                    // The text and the received and sent flags are written only when a report
                    // actually arrived.
                    if (!waiting) {
                        must([&] { return m.table->SetTextDocument(newText); },
                             QStringLiteral("Ошибка при сохранении текстового документа"));
                        must([&] { return m.table->SetReceived(true); },
                             QStringLiteral("Не удалось сохранить флаг загрузки документа"));
                        must([&] { return m.table->SetSent(true); },
                             QStringLiteral("Не удалось сохранить флаг отправки документа"));
                    }
                    must([&] { return m.table->SaveXml(*m.xml->Document()); }, saveFailure);
                    // The journal entry is cleared inside the try, so an error from clearing it
                    // also rolls the row back.
                    m_journal->clear(id);
                    must([&] { return m.table->CommitRowUpdate(); }, saveFailure);
                } catch (...) {
                    m.table->RollbackRowUpdate();
                    throw;
                }
            }
            // Every answered query is counted in m_stats.queries above; only a query that brought
            // back a report is counted here.
            if (!waiting) ++m_stats.reports;
            // After saving, the row's subject name replaces the loop's label when it is not empty.
            const QString saved = m.table->subjectName();
            if (!saved.isEmpty()) label = saved;
            message(waiting ? prefixOf(label) + QStringLiteral("Запрос был отправлен в ") + kBureau
                            : prefixOf(label) + QStringLiteral("Отчёт загружен и помещён в категорию [") +
                                  mailReady() + QStringLiteral("]"),
                    MessageKind::Info);
            return false;
        },
        [&](const QString& label, const std::exception& e) {
            // Errors from a row are reported under its label, so each failure names the row it
            // came from.
            message(prefixOf(label) + errorText(e) + QStringLiteral(" - Не удалось отправить запись"),
                    MessageKind::Error);
        });
}

// ---------------------------------------------------------------------------------------------------
// LoadCorrespondence

void Session::LoadCorrespondence() {
    // The progress shows no total because the number of messages is not known in advance.
    m_progress.Begin(QStringLiteral("Загрузка корреспонденции"), 0);
    m_progress.Step(0, QStringLiteral("..."));
    // The bureau hands a message out until a call acknowledges it, and that happens only after its row
    // is committed: a lost answer or a session that dies before the commit loses nothing, and a message
    // that comes again is known by its registration number and stored once. `after` walks past the
    // messages this session could not store; the next session gets them again.
    QStringList acknowledged;
    // `after` and `seen` belong to one walk only. `seen` holds every registration number this call
    // has met.
    QString after;
    QSet<QString> seen;
    // The loop ends on an empty registration number, a repeated one, or a cancel. It also ends on
    // an error that came before any number while the connection was not lost.
    for (;;) {
        checkCancel();
        QString regnum;
        try {
            QByteArray messageXml, messageDoc;
            QString marker;
            net(
                [&] {
                    // The numbers acknowledged since the last successful call go out with this
                    // one. The list is cleared only after the call and the server check succeed,
                    // so a failed call sends the same acknowledgements again on its retry.
                    return m.comm->GetCorrespondence(regnum, messageXml, marker, messageDoc, acknowledged,
                                                     after);
                },
                QStringLiteral("Ошибка при загрузке сообщения с сервера"));
            checkServer();
            acknowledged.clear();
            // A number that comes twice in one walk would walk forever.
            if (regnum.isEmpty() || seen.contains(regnum)) break;
            seen.insert(regnum);
            after = regnum;
            // A message whose number is already in a Mail row is acknowledged again without being
            // stored a second time.
            if (!m.table->idsWithServerNumber(ContainerType::Mail, regnum).isEmpty()) {
                // Stored by a session that ended before its acknowledgement reached the bureau.
                acknowledged << regnum;
                continue;
            }
            // The schema root, version and schema name are read from the message's own root
            // element, not from any row.
            must(
                [&] {
                    auto doc = TXMLNode::FromBytes(messageXml);
                    if (!doc) return false;
                    return m.xml->LoadRecordXml(messageXml, doc->Name(), doc->GetAttr(u"version"),
                                                doc->GetAttr(u"schema"));
                },
                QStringLiteral("Неправильный формат записи XML, полученной с сервера"));
            must([&] { return m.xml->SetState(RecordState::Ready) && m.xml->SetServerNumber(regnum); },
                 QStringLiteral("Неправильный формат записи XML, полученной с сервера"));
            TXMLNode* doc = m.xml->Document();
            const QString root = doc->Name();
            // The template is derived from the root alone, with an empty operation.
            const auto tmpl = vocabulary::templateFromRootAndOperation(root, QString());
            // The new row and all its contents arrive in one transaction.
            {
                // If anything below throws, dropping `update` rolls back the new row, and the
                // message is not acknowledged.
                RowUpdate update(*m.table,
                                 {RecordState::Ready, tmpl, ContainerType::Mail, doc->GetAttr(u"version"),
                                  doc->GetAttr(u"schema"), root},
                                 QStringLiteral("Не удалось добавить загруженную запись"));
                const QString saveFailure = QStringLiteral("Не удалось сохранить выбранную запись");
                must(
                    [&] {
                        return m.table->SaveXml(*doc) && m.table->SetTextDocument(messageDoc) &&
                               m.table->SetReceived(true) && m.table->SetSent(true);
                    },
                    saveFailure);
                update.commit(saveFailure);
            }
            // A number is acknowledged only after its row is committed, and the acknowledgement
            // rides on the next call.
            acknowledged << regnum;
            ++m_stats.messages;
            m.table->ClearView();
            message(QStringLiteral("Сообщение загружено и помещено в категорию [") + mailReady() +
                        QStringLiteral("], рег. номер: ") + regnum,
                    MessageKind::Info);
            m_frame.RefreshCategory(ContainerType::Mail, RecordState::Ready);
        } catch (const EUserCancel&) {
            m_cancelRequested = true;
            throw;
        } catch (const std::exception& e) {
            // With a lost connection, the error is reported as a retry notice instead of a
            // failure.
            if (m_lostConnection)
                message(errorText(e) + QStringLiteral(" - ПОВТОР..."), MessageKind::Notice);
            else
                message(errorText(e) + QStringLiteral(" - Не удалось загрузить сообщение в категорию [") +
                            mailReady() + QStringLiteral("]"),
                        MessageKind::Error);
            wait(300);
            // Example: an error after `after` was set to a number leaves that message
            // unacknowledged. The walk then continues past it, and the next session receives it
            // again. An error before any number arrived ends the loop, unless the connection was
            // lost, in which case the same call is tried again.
            if (regnum.isEmpty() && !m_lostConnection) break;
        }
    }
    m_progress.End();
}

// ---------------------------------------------------------------------------------------------------
// RequestConfiguration

bool Session::RequestConfiguration(const QString& schemaName, RecordTemplate tmpl, ConfigurationKind kind) {
    // The kind selects both the caption used in messages and the default root. That root is
    // replaced by the root of the fetched record when the record names one.
    const bool lender = kind == ConfigurationKind::Lender;
    const QString caption =
        lender ? QStringLiteral("Запись Конфигурации Источника") : QStringLiteral("Запись Конфигурации БКИ");
    const QString root = lender ? QStringLiteral("ClientCfgRecord") : QStringLiteral("QrtCfgRecord");
    // The frame is opened here and closed below on every path, before the record is stored.
    m_frame.BeginSessionFrame(false, true);
    QByteArray configXml;
    bool got = false;
    try {
        connectFacade();
        message(QStringLiteral("Начат сеанс связи с БКИ... загрузка Конфигурации"), MessageKind::Info);
        m_progress.Begin(QStringLiteral("Загрузка Конфигурации"), 0);
        // Up to three attempts. Access denied stops at once, while a busy server or a replication
        // timeout waits 2000 and any other error waits 1000. No wait follows the third attempt, so
        // three busy answers give two waits and three messages, marked 1 to 3 of 3.
        for (int attempt = 1; attempt <= 3 && !got; ++attempt) {
            checkCancel();
            const QString of =
                QStringLiteral(" - Попытка ") + QString::number(attempt) + QStringLiteral(" из 3");
            try {
                QString marker;
                net([&] { return m.comm->GetConfiguration(configXml, marker); },
                    QStringLiteral("Не удалось загрузить запись Конфигурации"));
                checkServer();
                got = true;
                message(QStringLiteral("  ") + caption + QStringLiteral(" загружена"), MessageKind::Info);
            } catch (const EAccessDenied& e) {
                message(e.message(), MessageKind::Error);
                break;
            } catch (const EUserCancel&) {
                throw;
            } catch (const EServerBusy& e) {
                message(e.message() + of + QStringLiteral(" ..."), MessageKind::Info);
                if (attempt < 3) wait(2000);
            } catch (const EReplicationTimeout& e) {
                message(e.message() + of + QStringLiteral(" ..."), MessageKind::Info);
                if (attempt < 3) wait(2000);
            } catch (const std::exception& e) {
                message(errorText(e) + of, MessageKind::Info);
                if (attempt < 3) wait(1000);
            }
        }
        try {
            // Value lists are loaded whether or not the configuration arrived. Only a cancel stops
            // the session here.
            LoadValueLists(2);
        } catch (const EUserCancel&) {
            throw;
        } catch (const std::exception&) {
            // LoadValueLists told it already.
        }
        message(QStringLiteral("Сеанс связи окончен."), MessageKind::Info);
    } catch (const EUserCancel&) {
        message(QStringLiteral("Сеанс связи был прерван пользователем!"), MessageKind::Notice);
        // A cancel or a session error reports failure even when the configuration was already
        // fetched.
        got = false;
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Ошибка сеанса связи"), MessageKind::Error);
        got = false;
    }
    m_progress.End();
    m_frame.EndSessionFrame(QString());
    // Nothing is stored without a configuration, and the operator is told to try again later.
    if (!got) {
        m_frame.OperatorNote(
            QStringLiteral("Получить запись Конфигурации не удалось. Повторите запрос позже."));
        return false;
    }
    try {
        TXmlRecordModule& x = *m.xml;
        QString schema = schemaName;
        // The default version is the repository's latest version for the schema, or empty when
        // there is no repository.
        QString version = m.schemas ? m.schemas->LatestVersion(schemaName) : QString();
        QByteArray source = configXml;
        QString recordRoot = root;
        // An empty answer is loaded with the defaults chosen above.
        if (!source.isEmpty()) {
            // A fetched record is read with the root and the schema it names: the bureau may answer either
            // command with its own configuration, and still keep it under the main schema.
            auto doc = TXMLNode::FromBytes(source);
            if (doc && !doc->Name().isEmpty()) recordRoot = doc->Name();
            // The schema name from the document is used only when the document also names a
            // version.
            if (doc && !doc->GetAttr(u"version").isEmpty()) {
                version = doc->GetAttr(u"version");
                if (!doc->GetAttr(u"schema").isEmpty()) schema = doc->GetAttr(u"schema");
            }
        }
        must([&] { return x.LoadRecordXml(source, recordRoot, version, schema); },
             QStringLiteral("Ошибка при загрузке XML данных полученной записи Конфигурации"));
        // A configuration must load into the Draft state, because it is stored as a draft record
        // for the operator to edit.
        if (x.State() != RecordState::Draft)
            raise(QStringLiteral("Загруженная запись Конфигурации не соответствует категории [") +
                  vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
                  QStringLiteral("]"));
        stampFetched(QString());
        const QString saveFailure =
            QStringLiteral("Не удалось сохранить значения полей записи Конфигурации в таблице");
        {
            // When the loaded record names no schema version, the row gets the version chosen
            // above.
            RowUpdate update(*m.table,
                             {RecordState::Draft, tmpl, ContainerType::Records,
                              x.SchemaVersion().isEmpty() ? version : x.SchemaVersion(), schema, recordRoot},
                             QStringLiteral("Не удалось добавить запись Конфигурации в таблицу"));
            must([&] { return m.table->SaveXml(*x.Document()); }, saveFailure);
            update.commit(saveFailure);
        }
        // The id is read after the commit, and it is the row that is opened for editing.
        const qint64 id = m.table->currentId();
        message(caption + QStringLiteral(" сохранена в категории [") +
                    vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
                    QStringLiteral("]"),
                MessageKind::Info);
        m_frame.RefreshCategory(ContainerType::Records, RecordState::Draft);
        m_frame.OperatorNote(caption + QStringLiteral(" загружена и помещена в категорию [") +
                             vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
                             QStringLiteral("]."));
        m_frame.OpenRecordForEditing(id);
        return true;
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Не удалось создать запрос на редактирование Конфигурации"),
                MessageKind::Error);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// LoadValueLists

std::shared_ptr<TXMLDictionary> parseValueList(const QByteArray& listXml, QString& name) {
    // Every error inside the try is raised again with the suffix about the dictionary. A parse
    // exception from FromBytes is turned into the bad-format error first.
    auto dictionary = std::make_shared<TXMLDictionary>();
    try {
        std::unique_ptr<TXMLNode> doc;
        try {
            doc = TXMLNode::FromBytes(listXml);
        } catch (const std::exception&) {
            // told below as a bad format
        }
        if (!doc || doc->Name().isEmpty()) raise(QStringLiteral("Неверный формат XML"));
        name = doc->Name();
        // Each element child is one item. Its ItemName may sit at any depth, and its normalised
        // text is written back into the parsed document before the child is cloned. So the copy
        // carries the normalised text and also a name attribute with it, and it is keyed by the
        // ItemId text found in the original child.
        for (const auto& child : doc->Children()) {
            if (!child->IsElement()) continue;
            TXMLNode* itemName = firstDescendantMut(*child, u"ItemName");
            if (!itemName) raise(QStringLiteral("Нет имени элемента в словаре"));
            const QString text = NormaliseValue(itemName->GetText(), QString());
            itemName->SetText(text);
            auto copy = child->Clone();
            copy->SetAttr(QStringLiteral("name"), text);
            const TXMLNode* itemId = firstDescendant(*child, u"ItemId");
            if (!itemId) raise(QStringLiteral("Нет идентификатора элемента в словаре"));
            dictionary->Add(itemId->GetText(), std::move(copy));
        }
    } catch (const std::exception& e) {
        raise(errorText(e) + QStringLiteral(" - Не удалось обработать загруженный словарь"));
    }
    return dictionary;
}

void Session::LoadValueLists(int which, const QStringList& named) {
    // Bits 1 and 2 each select the certificate list, which is loaded at most once. For example,
    // RequestConfiguration passes 2 and gets only that list, while LoadValueList passes 0 with one
    // name. When nothing is selected the call returns before any session is opened.
    if (!(which & 1) && !(which & 2) && named.isEmpty()) return;
    valueListSession([&] {
        if ((which & 1) || (which & 2))
            loadValueList(vocabulary::freeCertDictCaption(), QStringLiteral("Список сертификатов..."),
                          QStringLiteral("Не удалось загрузить список сертификатов"),
                          [&](QByteArray& list) { return m.comm->GetCertificateList(list); });
        for (const QString& name : named)
            loadValueList(name, QStringLiteral("Список значений ") + name + QStringLiteral("..."),
                          QStringLiteral("Не удалось загрузить список значений"),
                          [&](QByteArray& list) { return m.comm->GetValueList(name, list); });
    });
}

// Loads one named list and skips the certificate list.
void Session::LoadValueList(const QString& name) {
    LoadValueLists(0, {name});
}

void Session::valueListSession(const std::function<void()>& loads) {
    // A session of its own is opened only when RunSession is not running and the communicator is
    // not connected. A failure to connect is reported and then rethrown.
    const bool own = !m_running && !m.comm->isConnected();
    if (own) {
        try {
            connectFacade();
        } catch (const std::exception& e) {
            message(errorText(e) + QStringLiteral(" - Ошибка сеанса связи"), MessageKind::Error);
            throw;
        }
        message(QStringLiteral("Начат сеанс связи с БКИ... загрузка списков значений"), MessageKind::Info);
        m_progress.Begin(QStringLiteral("Загрузка списков значений"), 0);
    }
    // loadValueList reports its own errors and rethrows only a cancel, so a failed list does not
    // stop the lists after it.
    loads();
    if (own) {
        message(QStringLiteral("Сеанс связи окончен."), MessageKind::Info);
        m_progress.End();
    }
}

// The dictionary is handed to the frame under the root name of the fetched document, not under the
// caption, which is used only in messages.
void Session::loadValueList(const QString& caption, const QString& step, const QString& failure,
                            const std::function<bool(QByteArray&)>& fetch) {
    const QString quoted = QStringLiteral("\"") + caption + QStringLiteral("\"");
    try {
        m_progress.Step(0, step);
        QByteArray list;
        net([&] { return fetch(list); }, failure);
        checkServer();
        QString name;
        auto dictionary = parseValueList(list, name);
        m_frame.ValueListLoaded(name, std::move(dictionary));
        message(QStringLiteral("  Загружен список значений ") + quoted, MessageKind::Info);
    } catch (const EUserCancel&) {
        throw;
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Ошибка при загрузке словаря ") + quoted,
                MessageKind::Error);
    }
}

} // namespace qv
