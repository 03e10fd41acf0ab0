/*
 * Runs one session with the bureau over the rows of the record table. Each public step
 * (SendOutgoing, CheckSentStates, LoadBureauDocuments, ProcessSigned, LoadTickets) hands
 * recordLoop a set of states and a per-row lambda. The lambda calls the comm module through net
 * and checkServer, writes the answer into the row's XML through the xml module, and stores XML and
 * flags in the table under a RowUpdate. recordLoop re-runs a row whose call failed with
 * m_lostConnection set, and passes other failures to the step's handler. The steps share the
 * m_stats counters, the m_lostConnection and m_cancelRequested flags, and the send journal, whose
 * entries are keyed by row id.
 */
#include "logic/session.h"
#include "store/journals.h"
#include "store/rowupdate.h"

#include "comm/commcomponent.h"
#include "common/cp1251.h"
#include "config/configuration.h"
#include "config/inifile.h"
#include "exchange/export.h"
#include "logic/workflowlogic.h"
#include "schema/normalise.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QThread>
#include <QVariant>

namespace qv {

namespace {

// Name of the bureau as it appears in the messages to the operator.
const QString kBureau = QStringLiteral("БКИ");
// Caption of the category that the given container and state fall into, as shown in messages.
QString cap(ContainerType c, RecordState s) {
    return vocabulary::categoryCaption(c, s);
}
// Caption for a state in the records container, the only container these steps walk.
QString capR(RecordState s) {
    return cap(ContainerType::Records, s);
}
// Wraps a row label for the start of a message: "Ivanov" becomes "[Ivanov] ".
QString prefixOf(const QString& label) {
    return QStringLiteral("[") + label + QStringLiteral("] ");
}
// Turns a UTF-8 literal into a QString; Summary uses it for its padded headings, whose leading
// spaces line the numbers up.
QString pad(const char* text) {
    return QString::fromUtf8(text);
}
QString stateText(RecordState s) {
    return vocabulary::text(s);
}

// LoadTickets skips rows of these two templates, so they are never asked for a document or a
// ticket.
bool isCreditReport(RecordTemplate tmpl) {
    return tmpl == RecordTemplate::NaturalCH || tmpl == RecordTemplate::JuridicalCH;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Statistics

bool SessionStats::allZero() const {
    // True only when all eleven counters are zero, signedOnHand included, although Summary does
    // not print that counter.
    return sent == 0 && notSent == 0 && faults == 0 && accepted == 0 && unprocessed == 0 && ready == 0 &&
           signedSent == 0 && messages == 0 && signedOnHand == 0 && queries == 0 && reports == 0;
}

QStringList SessionStats::Summary() const {
    QStringList out;
    // always forces a line even at zero; bang appends "!". With notSent = 2 the line ends in "2!",
    // and with notSent = 0 it is left out, while sent and messages are printed even at zero.
    auto line = [&](const char* head, int n, bool always, bool bang) {
        if (always || n > 0) out << pad(head) + QString::number(n) + (bang ? QStringLiteral("!") : QString());
    };
    line("           отправлено новых записей:  ", sent, true, false);
    line("               неотправлено записей:  ", notSent, false, true);
    line("        принято для подписи записей:  ", accepted, false, false);
    line("   необработанно на сервере записей:  ", unprocessed, false, false);
    line("  отправлено подписанных документов:  ", signedSent, false, false);
    line("                 готовых документов:  ", ready, false, false);
    line("                 проблемных записей:  ", faults, false, true);
    line("                запросов обработано:  ", queries, false, false);
    line("                   отчётов получено:  ", reports, false, false);
    line("                  принято сообщений:  ", messages, true, false);
    return out;
}

// ---------------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------------

Session::Session(const SessionModules& modules, IMessageSink& sink, IProgress& progress, ISessionFrame& frame)
    : m(modules), m_sink(sink), m_progress(progress), m_frame(frame) {
    // The table, xml and comm modules are required; the exporter may be null, and reportState
    // checks for that.
    if (!m.table || !m.xml || !m.comm) raise(QStringLiteral("Сеанс связи: не заданы модули"));
    // The journal works on the table module's database, so its entries share that database with
    // the rows.
    m_journal = std::make_unique<SendJournal>(*m.table);
}

Session::~Session() = default;

// Ids of rows whose journal entry is still there, that is, sends whose result has not been stored
// in the row.
QList<qint64> Session::PendingSends() {
    return m_journal->all();
}

void Session::message(const QString& text, MessageKind kind) {
    m_sink.AddMessage(text, kind);
}

// Events are pumped first, so a cancel click or a closing window is seen here; the flag is set
// before the throw so callers can tell a cancel apart after the exception has passed.
void Session::checkCancel() {
    m_frame.ProcessEvents();
    if (m_progress.Cancelled() || m_frame.Closing()) {
        m_cancelRequested = true;
        throw EUserCancel(QStringLiteral("Сеанс связи был прерван пользователем!"));
    }
}

// An injected wait replaces the loop when one is set. Otherwise it polls every 10 ms while pumping
// events: wait(300) takes about 30 turns. It stops early when the frame closes but does not look
// at the progress cancel, which the next checkCancel picks up.
void Session::wait(int ms) {
    if (m_wait) {
        m_wait(ms);
        return;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms && !m_frame.Closing()) {
        m_frame.ProcessEvents();
        QThread::msleep(10);
    }
}

// m_lostConnection is reset, then set from NeedRetry both after a throw and after a normal return.
// This lets recordLoop retry the row when the call failed or returned false. A false return
// becomes raise(failure), which is raised only after the flag is set.
void Session::net(const std::function<bool()>& call, const QString& failure) {
    m_lostConnection = false;
    bool ok = false;
    try {
        ok = call();
    } catch (const EUserCancel&) {
        m_cancelRequested = true;
        throw;
    } catch (const std::exception&) {
        m_lostConnection = m.comm->NeedRetry();
        throw;
    }
    m_lostConnection = m.comm->NeedRetry();
    if (!ok) raise(failure);
}

// Only a TLS failure, a client certificate failure or a SOAP fault count as the bureau surely not
// having acted; any other last result is treated as possibly acted on.
bool Session::bureauMayHaveActed() const {
    switch (m.comm->LastCallResult()) {
    case comm::QRT_COMM_TLS_FAILED:
    case comm::QRT_COMM_CLIENT_CERT:
    case comm::QRT_COMM_SOAP_FAULT:
        return false;
    default:
        return true;
    }
}

void Session::checkServer() {
    // Raised whatever the facade's quiet mode: the steps tell busy, refusal, rollback and the rest apart by
    // their classes, which a quiet false would lose.
    const bool quiet = m.comm->quietErrors();
    // Quiet mode is switched off for the check, and the scope guard puts the old value back even
    // when the check raises.
    m.comm->setQuietErrors(false);
    const auto restore = qScopeGuard([&] { m.comm->setQuietErrors(quiet); });
    // net only checks that the call returned; the result of the operation at the bureau is checked
    // here, separately.
    if (!m.comm->CheckServerResult())
        raise(QStringLiteral("Ошибка при проверке результата операции на сервере"));
}

// The bureau's text document of the row, stored with its received flag (and the sent flag, when the
// bureau already holds the doubly signed copy) in one commit.
void Session::fetchTextDocument(const QString& number, QString& marker, bool alsoSent) {
    // The marker is passed on to GetDocument by reference; callers compare it afterwards to see
    // whether the bureau changed it.
    QByteArray document;
    net([&] { return m.comm->GetDocument(number, document, marker); },
        QStringLiteral("Ошибка при запросе текстового документа с сервера"));
    // The bureau's verdict is checked before anything is written, so a refused fetch leaves the
    // row as it was.
    checkServer();
    // The document and its flags are written inside this update and become durable together at the
    // commit.
    RowUpdate update(*m.table, QStringLiteral("Ошибка при сохранении текстового документа с сервера"));
    must([&] { return m.table->SetTextDocument(document); },
         QStringLiteral("Ошибка при сохранении текстового документа с сервера"));
    // alsoSent is passed as true by LoadTickets, whose rows are past the stage where the sent flag
    // is set.
    must([&] { return m.table->SetReceived(true) && (!alsoSent || m.table->SetSent(true)); },
         QStringLiteral("Ошибка при сохранении флага загрузки документа с сервера"));
    update.commit();
}

// Parses the bytes only to read the root name and the schema and version attributes that
// LoadRecordXml needs. A null document and any parse exception both end in the caller's failure
// text.
void Session::loadOwnXml(const QByteArray& xml, const QString& failure) {
    QString root, schema, version;
    try {
        const auto doc = TXMLNode::FromBytes(xml);
        if (!doc) raise(failure);
        root = doc->Name();
        schema = doc->GetAttr(u"schema");
        version = doc->GetAttr(u"version");
    } catch (const std::exception&) {
        raise(failure);
    }
    must([&] { return m.xml->LoadRecordXml(xml, root, version, schema); }, failure);
}

// Stamps a fetched record with its server number and one shared timestamp, so its create time and
// last edit time are equal.
void Session::stampFetched(const QString& number) {
    TXmlRecordModule& x = *m.xml;
    const QDateTime now = QDateTime::currentDateTime();
    must([&] { return x.SetServerNumber(number); },
         QStringLiteral("Ошибка при установке входящего номера записи"));
    must([&] { return x.SetCreateTime(nullptr, now); },
         QStringLiteral("Ошибка при установке времени создания записи"));
    must([&] { return x.SetLastEditTime(nullptr, now); },
         QStringLiteral("Ошибка при установке времени последнего изменения"));
    must(
        [&] {
            // Operator data is written first and the client name and program version after it; the
            // failure text covers either step.
            return x.WriteOperatorData(nullptr) &&
                   x.SetClient(QStringLiteral("Quorvel"), m_options.programVersion, nullptr);
        },
        QStringLiteral("Ошибка при установке данных оператора для записи"));
}

// Reports a failed request twice: in the message list and as a note to the operator.
void Session::failedRequest(const std::exception& e) {
    message(errorText(e) + QStringLiteral(" - Не удалось выполнить запрос в БКИ"), MessageKind::Error);
    m_frame.OperatorNote(QStringLiteral("Не удалось выполнить запрос в БКИ\r\n\r\n") + errorText(e));
}

// A cancel is reported as a notice with no operator note; any other exception is an error with a
// note.
void Session::sessionFailed(const std::exception& e) {
    if (dynamic_cast<const EUserCancel*>(&e)) {
        message(QStringLiteral("Сеанс связи был прерван пользователем!"), MessageKind::Notice);
        return;
    }
    message(errorText(e) + QStringLiteral(" - Не удалось осуществить сеанс связи"), MessageKind::Error);
    m_frame.OperatorNote(QStringLiteral("Не удалось осуществить сеанс связи\r\n\r\n") + errorText(e));
}

// Loads the current row's stored XML with the row's own root, version and schema. An empty
// Document after a load that returned true is treated as a failure too.
void Session::loadRowXml(const QString& failure) {
    must(
        [&] {
            return m.xml->LoadRecordXml(m.table->xmlData(), m.table->schemaRoot(), m.table->schemaVersion(),
                                        m.table->schemaName());
        },
        failure);
    if (!m.xml->Document()) raise(failure);
}

// The response code and text are read from the comm module's latest call, so this belongs after
// the call whose answer it records and before the next one.
void Session::writeAnswerToXml(RecordState state, const QString& marker) {
    must([&] { return m.xml->SetState(static_cast<int>(state)); },
         QStringLiteral("Ошибка при установке состояния записи ") + stateText(state) +
             QStringLiteral(" в XML"));
    must([&] { return m.xml->SetServerResponse(m.comm->ServerResponseCode(), m.comm->ServerResponseText()); },
         QStringLiteral("Ошибка при установке ответа сервера в XML"));
    must([&] { return m.xml->SetDatabaseMarker(marker); },
         QStringLiteral("Ошибка при установке маркера базы данных для записи в XML"));
}

// Writes the xml module's current document into the current row; the caller must have loaded that
// row's XML.
void Session::saveRowXml(const QString& failure) {
    must([&] { return m.table->SaveXml(*m.xml->Document()); }, failure);
}

// Returns quietly when there is no exporter, when state export is off or not open, or when the
// record has neither a server number nor an inner id to report under.
void Session::reportState(const QString& failure) {
    TExportModule* e = m.exporter;
    if (!e || !e->recordsStateEnabled() || !e->recordsStateOpen()) return;
    const QString server = m.xml->ServerNumber();
    const QString inner = m.xml->RecordInnerId();
    if (server.isEmpty() && inner.isEmpty()) return;
    const auto state = m.xml->State();
    must(
        [&] {
            return e->ReportRecordState(server, inner, m.xml->SubjectInnerId(), m.xml->ServerResponseCode(),
                                        m.xml->ServerResponseText(), state, false);
        },
        failure);
}

// Ids of the rows in the given states, taken once; recordLoop works on this snapshot.
QList<qint64> Session::collect(const QList<RecordState>& states, ContainerType container) {
    return m.table->idsInView(states, container);
}

void Session::recordLoop(const QList<RecordState>& states, ContainerType container, const QString& title,
                         bool heading, const QString& unit, const Process& process, const Failure& failure,
                         RowBatch* batch) {
    // The rows are taken first: processing moves them out of the states being walked.
    const QList<qint64> ids = collect(states, container);
    // For an empty snapshot, no heading is printed, but the progress still begins and ends.
    const int n = static_cast<int>(ids.size());
    if (n > 0 && heading) message(title, MessageKind::Report);
    m_progress.Begin(title, n);
    for (int i = 0; i < n; ++i) {
        // The inner loop repeats the same row after a lost connection; break moves on to the next
        // id.
        for (;;) {
            checkCancel();
            // The batch gets a tick for each attempt at a row.
            if (batch) batch->tick();
            // Progress text is the unit plus position, e.g. "запись 3/10" for the third of ten
            // rows.
            m_progress.Step(i + 1, unit + QString::number(i + 1) + QLatin1Char('/') + QString::number(n));
            bool found = false;
            bestEffort(
                [&] { found = m.table->locateAnywhere(ids[i]); }); // a row that cannot be read counts as gone
            // A row no longer found, for example moved or deleted by another copy, is skipped
            // without a message.
            if (!found) break;
            const QString label = m.table->subjectName();
            // Reset so that a failure raised outside net is not mistaken for a lost connection.
            m_lostConnection = false;
            // No batch is held open through a wait: another copy of the program may want to write.
            auto pause = [&] {
                if (batch) batch->release();
                wait(300);
            };
            try {
                // process returns true to ask for a pause before the next row; success otherwise
                // moves straight on.
                if (process(label)) pause();
                break;
            } catch (const EUserCancel&) {
                m_cancelRequested = true;
                throw;
            } catch (const std::exception& e) {
                // A lost connection retries the same row after a pause, with no count on retries;
                // it ends in success, in a failure without the flag, or in a cancel.
                if (m_lostConnection) {
                    message(prefixOf(label) + errorText(e) + QStringLiteral(" - ПОВТОР..."),
                            MessageKind::Notice);
                    pause();
                    continue;
                }
                // Any other failure goes to the step's handler, and the loop moves on to the next
                // row.
                failure(label, e);
                pause();
                break;
            }
        }
    }
    // Not reached when a cancel or a handler's exception leaves the loop.
    m_progress.End();
}

// Only ERollbackRecord moves the row back to Out; any other exception becomes an error message
// ending in the suffix and the server number.
void Session::rollbackOrReport(const QString& label, const QString& number, const std::exception& e,
                               const QString& suffix) {
    if (dynamic_cast<const ERollbackRecord*>(&e)) {
        try {
            // RollBackRecord works on the xml module's document, so the row's XML is loaded first;
            // if that fails, the row stays where it is and only an error is shown.
            loadRowXml(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
        } catch (const std::exception&) {
            message(prefixOf(label) + QStringLiteral(" - Не удалось вернуть запись в [") +
                        capR(RecordState::Out) + QStringLiteral("]"),
                    MessageKind::Error);
            return;
        }
        RollBackRecord(label, number, errorText(e));
        return;
    }
    message(prefixOf(label) + errorText(e) + suffix + number, MessageKind::Error);
}

// Moves the current row back to Out: the XML state is set, the received and sent flags are cleared
// and the XML is saved in one update, and the exporter is told after the commit. A cancel passes
// on; other errors only produce a message. The xml module must hold this row's document.
void Session::RollBackRecord(const QString& label, const QString& serverNumber, const QString& reason) {
    message(prefixOf(label) + reason + QStringLiteral(" - Запись не найдена на сервере ") + kBureau +
                QStringLiteral(" и перемещена в [") + capR(RecordState::Out) +
                QStringLiteral("], нужно повторить отправку, в/н: ") + serverNumber,
            MessageKind::Notice);
    try {
        must([&] { return m.xml->SetState(RecordState::Out); },
             QStringLiteral("Ошибка при установке состояния записи ") + stateText(RecordState::Out) +
                 QStringLiteral(" в XML"));
        const QString saveFailure = QStringLiteral("Не удалось сохранить изменения в записи");
        RowUpdate update(*m.table, saveFailure);
        must([&] { return m.table->SetReceived(false); }, saveFailure);
        must([&] { return m.table->SetSent(false); }, saveFailure);
        saveRowXml(saveFailure);
        update.commit();
        reportState(QStringLiteral("Не удалось записать состояние записи в отчёт"));
    } catch (const EUserCancel&) {
        throw;
    } catch (const std::exception& e) {
        message(prefixOf(label) + errorText(e) + QStringLiteral(" - Не удалось откатить запись в [") +
                    capR(RecordState::Out) + QStringLiteral("]"),
                MessageKind::Error);
    }
}

// ---------------------------------------------------------------------------------------------------
// SendOutgoing

void Session::SendOutgoing() {
    // Holds rows already warned about an interrupted earlier send, so a retried row is warned
    // about only once per session.
    QSet<qint64> doubtNoted;
    const QString title =
        QStringLiteral("Отправка записей категории [") + capR(RecordState::Out) + QStringLiteral("]");
    // The keys of the next sends are written ahead, several in one commit (with the answers stored
    // before them), so that a send needs no commit of its own.
    const QList<qint64> order = collect({RecordState::Out}, ContainerType::Records);
    QHash<qint64, QString> keysAhead;
    RowBatch batch(*m.table);
    // Journals the current row and up to the next 16 rows in order. With order [5, 8, 9] and id 5,
    // from is 0, so 8 and 9 get keys. An id missing from order (from = -1) gets only its own key.
    // Rows that already have a key or a journal entry, or that cannot be found, are skipped.
    auto writeKeysAhead = [&](qint64 id, const QByteArray& bytes) {
        const qsizetype from = order.indexOf(id);
        keysAhead.insert(id, m_journal->begin(id, bytes));
        for (qsizetype j = from + 1; from >= 0 && j < order.size() && j <= from + 16; ++j) {
            const qint64 next = order[j];
            if (keysAhead.contains(next) || m_journal->get(next) || !m.table->LocateById(next)) continue;
            keysAhead.insert(next, m_journal->begin(next, m.table->xmlData()));
        }
        // The lookups above moved the table's cursor, so it is put back on the row being sent.
        m.table->LocateById(id);
        // The keys and any answers still held in the batch reach the database in this one commit.
        batch.flush();
    };
    recordLoop(
        {RecordState::Out}, ContainerType::Records, title, true, QStringLiteral("запись "),
        [&](const QString& label) {
            // The id, the marker and the XML are all read from the row that recordLoop located.
            const qint64 id = m.table->currentId();
            QString marker = m.table->databaseMarker();
            loadRowXml(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
            QString number;
            // A journal entry means an earlier send of this row was started and its result was not
            // stored.
            const auto journal = m_journal->get(id);
            // With a number already in the journal, nothing is sent again: the code goes straight
            // to storing that answer.
            if (journal && !journal->number.isEmpty()) {
                // The bureau answered a send whose result never reached the row: finish that move.
                number = journal->number;
                // An empty journal marker leaves the row's own marker in place.
                if (!journal->marker.isEmpty()) marker = journal->marker;
            } else {
                // A key written ahead by a session that ended early may belong to a send that never
                // went out; the bureau answers either case under the same key.
                if (journal && !doubtNoted.contains(id) && !keysAhead.contains(id)) {
                    doubtNoted.insert(id);
                    message(prefixOf(label) +
                                QStringLiteral("Прошлая отправка записи могла прерваться до ответа ") +
                                kBureau + QStringLiteral(", запись отправляется снова"),
                            MessageKind::Notice);
                }
                // Attachments.
                if (m.xml->HasAttachmentList()) {
                    // Attachments are sent one by one before the record; entries with an empty
                    // file name have already gone.
                    QList<RecordAttachment> list = m.xml->GetAttachments();
                    for (RecordAttachment& a : list) {
                        if (a.fileName.isEmpty()) continue;
                        QFile f(a.fileName);
                        // An attachment file that cannot be opened fails the whole row, before the
                        // record is sent.
                        if (!f.open(QIODevice::ReadOnly))
                            raise(QStringLiteral("Не удалось открыть файл ") + a.fileName +
                                  QStringLiteral(" - Ошибка при загрузке приложения"));
                        QByteArray data = f.readAll();
                        batch.flush(); // what earlier attachments left in the row is durable first
                        net([&] { return m.comm->SendAttachment(a.hashCode, data); },
                            QStringLiteral("Ошибка при отправке приложения на сервер"));
                        // Clearing the file name is what marks this attachment as sent when the
                        // list is saved back below.
                        a.fileName.clear();
                        message(QStringLiteral("Приложение ") + a.name + QStringLiteral(" отправлено в ") +
                                    kBureau,
                                MessageKind::Info);
                        // Each sent attachment is written down at once, so that it is never sent twice.
                        must([&] { return m.xml->SetAttachments(list); },
                             QStringLiteral("Не удалось сохранить изменения в записи"));
                        saveRowXml(QStringLiteral("Не удалось сохранить изменения в записи"));
                    }
                }
                // Read after the attachments were saved, so the record sent carries the cleared
                // file names.
                QByteArray bytes = m.table->xmlData();
                // A send cut off before its answer goes again under the same key, and the bureau
                // answers it with the record it already made.
                if (!keysAhead.contains(id)) writeKeysAhead(id, bytes);
                // begin returns the key for the bytes actually sent. When it equals the key
                // written ahead, that key is already durable and no commit is needed before the
                // send.
                const QString requestId = m_journal->begin(id, bytes);
                if (requestId != keysAhead.value(id))
                    batch.flush(); // the record changed since its key was written
                try {
                    net(
                        [&] {
                            // The key is set inside the call, so a retry of the row sends again
                            // under the key its journal entry holds.
                            m.comm->SetRequestId(requestId);
                            return m.comm->SendRecord(bytes, number, marker);
                        },
                        QStringLiteral("Ошибка при отправке записи на сервер"));
                } catch (const EUserCancel&) {
                    // A call stopped midway may have reached the bureau: the entry and its key stay.
                    throw;
                } catch (...) {
                    // Without a usable answer the bureau may or may not hold the record: the entry stays.
                    if (!bureauMayHaveActed()) m_journal->clear(id);
                    throw;
                }
                try {
                    checkServer();
                } catch (const EUserCancel&) {
                    throw;
                } catch (...) {
                    // The bureau answered that it did not carry the send out.
                    if (number.isEmpty()) m_journal->clear(id);
                    throw;
                }
                // An answer of success without a number may still follow a record made: the key stays.
                if (number.isEmpty())
                    raise(QStringLiteral("Не был получен входящий номер на сервере для отправляемой записи"));
            }
            // From here the code is shared by a fresh send and a number recovered from the
            // journal.
            must([&] { return m.xml->SetServerNumber(number); },
                 QStringLiteral("Ошибка при установке входящего номера в XML"));
            must([&] { return m.xml->SetState(RecordState::Sent); },
                 QStringLiteral("Ошибка при установке состояния записи ") + stateText(RecordState::Sent) +
                     QStringLiteral(" в XML"));
            must([&] { return m.xml->SetDatabaseMarker(marker); },
                 QStringLiteral("Ошибка при установке маркера базы данных для записи в XML"));
            {
                const QString saveFailure = QStringLiteral("Не удалось сохранить изменения в записи");
                // The saved XML and the removed journal entry go into one commit, so the entry
                // disappears only together with the stored answer.
                RowUpdate update(*m.table, saveFailure);
                saveRowXml(saveFailure);
                m_journal->clear(id);
                update.commit();
            }
            // Runs after the commit: a failure here reaches the failure handler although the row
            // is already stored as Sent.
            reportState(QStringLiteral("Не удалось инициализировать экспорт состояний запсей"));
            ++m_stats.sent;
            message(prefixOf(label) + QStringLiteral("Запись отправлена на проверку в ") + kBureau +
                        QStringLiteral(" и перемещена в [") + capR(RecordState::Sent) + QStringLiteral("]"),
                    MessageKind::Info);
            // No pause is asked for after a successful send.
            return false;
        },
        [&](const QString& label, const std::exception& e) {
            // Counts rows that failed and were not retried; the row stays in Out for the next
            // session.
            ++m_stats.notSent;
            message(prefixOf(label) + errorText(e) + QStringLiteral(" - Не удалось отправить запись"),
                    MessageKind::Error);
        },
        &batch);
}

// ---------------------------------------------------------------------------------------------------
// CheckSentStates

void Session::CheckSentStates() {
    const QString title = QStringLiteral("Проверка состояния записей категории [") + capR(RecordState::Sent) +
                          QStringLiteral("]");
    // Kept outside the lambda so the failure handler can quote the number of the row that failed.
    QString number;
    RowBatch batch(*m.table); // state questions change nothing at the bureau
    recordLoop(
        {RecordState::Sent}, ContainerType::Records, title, true, QStringLiteral("запись "),
        [&](const QString& label) {
            // Set first thing for each row, so the handler never quotes a number left over from an
            // earlier row once the process has started.
            number = m.table->serverNumber();
            QString marker = m.table->databaseMarker();
            // A sent row without a number cannot be asked about; ERollbackRecord makes
            // rollbackOrReport put it back in Out.
            if (number.isEmpty())
                throw ERollbackRecord(
                    QStringLiteral("Ошибка! У отправленной записи нет входящего номера с сервера."));
            net([&] { return m.comm->GetDocumentState(number, marker); },
                QStringLiteral("Ошибка при запросе состояния документа на сервере"));
            checkServer();
            // The state the bureau reported for the last GetDocumentState call.
            const RecordState state = m.comm->DocState();
            QByteArray document;
            bool haveDocument = false;
            // The state before this answer, kept to pick the error code when the bureau refuses.
            const RecordState stored = m.table->state();
            QString line;
            MessageKind kind = MessageKind::Info;
            switch (state) {
            // Not processed yet: the answer is still written, with the same state.
            case RecordState::Sent:
                ++m_stats.unprocessed;
                line = QStringLiteral(
                    "Запись на сервере ещё не обработана. Вероятно, она будет обработана к следующему "
                    "сеансу связи.");
                break;
            // Accepted: the document is fetched under a copy of the marker, so the marker changes
            // only when a non-empty document came back. A failed fetch is dropped and the row
            // still moves to In, with no message.
            case RecordState::In:
                try {
                    QString m2 = marker;
                    net([&] { return m.comm->GetDocument(number, document, m2); },
                        QStringLiteral("Ошибка при запросе текстового документа с сервера"));
                    checkServer();
                    haveDocument = !document.isEmpty();
                    if (haveDocument) marker = m2;
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception&) {
                    haveDocument = false; // LoadBureauDocuments fetches it
                }
                if (haveDocument) {
                    ++m_stats.accepted;
                    line = QStringLiteral("Загружен текстовый документ для записи, запись перемещена в [") +
                           capR(RecordState::In) + QStringLiteral("]");
                }
                break;
            // Ready rows are counted and reported as a notice.
            case RecordState::Ready:
                ++m_stats.ready;
                kind = MessageKind::Notice;
                line = QStringLiteral("Проверено состояние записи в ") + kBureau +
                       QStringLiteral(", запись перемещена в [") + capR(RecordState::Ready) +
                       QStringLiteral("]");
                break;
            // Any other state is counted as a fault, although the error code below is stored only
            // for the exact Fault state.
            default:
                ++m_stats.faults;
                kind = MessageKind::Notice;
                line = QStringLiteral("Проверено состояние записи в ") + kBureau +
                       QStringLiteral(", запись перемещена в [") + capR(RecordState::Fault) +
                       QStringLiteral("]!");
                break;
            }
            // The XML is loaded after the comm calls, and the answer is written into it from the
            // latest call's response.
            loadRowXml(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
            writeAnswerToXml(state, marker);
            {
                const QString saveFailure = QStringLiteral("Не удалось сохранить изменения в записи");
                RowUpdate update(*m.table, saveFailure);
                if (haveDocument) {
                    must([&] { return m.table->SetTextDocument(document); },
                         QStringLiteral("Ошибка при сохранении текстового документа с сервера"));
                    must([&] { return m.table->SetReceived(true); },
                         QStringLiteral("Ошибка при сохранении флага загрузки документа с сервера"));
                }
                if (state == RecordState::Fault)
                    must(
                        [&] {
                            // Relies on the enum's order: a row stored at Signed or later gets
                            // BureauRefusedSigned, an earlier one BureauRefused.
                            return m.table->SetError(stored >= RecordState::Signed
                                                         ? RecordError::BureauRefusedSigned
                                                         : RecordError::BureauRefused);
                        },
                        QStringLiteral("Ошибка при сохранении кода ошибки записи"));
                saveRowXml(saveFailure);
                update.commit();
            }
            reportState(QStringLiteral("Не удалось записать состояние записи в отчёт"));
            // Empty only for the In case without a document.
            if (!line.isEmpty()) message(prefixOf(label) + line, kind);
            return false;
        },
        [&](const QString& label, const std::exception& e) {
            // An empty number ends in a rollback to Out; other errors are reported with the
            // number.
            rollbackOrReport(label, number, e,
                             QStringLiteral(" - Не удалось проверить сотояние записи, в/н: "));
        },
        &batch);
}

// ---------------------------------------------------------------------------------------------------
// LoadBureauDocuments

void Session::LoadBureauDocuments() {
    // Walks In rows and stores the bureau's text document for each.
    const QString title = QStringLiteral("Загрузка текстовых документов, подписанных БКИ");
    QString number;
    RowBatch batch(*m.table);
    recordLoop(
        {RecordState::In}, ContainerType::Records, title, true, QStringLiteral("запись "),
        [&](const QString& label) {
            number = m.table->serverNumber();
            QString marker = m.table->databaseMarker();
            if (number.isEmpty())
                throw ERollbackRecord(
                    QStringLiteral("Ошибка! У отправленной записи нет входящего номера с сервера."));
            // A row that already has its document and the received flag is left alone and not
            // counted.
            if (m.table->documentReceived() && m.table->hasTextDocument()) return false;
            const QString oldMarker = marker;
            // The document and the received flag are committed here, before the marker is looked
            // at.
            fetchTextDocument(number, marker, false);
            // The new marker goes into the XML in a separate save. If that save fails, only an
            // error is shown, and the stored document and flag stay.
            if (marker != oldMarker) {
                try {
                    loadRowXml(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
                    must([&] { return m.xml->SetDatabaseMarker(marker); },
                         QStringLiteral("Ошибка при установке маркера базы данных для записи в XML"));
                    saveRowXml(QStringLiteral("Не удалось сохранить изменения в записи"));
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception& e) {
                    message(prefixOf(label) + errorText(e) +
                                QStringLiteral(" - Не удалось сохранить новое значение маркера БД ") +
                                kBureau,
                            MessageKind::Error);
                }
            }
            // Counted as accepted once the document is stored, whether or not the marker save
            // worked.
            ++m_stats.accepted;
            message(prefixOf(label) +
                        QStringLiteral("Загружен текстовый документ для записи, запись перемещена в [") +
                        capR(RecordState::In) + QStringLiteral("]"),
                    MessageKind::Info);
            return false;
        },
        [&](const QString& label, const std::exception& e) {
            rollbackOrReport(label, number, e,
                             QStringLiteral(" - Не удалось загрузить Текстовый документ для записи, в/н: "));
        },
        &batch);
}

// ---------------------------------------------------------------------------------------------------
// ProcessSigned

void Session::ProcessSigned() {
    const QString title =
        QStringLiteral("Обработка записей категории [") + capR(RecordState::Signed) + QStringLiteral("]");
    // Counted from a separate snapshot before the loop, so it includes rows that are later skipped
    // or fail.
    m_stats.signedOnHand = static_cast<int>(collect({RecordState::Signed}, ContainerType::Records).size());
    QString number;
    bool staySigned = false;
    RowBatch batch(*m.table);
    recordLoop(
        {RecordState::Signed}, ContainerType::Records, title, true, QStringLiteral("запись "),
        [&](const QString& label) {
            staySigned = false;
            number = m.table->serverNumber();
            QString marker = m.table->databaseMarker();
            // The marker as it was, compared at the end to decide whether the XML needs the new
            // one.
            const QString firstMarker = marker;
            if (number.isEmpty())
                throw ERollbackRecord(
                    QStringLiteral("Ошибка! У отправленной записи нет входящего номера с сервера."));
            const QString sendFailure =
                QStringLiteral(" - Не удалось отправить Текстовый документ с двумя подписями, в/н: ") +
                number;
            // sendFailed skips the ticket and the In-state messages; sentNow and ticketMissing
            // only choose which messages are shown.
            bool sendFailed = false;
            bool sentNow = false;
            bool ticketMissing = false;
            // What this record learnt reaches the table in one transaction with its new state.
            bool markSent = false;
            bool haveTicket = false;
            QByteArray ticket;
            auto writeLearnt = [&] {
                if (markSent)
                    must([&] { return m.table->SetSent(true); },
                         QStringLiteral("Ошибка при сохранении флага отправки документа на сервер"));
                if (haveTicket)
                    must([&] { return m.table->SetTicket(ticket) && m.table->SetTicketReceived(true); },
                         QStringLiteral("Ошибка при сохранении квитанции БКИ в локальной базе данных"));
            };
            // 2. The doubly signed document.
            if (!m.table->documentSent() && m.table->hasTextDocument()) {
                QByteArray document = m.table->textDocument();
                batch.flush(); // the rows before it are durable before the bureau takes this one
                try {
                    net([&] { return m.comm->SendSignedDocument(number, document, marker); },
                        QStringLiteral("Ошибка при отправке документа на сервер"));
                    checkServer();
                    markSent = true;
                    sentNow = true;
                    ++m_stats.signedSent;
                    message(prefixOf(label) +
                                QStringLiteral("Текстовый документ с двумя подписями отправлен в ") + kBureau,
                            MessageKind::Info);
                } catch (const ETextDocExists& e) {
                    // The bureau already holds a doubly signed copy: most often ours, sent by a session
                    // whose answer never arrived. The bureau hands out only its own document, so the
                    // lender's doubly signed copy stays in the row (never replaced by a note) and
                    // counts as sent.
                    markSent = true;
                    // The copy counts as sent, but sentNow stays false, so the messages below
                    // treat it as sent earlier.
                    message(prefixOf(label) + e.message() + sendFailure, MessageKind::Error);
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception& e) {
                    // A lost connection leaves the lambda, so recordLoop retries the whole row;
                    // other errors are reported, and the row goes on to the state check.
                    if (m_lostConnection) throw;
                    message(prefixOf(label) + errorText(e) + sendFailure, MessageKind::Error);
                    sendFailed = true;
                }
            }
            // 3. The ticket.
            if (!sendFailed && (!m.table->ticketReceived() || !m.table->hasTicket())) {
                try {
                    net([&] { return m.comm->GetTicket(number, ticket, marker); },
                        QStringLiteral("Ошибка при загрузке квитанции БКИ с сервера"));
                    checkServer();
                    haveTicket = true;
                    message(prefixOf(label) + QStringLiteral("Получена квитанция ") + kBureau +
                                QStringLiteral(" о приёме на хранение"),
                            MessageKind::Info);
                } catch (const ENoTicket&) {
                    // A ticket not ready yet is expected right after a send, so the message is
                    // shown only when nothing was sent now.
                    ticketMissing = true;
                    if (!sentNow)
                        message(prefixOf(label) + QStringLiteral("Квитанция ") + kBureau +
                                    QStringLiteral(
                                        " ещё не сформирована, вероятно, она будет получена при следующих "
                                        "сеансах связи"),
                                MessageKind::Info);
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception& e) {
                    if (m_lostConnection) throw;
                    message(prefixOf(label) + errorText(e) +
                                QStringLiteral(" - Не удалось получить квитанцию ") + kBureau +
                                QStringLiteral(", в/н: ") + number,
                            MessageKind::Error);
                }
            }
            // 4.-5. The state.
            try {
                // A failed load or state query still stores what was learnt, in its own
                // best-effort update, before the failure passes on.
                loadRowXml(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
                net([&] { return m.comm->GetDocumentState(number, marker); },
                    QStringLiteral("Ошибка при запросе состояния документа на сервере"));
                checkServer();
            } catch (...) {
                // The state stays unknown; what was learnt is kept all the same.
                bestEffort([&] {
                    RowUpdate update(*m.table, QStringLiteral("Не удалось сохранить изменения в записи"));
                    writeLearnt();
                    update.commit();
                });
                throw;
            }
            // The state from the GetDocumentState call just made.
            const RecordState state = m.comm->DocState();
            const QString saveFailure = QStringLiteral("Не удалось сохранить изменения в записи");
            // Everything below, the learnt facts included, goes into this single update.
            RowUpdate update(*m.table, saveFailure);
            writeLearnt();
            QString line;
            MessageKind kind = MessageKind::Info;
            switch (state) {
            // The bureau put the record back to Sent: both flags are cleared in the same update,
            // which overrides a sent flag set by writeLearnt.
            case RecordState::Sent:
                must([&] { return m.table->SetReceived(false); },
                     QStringLiteral("Ошибка при сохранении флага загрузки документа с сервера"));
                must([&] { return m.table->SetSent(false); },
                     QStringLiteral("Ошибка при сохранении флага отправки документа на сервер"));
                kind = MessageKind::Notice;
                line = QStringLiteral("Проверено состояние записи в ") + kBureau +
                       QStringLiteral(", запись перемещена в [") + capR(RecordState::Sent) +
                       QStringLiteral("]!  в/н: ") + number;
                break;
            // Still waiting for the bureau: the row stays Signed and no answer is written into the
            // XML.
            case RecordState::In:
                if (!sendFailed) {
                    // Without a signed copy at the bureau the sent flag is cleared, even one just
                    // set by writeLearnt, so the next session sends the document again.
                    if (!m.comm->SignedCopyReceived()) {
                        must([&] { return m.table->SetSent(false); },
                             QStringLiteral("Ошибка при сохранении флага отправки документа на сервер"));
                        if (!sentNow)
                            message(prefixOf(label) + QStringLiteral("Подписанный документ будет повторно "
                                                                     "отправлен при следующем сеансе связи."),
                                    MessageKind::Info);
                    }
                    if (!sentNow && !ticketMissing)
                        message(
                            prefixOf(label) +
                                QStringLiteral(
                                    "Подписанный документ был отправлен на сервер, но ещё не обработан там. "
                                    "Вероятно, он будет обработан к следующему сеансу связи."),
                            MessageKind::Info);
                }
                // Only a changed marker makes this path touch the XML.
                if (marker != firstMarker) {
                    must([&] { return m.xml->SetDatabaseMarker(marker); },
                         QStringLiteral("Ошибка при установке маркера базы данных для записи в XML"));
                    saveRowXml(saveFailure);
                }
                update.commit();
                staySigned = true;
                // Returning true makes recordLoop pause before the next row.
                return true;
            case RecordState::Ready:
                // Ready rows get their flags, answer and new state stored below.
                ++m_stats.ready;
                line = QStringLiteral("Запись перемещена в [Готовые]");
                break;
            default:
                ++m_stats.faults;
                must(
                    [&] {
                        // Compares the row's stored state, not yet overwritten, against Signed.
                        return m.table->SetError(m.table->state() < RecordState::Signed
                                                     ? RecordError::BureauRefused
                                                     : RecordError::BureauRefusedSigned);
                    },
                    QStringLiteral("Ошибка при сохранении кода ошибки записи"));
                kind = MessageKind::Notice;
                line = QStringLiteral("Проверено состояние записи в ") + kBureau +
                       QStringLiteral(", запись перемещена в [") + capR(RecordState::Fault) +
                       QStringLiteral("]!");
                break;
            }
            // The answer is written for the Sent, Ready and refusal cases; the In case returned
            // above.
            writeAnswerToXml(state, marker);
            saveRowXml(saveFailure);
            update.commit();
            reportState(QStringLiteral("Не удалось записать состояние записи в отчёт"));
            message(prefixOf(label) + line, kind);
            return false;
        },
        [&](const QString& label, const std::exception& e) {
            // Failures that left the lambda, such as a lost state query or an empty number, end
            // here; an empty number leads to a rollback.
            rollbackOrReport(
                label, number, e,
                QStringLiteral(
                    " - Не удалось проверить состояние Текстового документа с двумя подписями, в/н: "));
        },
        &batch);
}

// ---------------------------------------------------------------------------------------------------
// LoadTickets

void Session::LoadTickets() {
    // Kept outside the lambda for the failure handler's message.
    QString number, caption;
    RowBatch batch(*m.table);
    // No heading is printed for this pass, only the progress.
    recordLoop(
        {RecordState::Ready, RecordState::Fault}, ContainerType::Records,
        QStringLiteral("Загрузка квитанций"), false, QStringLiteral("запись "),
        [&](const QString& label) {
            if (isCreditReport(m.table->recordTemplate())) return false; // a full credit report needs nothing
            number = m.table->serverNumber();
            const RecordState stored = m.table->state();
            caption = capR(stored);
            // A plain error here, not ERollbackRecord, so a ready or faulty row is never moved
            // back to Out.
            if (number.isEmpty())
                raise(QStringLiteral("Ошибка! У отправленной записи нет входящего номера с сервера."));
            QString marker = m.table->databaseMarker();
            // Missing either flag or the document fetches it again; alsoSent true sets both flags
            // in the same commit.
            if (!m.table->documentReceived() || !m.table->documentSent() || !m.table->hasTextDocument()) {
                fetchTextDocument(number, marker, true);
                ++m_stats.accepted;
                message(prefixOf(label) +
                            QStringLiteral("Загружен текстовый документ для записи из категории [") +
                            caption + QStringLiteral("]"),
                        MessageKind::Info);
            }
            // The ticket flags are read after the fetch above has committed.
            if (!m.table->ticketReceived() || !m.table->hasTicket()) {
                QByteArray ticket;
                try {
                    net([&] { return m.comm->GetTicket(number, ticket, marker); },
                        QStringLiteral("Ошибка при загрузке квитанции БКИ с сервера"));
                    checkServer();
                    // The ticket and its flag get their own update, separate from the document's.
                    RowUpdate update(
                        *m.table,
                        QStringLiteral("Ошибка при сохранении квитанции БКИ в локальной базе данных"));
                    must([&] { return m.table->SetTicket(ticket) && m.table->SetTicketReceived(true); },
                         QStringLiteral("Ошибка при сохранении квитанции БКИ в локальной базе данных"));
                    update.commit();
                    message(prefixOf(label) + QStringLiteral("Получена квитанция ") + kBureau +
                                QStringLiteral(" для записи из категории [") + caption + QStringLiteral("]"),
                            MessageKind::Info);
                } catch (const ENoTicket&) {
                    message(prefixOf(label) + QStringLiteral("Квитанция ") + kBureau +
                                QStringLiteral(" ещё не сформирована, вероятно, она будет получена при "
                                               "следующих сеансах связи"),
                            MessageKind::Info);
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception& e) {
                    // As in ProcessSigned, a lost connection makes the whole row retry; other
                    // errors only produce a message.
                    if (m_lostConnection) throw;
                    message(prefixOf(label) + errorText(e) +
                                QStringLiteral(" - Не удалось получить квитанцию ") + kBureau +
                                QStringLiteral(" для записи из категории [") + caption +
                                QStringLiteral("], в/н: ") + number,
                            MessageKind::Error);
                }
            }
            // A ready row without its date of last change (written before the field was derived) gets
            // its XML saved again, which fills the fields derived from it.
            if (stored == RecordState::Ready && m.table->lastChange().trimmed().isEmpty()) {
                // Loading and saving the XML unchanged is enough to fill the derived fields. A
                // failure here is dropped and does not fail the row.
                try {
                    loadRowXml(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
                    saveRowXml(QStringLiteral("Не удалось сохранить изменения в записи"));
                } catch (const EUserCancel&) {
                    throw;
                } catch (const std::exception&) {
                    // The plain fields stay as they were; the record itself is fine.
                }
            }
            // The pass never asks for a pause between rows.
            return false;
        },
        [&](const QString& label, const std::exception& e) {
            // Caption and number come from the row that failed, so the message names its category.
            message(
                prefixOf(label) + errorText(e) +
                    QStringLiteral(" - Не удалось загрузить Текстовый документ для записи из категории [") +
                    caption + QStringLiteral("], в/н: ") + number,
                MessageKind::Error);
        },
        &batch);
}

} // namespace qv
