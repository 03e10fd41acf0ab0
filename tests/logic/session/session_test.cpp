// The communication session against bureau-service on loopback.
#include "commtestenv.h"
#include "sessionenv.h"

#include "config/configuration.h"
#include "config/inifile.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv {
namespace {

using test::BureauProcess;
using test::SessionWorld;

// Builds the caption of the Records folder for state s, so the expected log line that names where
// a record was moved follows the vocabulary instead of repeating its text.
QString bureauCaption(RecordState s) {
    return vocabulary::categoryCaption(ContainerType::Records, s);
}

// Each test runs its own bureau process and its own client world in a fresh temporary folder.
// start must come before open, admin, bureauCount and run, because they all use service or world.
class SessionTest : public ::testing::Test {
protected:
    // The test PKI stores are installed before any bureau process or client world exists, for
    // every test of the fixture.
    void SetUp() override { test::installStores(test::pki()); }

    // Starts the bureau with the extra arguments and the plain flag passed through to
    // BureauProcess::withTestPki. It then builds a SessionWorld whose data folder is "client"
    // inside the fixture's temporary folder, so no table survives from one test to the next.
    void start(QStringList extra = {}, bool plain = false) {
        service = BureauProcess::withTestPki(std::move(extra), plain);
        ASSERT_GT(service->port(), 0);
        world = std::make_unique<SessionWorld>(dir.filePath(QStringLiteral("client")), service->url(),
                                               test::pki().files);
    }
    // With seedSchemas false the client starts with no templates, and the first session must fetch
    // them. The first test relies on this when it expects "Загружена форма IQRT_QV".
    void open(bool seedSchemas = true) {
        const QString error = world->open(seedSchemas);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    // The plain-HTTP admin endpoint.
    std::string admin(const char* method, const std::string& path, const std::string& body = {}) {
        httplib::Client c("127.0.0.1", service->port());
        httplib::Result r = std::string(method) == "POST"     ? c.Post(path.c_str(), body, "text/plain")
                            : std::string(method) == "DELETE" ? c.Delete(path.c_str())
                                                              : c.Get(path.c_str());
        // An httplib::Result with no response converts to false, so a refused or dropped
        // connection returns an empty body here rather than dereferencing a missing response.
        return r ? r->body : std::string();
    }
    // Adds one fault rule and checks that the service took it. The answer to the POST must not be
    // empty, and the fault list read back must contain the rule's first four characters. For
    // example, "drop,count=2,op=SendRecord" is checked by "drop" and "result=6,op=SendRecord" by
    // "resu". This only proves that some rule with that prefix is listed.
    void addFault(const std::string& rule) {
        const std::string answer = admin("POST", "/admin/fault", rule);
        ASSERT_FALSE(answer.empty()) << rule;
        // Comparing the find result with npos to false asserts that the prefix was found.
        ASSERT_EQ(admin("GET", "/admin/fault").find(rule.substr(0, 4)) == std::string::npos, false) << answer;
    }
    // Reads the service's state as a JSON object and returns the integer under the given key. It
    // gives -1 when the key is absent or not a number, and also when the admin call failed,
    // because an empty body parses to an empty object.
    int bureauCount(const char* what) {
        const auto o =
            QJsonDocument::fromJson(QByteArray::fromStdString(admin("GET", "/admin/state"))).object();
        return o.value(QLatin1String(what)).toInt(-1);
    }
    // The number of records the bureau holds. Tests compare it with the number of rows they added
    // to prove that repeats and resends made no duplicates.
    int bureauRecords() { return bureauCount("records"); }

    // Every call makes a fresh session through newSession, so stats never carry over between runs.
    // autoMode true is the mode in which, as the tests below show, records are signed and finished
    // within the session.
    SessionStats run(bool autoMode = false) {
        world->newSession(autoMode);
        world->session->RunSession();
        return world->session->Stats();
    }

    // Members are destroyed in reverse order: world goes first, then the bureau process, and the
    // temporary folder with the client's files is removed last.
    QTemporaryDir dir;
    std::unique_ptr<BureauProcess> service;
    std::unique_ptr<SessionWorld> world;
};

// ---- The whole life of records, over GOST TLS.

TEST_F(SessionTest, RecordsQueriesMessagesAndTemplatesGoThroughTheirWholeLife) {
    // The demo data is what gives the first session its two messages.
    start({QStringLiteral("--demo-data"), QStringLiteral("--report-not-ready"), QStringLiteral("1")});
    // Schemas are not seeded, so the first session must download the templates.
    open(false);
    auto& w = *world;

    // An empty table: templates arrive, the demo messages arrive, nothing else happens.
    SessionStats s = run();
    EXPECT_GE(w.sink.count(QStringLiteral("Загружена форма IQRT_QV")), 1);
    // The frame's notes stay empty here because the session had messages to count.
    EXPECT_EQ(s.messages, 2);
    EXPECT_TRUE(w.frame.notes.isEmpty()) << "messages were counted";
    EXPECT_EQ(w.frame.rights.registered, true);
    w.sink.clear();
    // A second session on the same table must download no templates and move nothing. Its stats
    // are all zero, so the operator gets a single note instead.
    s = run();
    EXPECT_EQ(w.sink.count(QStringLiteral("Загружена форма")), 0) << "schemas are downloaded once";
    EXPECT_TRUE(s.allZero());
    ASSERT_EQ(w.frame.notes.size(), 1);
    EXPECT_TRUE(
        w.frame.notes[0].startsWith(QStringLiteral("Для отправки записей в БКИ нужно создать новую запись")));
    // Even an all-zero summary prints the sent-records and messages lines, as SessionStatsTest
    // also shows.
    EXPECT_TRUE(w.sink.has(QStringLiteral("           отправлено новых записей:  0"), MessageKind::Report));
    EXPECT_TRUE(w.sink.has(QStringLiteral("                  принято сообщений:  0"), MessageKind::Report));

    // Two good records, an invalid one, one whose number the bureau does not know, a report query.
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    const qint64 b = w.addPreparedRecord(QStringLiteral("Сидоров"));
    ASSERT_EQ(w.stateOf(a), int(RecordState::Out));
    // The invalid record is a natural-person record with its VisualPart emptied. The slice keeps
    // everything before the opening tag, puts in an empty element, and resumes after the closing
    // tag. vpEnd + 13 skips the 13 characters of "</VisualPart>". For example, with the opening
    // tag at 100 and the closing one at 500, the result is left(100) + "<VisualPart></VisualPart>"
    // + mid(513).
    QByteArray invalid = test::npRecord(QStringLiteral("Пустов"));
    const qsizetype vp = invalid.indexOf("<VisualPart>");
    const qsizetype vpEnd = invalid.indexOf("</VisualPart>");
    invalid = invalid.left(vp) + "<VisualPart></VisualPart>" + invalid.mid(vpEnd + 13);
    // Marking it "out" queues it for sending even though its content is invalid, so the bureau,
    // not the client, finds the fault.
    invalid.replace("RecordState=\"draft\"", "RecordState=\"out\"");
    // Its attachment counts as sent already.
    invalid.replace("/home/operator/scan.pdf", "");
    const qint64 bad = w.addRow(invalid, RecordTemplate::Natural);
    ASSERT_EQ(w.stateOf(bad), int(RecordState::Out));
    // This row claims to be sent, with a bureau number the bureau never gave. The session must
    // find it unknown and move it back to out.
    QByteArray lost = test::npRecord(QStringLiteral("Забытов"));
    lost.replace("RecordState=\"draft\"", "RecordState=\"sent\"");
    lost.replace("/home/operator/scan.pdf", "");
    const qint64 unknown = w.addRow(lost, RecordTemplate::Natural);
    // Setting the number takes the record's XML through the XML module: locate the row, load its
    // XML with the row's schema root, version and name, set the number, and save the document back
    // into the row.
    ASSERT_TRUE(w.table.LocateById(unknown));
    ASSERT_TRUE(w.xml.LoadRecordXml(w.table.xmlData(), w.table.schemaRoot(), w.table.schemaVersion(),
                                    w.table.schemaName()));
    ASSERT_TRUE(w.xml.SetServerNumber(QStringLiteral("2026-999999")));
    ASSERT_TRUE(w.table.SaveXml(*w.xml.Document()));
    ASSERT_EQ(w.stateOf(unknown), int(RecordState::Sent));
    // A credit report query (the information part needs no signed consent).
    QByteArray query = test::readFile(QStringLiteral(QV_STORE_TEST_DATA "/npch_query.xml"));
    query.replace("NPCHRecordQuery", "NPCHInfoRecordQuery");
    const qint64 q = w.addRow(query, RecordTemplate::NaturalCHInfoQuery, ContainerType::Mail);
    ASSERT_EQ(w.stateOf(q), int(RecordState::Out));

    w.sink.clear();
    // The counts come from the rows above. sent 3 is a, b and bad, the three out records, while
    // the query counts under queries. accepted 2 is a and b, faults 1 is bad, and the unknown row
    // is only moved back to out, not sent.
    s = run();
    EXPECT_EQ(s.sent, 3);
    EXPECT_EQ(s.accepted, 2);
    EXPECT_EQ(s.faults, 1);
    EXPECT_EQ(s.queries, 1);
    EXPECT_EQ(s.reports, 0);
    EXPECT_EQ(w.stateOf(a), int(RecordState::In));
    EXPECT_EQ(w.stateOf(b), int(RecordState::In));
    // A record accepted for signing has the bureau's text document received and stored in its row.
    EXPECT_TRUE(w.table.LocateById(a) && w.table.documentReceived() && w.table.hasTextDocument());
    EXPECT_EQ(w.stateOf(bad), int(RecordState::Fault));
    ASSERT_TRUE(w.table.LocateById(bad));
    // Both the row's error code and the response code stored in its XML are checked. The XML has
    // to be reloaded from the row first, because the module still holds whatever was loaded last.
    EXPECT_EQ(w.table.errorCodeText().toInt(), 4);
    ASSERT_TRUE(w.xml.LoadRecordXml(w.table.xmlData(), w.table.schemaRoot(), w.table.schemaVersion(),
                                    w.table.schemaName()));
    EXPECT_EQ(w.xml.ServerResponseCode(), QStringLiteral("105")) << w.xml.ServerResponseText().toStdString();
    EXPECT_EQ(w.stateOf(unknown), int(RecordState::Out));
    // The rolled-back row is named by its bureau number in the line that tells the operator to
    // send it again.
    EXPECT_EQ(w.sink.count(QStringLiteral(" - Запись не найдена на сервере БКИ и перемещена в [") +
                           bureauCaption(RecordState::Out) +
                           QStringLiteral("], нужно повторить отправку, в/н: 2026-999999")),
              1);
    EXPECT_EQ(w.stateOf(q), int(RecordState::Sent));
    EXPECT_EQ(w.sink.count(QStringLiteral("] Запрос был отправлен в БКИ")), 1);
    // Only a and b kept the attachment path. The invalid and the lost records had it blanked, so
    // the attachment line appears exactly twice.
    EXPECT_EQ(w.sink.count(QStringLiteral("Приложение Скан договора отправлено в БКИ")), 2);
    // The summary, in its order.
    const QStringList texts = w.sink.texts();
    // The summary follows its header line. The six lines after it are the four nonzero counters,
    // the messages line at zero, and the closing line. Problem counts carry a trailing "!".
    const qsizetype at = texts.indexOf(QStringLiteral("За время сеанса связи:"));
    ASSERT_GE(at, 0);
    EXPECT_EQ(texts.mid(at + 1, 6), (QStringList{QStringLiteral("           отправлено новых записей:  3"),
                                                 QStringLiteral("        принято для подписи записей:  2"),
                                                 QStringLiteral("                 проблемных записей:  1!"),
                                                 QStringLiteral("                запросов обработано:  1"),
                                                 QStringLiteral("                  принято сообщений:  0"),
                                                 QStringLiteral("Сеанс связи окончен.")}));
    // A finished session also writes the records' states into the export folder.
    EXPECT_TRUE(QFile::exists(w.folder + QStringLiteral("/export/records_state.xml")));

    // Automatic mode signs inside the session; the doubly signed documents go out, tickets come back.
    w.sink.clear();
    // In automatic mode the records go further. a and b, which were in, are signed and sent back;
    // the rolled-back row is sent, checked and signed within this same session; bad stays in
    // fault. That gives three doubly signed documents and three ready records, and the query's
    // answer counts as one report.
    s = run(true);
    // The rolled-back record goes all the way in this one session: sent, checked, signed, stored.
    EXPECT_EQ(s.signedSent, 3);
    EXPECT_EQ(s.ready, 3);
    EXPECT_EQ(s.sent, 1) << "the rolled-back record is sent again";
    EXPECT_EQ(s.reports, 1);
    // For each of a and b, the stored text document must carry valid signatures from both bureau
    // and client, and the ticket must carry a valid bureau signature. Each document is loaded into
    // the analysis module and analysed before its statuses are read.
    for (qint64 id : {a, b}) {
        EXPECT_EQ(w.stateOf(id), int(RecordState::Ready));
        ASSERT_TRUE(w.table.LocateById(id));
        EXPECT_TRUE(w.table.documentSent());
        EXPECT_TRUE(w.table.ticketReceived());
        ASSERT_TRUE(w.analysis.LoadDocument(w.table.textDocument()));
        ASSERT_TRUE(w.analysis.Analyse(nullptr));
        EXPECT_EQ(w.analysis.BureauStatus(), TTextDocModule::Valid);
        EXPECT_EQ(w.analysis.ClientStatus(), TTextDocModule::Valid);
        const QByteArray ticket = w.table.ticket();
        ASSERT_TRUE(w.analysis.LoadDocument(ticket));
        ASSERT_TRUE(w.analysis.Analyse(nullptr));
        EXPECT_EQ(w.analysis.BureauStatus(), TTextDocModule::Valid);
    }
    EXPECT_EQ(w.stateOf(unknown), int(RecordState::Ready));
    EXPECT_EQ(w.stateOf(q), int(RecordState::Ready));
    ASSERT_TRUE(w.table.LocateById(q));
    EXPECT_TRUE(w.table.hasTextDocument());
    EXPECT_TRUE(w.table.documentReceived());

    // A ready record needs nothing more; a further session changes nothing and sends nothing.
    const int held = bureauRecords();
    w.sink.clear();
    s = run(true);
    EXPECT_EQ(s.sent, 0);
    EXPECT_EQ(bureauRecords(), held);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Ready));
}

// ---- Configuration and value lists.

TEST_F(SessionTest, ConfigurationRequestMakesADraftAndValueListsArrive) {
    // Schemas are seeded here, so no template download interferes with the configuration request.
    start({}, true);
    open();
    auto& w = *world;
    // The request opens the fetched configuration as a draft; the frame records the opened row's
    // id. The table's current row is then that draft, which is why schemaRoot can be read straight
    // after.
    ASSERT_TRUE(w.session->RequestConfiguration(QStringLiteral("IQRT_QV"), RecordTemplate::QRTConfig,
                                                ConfigurationKind::Bureau));
    EXPECT_GT(w.frame.opened, 0);
    EXPECT_EQ(w.stateOf(w.frame.opened), int(RecordState::Draft));
    EXPECT_EQ(w.table.schemaRoot(), QStringLiteral("QrtCfgRecord"));
    EXPECT_TRUE(w.sink.has(QStringLiteral("  Запись Конфигурации БКИ загружена"), MessageKind::Info));
    EXPECT_TRUE(w.frame.valueLists.contains(QStringLiteral("FreeCertDict")));
    ASSERT_TRUE(w.frame.lastList);
    // Count at or above zero only checks that a list object arrived; the list may be empty.
    EXPECT_GE(w.frame.lastList->Count(), 0);
    // No waits were recorded, so the request succeeded without a retry.
    EXPECT_TRUE(w.waits.isEmpty());
}

// The named lists of the templates' dictionary fields in one session of its own beside the free
// certificates: each told by its name; a list the bureau does not serve fails alone.
TEST_F(SessionTest, NamedValueListsLoadInTheSessionOfTheFreeCertificates) {
    start({});
    open();
    auto& w = *world;
    w.newSession(false);
    // A list the bureau does not serve fails on its own. The frame receives FreeCertDict first and
    // then CountryDict, and NoSuchDict never reaches it, while the failure is logged once.
    w.session->LoadValueLists(3, {QStringLiteral("NoSuchDict"), QStringLiteral("CountryDict")});
    EXPECT_EQ(w.frame.valueLists,
              (QStringList{QStringLiteral("FreeCertDict"), QStringLiteral("CountryDict")}));
    EXPECT_EQ(w.sink.count(QStringLiteral("Начат сеанс связи с БКИ... загрузка списков значений")), 1);
    EXPECT_EQ(w.sink.count(QStringLiteral("Сеанс связи окончен.")), 1);
    EXPECT_TRUE(w.sink.has(QStringLiteral("  Загружен список значений \"Свободные сертификаты\""),
                           MessageKind::Info));
    EXPECT_TRUE(w.sink.has(QStringLiteral("  Загружен список значений \"CountryDict\""), MessageKind::Info));
    EXPECT_EQ(w.sink.count(QStringLiteral(" - Ошибка при загрузке словаря \"NoSuchDict\"")), 1)
        << w.sink.texts().join(u'\n').toStdString();
    ASSERT_TRUE(w.frame.lastList);
    // The last list the frame received is CountryDict. Finding an entry by its code and checking
    // its display name proves that the entries themselves were loaded, not just the name.
    const int russia = w.frame.lastList->IndexOf(u"643");
    ASSERT_GE(russia, 0);
    EXPECT_EQ(w.frame.lastList->DisplayName(russia), QStringLiteral("РОССИЯ"));

    // One list alone.
    w.sink.clear();
    w.frame.valueLists.clear();
    // The frame's list of names was cleared just before, so after this call it holds only this one
    // name.
    w.session->LoadValueList(QStringLiteral("CurrencyDict"));
    EXPECT_EQ(w.frame.valueLists, QStringList{QStringLiteral("CurrencyDict")});
    EXPECT_EQ(w.sink.count(QStringLiteral("  Загружен список значений \"CurrencyDict\"")), 1);
    ASSERT_TRUE(w.frame.lastList);
    EXPECT_GE(w.frame.lastList->IndexOf(u"978"), 0);
}

// The request asks for "QRT_CFG" but the draft keeps the schema name and version that the bureau's
// record itself names, while its template is still the configuration template.
TEST_F(SessionTest, AFetchedConfigurationKeepsTheSchemaItNames) {
    // The commands ask for the configuration schema; the bureau's record still names the main one.
    start({}, true);
    open();
    auto& w = *world;
    ASSERT_TRUE(w.session->RequestConfiguration(QStringLiteral("QRT_CFG"), RecordTemplate::QRTConfig,
                                                ConfigurationKind::Bureau));
    ASSERT_GT(w.frame.opened, 0);
    EXPECT_EQ(w.stateOf(w.frame.opened), int(RecordState::Draft));
    EXPECT_EQ(w.table.schemaName(), QStringLiteral("IQRT_QV"));
    EXPECT_EQ(w.table.schemaVersion(), QStringLiteral("2.1"));
    EXPECT_EQ(w.table.recordTemplate(), RecordTemplate::QRTConfig);
}

TEST_F(SessionTest, ConfigurationRequestGivesUpAfterThreeBusyAnswers) {
    // The rule has no count, so every GetConfiguration call gets the busy answer and every attempt
    // fails.
    start({QStringLiteral("--fault"), QStringLiteral("result=6,op=GetConfiguration")}, true);
    open();
    auto& w = *world;
    const qint64 before = w.table.CountInView({RecordState::Draft}, ContainerType::Records, true);
    EXPECT_FALSE(w.session->RequestConfiguration(QStringLiteral("IQRT_QV"), RecordTemplate::QRTConfig,
                                                 ConfigurationKind::Bureau));
    // Three attempts have two waits between them, each recorded as 2000 by the world's waiter.
    EXPECT_EQ(w.waits, (QList<int>{2000, 2000}));
    EXPECT_EQ(w.sink.count(QStringLiteral(" - Попытка ")), 3);
    EXPECT_TRUE(w.frame.notes.contains(
        QStringLiteral("Получить запись Конфигурации не удалось. Повторите запрос позже.")));
    // A failed request leaves no draft behind: the number of drafts is the same as before the
    // call.
    EXPECT_EQ(w.table.CountInView({RecordState::Draft}, ContainerType::Records, true), before);
}

// ---- Faults.

struct FaultCase {
    // A fault rule in the service's admin syntax.
    const char* rule;
    const char* expected; // part of the record's failure line
    // True only where the request key must stay pending after the failure.
    bool keyKept;         // the client cannot tell that the bureau made nothing
};

// Each case clears the faults, arms one rule, and runs a session. The record must stay out, be
// counted as not sent, and get one failure line naming it. For the bureau's refusal codes the
// pending key is dropped, since the bureau said it made nothing. For an HTTP error the client
// cannot tell, so the key stays.
TEST_F(SessionTest, ServerRefusalsLeaveRecordsOutUntilTheFaultsStop) {
    start({}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    const FaultCase cases[] = {
        {"result=6,op=SendRecord", "перегружен", false},
        {"result=7,op=SendRecord", "техническое обслуживание", false},
        {"result=5,op=SendRecord", "репликации", false},
        {"result=1,op=SendRecord", "отказал в доступе", false},
        {"http=503,op=SendRecord", "HTTP status 503", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        admin("DELETE", "/admin/fault");
        addFault(c.rule);
        w.sink.clear();
        const SessionStats s = run();
        EXPECT_EQ(s.notSent, 1);
        EXPECT_EQ(s.sent, 0);
        EXPECT_EQ(w.stateOf(a), int(RecordState::Out));
        EXPECT_EQ(w.sink.count(QString::fromUtf8(c.expected)), 1) << w.sink.texts().join(u'\n').toStdString();
        // The record is named in the log by its subject's surname and initials in upper case,
        // inside brackets.
        EXPECT_EQ(w.sink.count(QStringLiteral("[ПЕТРОВ И. П.] ")), 1);
        EXPECT_EQ(w.session->PendingSends(), c.keyKept ? QList<qint64>{a} : QList<qint64>{});
    }
    // Across all five faults, including the HTTP error that kept its key, the bureau made no
    // record. Once the faults are cleared, one session sends it and the bureau holds exactly one.
    EXPECT_EQ(bureauRecords(), 0);
    admin("DELETE", "/admin/fault");
    const SessionStats s = run();
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(w.stateOf(a), int(RecordState::In));
    EXPECT_EQ(bureauRecords(), 1);
}

TEST_F(SessionTest, DroppedConnectionsRepeatTheSameRecordInEveryStep) {
    start({}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    const qint64 b = w.addPreparedRecord(QStringLiteral("Сидоров"));
    // Each of the three steps of a record's way in drops its first two calls.
    for (const char* op : {"SendRecord", "GetDocumentState", "GetTextDocument"})
        addFault(std::string("drop,count=2,op=") + op);
    w.sink.clear();
    SessionStats s = run(true);
    // Four repeats and just two bureau records show that repeats go again with the same record
    // rather than making new ones.
    EXPECT_EQ(w.sink.count(QStringLiteral(" - ПОВТОР...")), 4) << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(s.sent, 2);
    EXPECT_EQ(bureauRecords(), 2) << "a repeated send is not a second record";
    // The signing steps then drop once each. This session may stop short, so a further automatic
    // session is run before checking that both records are ready.
    for (const char* op : {"SendSignedDocument", "GetTicket"})
        addFault(std::string("drop,count=1,op=") + op);
    s = run(true);
    // Whatever the drops cost this session, a further one brings every record to ready.
    run(true);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Ready));
    EXPECT_EQ(w.stateOf(b), int(RecordState::Ready));
    EXPECT_EQ(bureauRecords(), 2);
    // The waits recorded as 300 must number at least the four repeats of the first session.
    EXPECT_GE(w.waits.count(300), 4);
}

TEST_F(SessionTest, CancelDuringTheRetryLoopEndsTheSessionWithItsSummary) {
    start({}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    // The rule has no count, so every SendRecord call is dropped and the retry loop would not end
    // on its own.
    addFault("drop,op=SendRecord");
    w.newSession(false);
    int repeats = 0;
    // The progress object polls this hook. It stores the current number of repeat lines as a side
    // effect and asks for cancellation once the third repeat is logged. That is why repeats ends
    // at exactly 3.
    w.progress.cancelWhen = [&] { return (repeats = w.sink.count(QStringLiteral(" - ПОВТОР..."))) >= 3; };
    w.session->RunSession();
    EXPECT_EQ(repeats, 3);
    EXPECT_TRUE(w.sink.has(QStringLiteral("Сеанс связи был прерван пользователем!"), MessageKind::Notice));
    EXPECT_TRUE(w.sink.has(QStringLiteral("Сеанс связи прерван!"), MessageKind::Notice));
    EXPECT_TRUE(w.sink.has(QStringLiteral("           отправлено новых записей:  0"), MessageKind::Report));
    // The frame's last event is the end of the session with its interrupted caption. Even so, the
    // summary was printed, with zero records sent.
    EXPECT_EQ(w.frame.events.last(), QStringLiteral("end:Сеанс связи прерван"));
    EXPECT_EQ(w.stateOf(a), int(RecordState::Out));
    // The hook is cleared before the next run. Left in place, it would cancel at once, because the
    // sink still holds the three repeat lines.
    w.progress.cancelWhen = nullptr;
    admin("DELETE", "/admin/fault");
    EXPECT_EQ(run().sent, 1);
    EXPECT_EQ(bureauRecords(), 1);
}

TEST_F(SessionTest, ServiceDownAtFirstEndsTheSessionAndTheNextOneCatchesUp) {
    start({}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    const QString good = service->url();
    // Points the client at port 1 on loopback, so the session's first call fails and the session
    // ends with its summary but sends nothing.
    w.comm.Configure(QStringLiteral("http://127.0.0.1:1/InputService/QRTInput.asmx"), false, QString(), 0,
                     QString(), QString(), QStringLiteral("MY\\Иванов Иван Иванович"));
    SessionStats s = run();
    EXPECT_EQ(w.sink.count(QStringLiteral(" - Ошибка сеанса связи")), 1)
        << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(s.sent, 0);
    EXPECT_TRUE(w.sink.has(QStringLiteral("Сеанс связи окончен."), MessageKind::Report));
    EXPECT_EQ(w.stateOf(a), int(RecordState::Out));
    // With the good URL back, the next session sends the record that stayed out.
    w.comm.Configure(good, false, QString(), 0, QString(), QString(),
                     QStringLiteral("MY\\Иванов Иван Иванович"));
    s = run();
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(w.stateOf(a), int(RecordState::In));
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// ---- A session process killed at random moments.

TEST_F(SessionTest, KilledSessionsLoseNothingAndDuplicateNothing) {
    // Every call takes a few milliseconds more, so that the deaths fall inside the steps.
    start({QStringLiteral("--fault"), QStringLiteral("delay=4")}, true);
    // Schemas are seeded, then ten records are prepared, their subjects' names ending in
    // successive letters.
    open();
    const int kRecords = 10;
    QList<qint64> ids;
    for (int i = 0; i < kRecords; ++i)
        ids << world->addPreparedRecord(QStringLiteral("Клиентов%1").arg(QChar(u'А' + i)));
    const QString folder = world->folder;
    const QString url = service->url();
    // The parent releases the table before any child starts, so each child opens the folder alone.
    world.reset(); // the children own the table now

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With this variable set, the children echo their messages to standard error, which the parent
    // reads below for the resend notices.
    env.insert(QStringLiteral("QV_SESSION_ECHO"), QStringLiteral("1"));
    const QStringList args{folder, url, test::pki().files};
    // A fixed seed makes the kill times repeat from one run of the test to the next.
    QRandomGenerator random(20261216);
    int kills = 0, finished = 0, doubts = 0, heldUnacknowledged = 0;
    QByteArray log;
    // Messages arrive between the sessions, so that deaths also fall into loading the correspondence.
    QStringList messages;
    // Each message gets topic T0, T1 and so on by the count queued so far, and the number the
    // service answers is kept for the final check.
    auto queueMessages = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const std::string topic = "/admin/message?topic=T" + std::to_string(messages.size());
            messages << QString::fromStdString(admin("POST", topic, "text")).trimmed();
        }
    };
    // Every child first queues two messages until 40 are waiting, so the first 20 children bring
    // new correspondence. A positive killAfterMs waits that long and kills the child if it is
    // still running; zero lets it finish.
    auto runChild = [&](int killAfterMs) {
        if (messages.size() < 40) queueMessages(2);
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(QV_SESSION_CHILD), args);
        EXPECT_TRUE(child.waitForStarted(5000));
        bool done = false;
        if (killAfterMs > 0) done = child.waitForFinished(killAfterMs);
        if (killAfterMs > 0 && !done) {
            child.kill();
            child.waitForFinished(5000);
            ++kills;
            // A death between a message's commit and its acknowledgement leaves it held and still due.
            SessionWorld peek(folder, url, test::pki().files);
            if (peek.open(false).isEmpty() &&
                peek.table.CountInView({RecordState::Ready}, ContainerType::Mail, true) >
                    messages.size() - bureauCount("undelivered"))
                ++heldUnacknowledged;
        } else {
            // A child that was not killed, either finished early or run to its end, must finish
            // within a minute with exit code 0.
            if (!done) {
                EXPECT_TRUE(child.waitForFinished(60000));
            }
            EXPECT_EQ(child.exitCode(), 0);
            ++finished;
        }
        const QByteArray err = child.readAllStandardError();
        // Each notice of an interrupted earlier send in a child's output counts as one doubtful
        // resend.
        doubts += QString::fromUtf8(err).count(QStringLiteral("Прошлая отправка записи прервалась"));
        log += err;
    };
    // The first sessions die early (most deaths fall into sending), the later ones anywhere.
    for (int round = 0; round < 200 && kills < 24; ++round)
        runChild(20 + int(random.bounded(round < 12 ? 300 : 60)));
    // Then sessions run to their end until nothing changes.
    for (int round = 0; round < 4; ++round)
        runChild(0);
    EXPECT_GE(kills, 20);

    // A fresh world checks the result. Every record is ready with a ticket and a valid client
    // signature, and every bureau number differs, one per record.
    SessionWorld after(folder, url, test::pki().files);
    ASSERT_TRUE(after.open(false).isEmpty());
    QSet<QString> numbers;
    for (qint64 id : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(after.stateOf(id), int(RecordState::Ready)) << log.right(3000).toStdString();
        EXPECT_TRUE(after.table.ticketReceived());
        ASSERT_TRUE(after.analysis.LoadDocument(after.table.textDocument()));
        ASSERT_TRUE(after.analysis.Analyse(nullptr));
        EXPECT_EQ(after.analysis.ClientStatus(), TTextDocModule::Valid);
        numbers.insert(after.table.serverNumber());
    }
    EXPECT_EQ(numbers.size(), kRecords) << "one bureau number per record";
    // No row was added or lost by the deaths.
    const QList<RecordState> all{RecordState::Draft,  RecordState::Out,   RecordState::Sent, RecordState::In,
                                 RecordState::Signed, RecordState::Ready, RecordState::Fault};
    EXPECT_EQ(after.table.CountInView(all, ContainerType::Records, true), kRecords);
    after.newSession(false);
    // No send journal entry is left pending once everything is ready.
    EXPECT_TRUE(after.session->PendingSends().isEmpty());
    // Every message exactly once, and the bureau knows each one is stored.
    EXPECT_EQ(messages.size(), 40);
    for (const QString& number : messages) {
        ASSERT_FALSE(number.isEmpty());
        EXPECT_EQ(after.table.idsWithServerNumber(ContainerType::Mail, number).size(), 1)
            << number.toStdString();
    }
    EXPECT_EQ(after.table.CountInView({RecordState::Ready}, ContainerType::Mail, true), messages.size());
    EXPECT_EQ(bureauCount("undelivered"), 0);
    // A send cut off before its answer goes again under its request key, so the bureau holds exactly
    // one record per row, however many sends were cut off (the doubtful resends).
    const int extra = bureauRecords() - kRecords;
    EXPECT_EQ(extra, 0) << "doubtful resends: " << doubts;
    std::printf("kills %d, finished %d, doubtful resends %d, extra bureau records %d, deaths before a "
                "message's acknowledgement %d\n",
                kills, finished, doubts, extra, heldUnacknowledged);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// ---- Answers lost after the bureau acted (the service carries the call out, then drops the line).

TEST_F(SessionTest, ASendWhoseAnswerWasLostMakesNoSecondBureauRecord) {
    // Records stay unprocessed, so the rows stop in sent with the number they were given.
    start({QStringLiteral("--processing-delay"), QStringLiteral("600000")}, true);
    // The first SendRecord is dropped after the bureau made the record. The single repeat receives
    // that record's number, and the row stops in sent because processing is held back.
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    addFault("drop=after,op=SendRecord,count=1");
    SessionStats s = run();
    EXPECT_EQ(w.sink.count(QStringLiteral(" - ПОВТОР...")), 1) << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Sent));
    EXPECT_EQ(bureauRecords(), 1) << "the repeat got the record the lost call made";
    ASSERT_TRUE(w.table.LocateById(a));
    const QString first = w.table.serverNumber();
    EXPECT_FALSE(first.isEmpty());

    // The session dies between the bureau's work and its answer (here: cancelled while every answer
    // is lost); the next session finishes the same send.
    const qint64 b = w.addPreparedRecord(QStringLiteral("Сидоров"));
    admin("DELETE", "/admin/fault");
    addFault("drop=after,op=SendRecord");
    w.sink.clear();
    w.newSession(false);
    w.progress.cancelWhen = [&] { return w.sink.count(QStringLiteral(" - ПОВТОР...")) >= 2; };
    w.session->RunSession();
    w.progress.cancelWhen = nullptr;
    EXPECT_EQ(w.stateOf(b), int(RecordState::Out));
    EXPECT_EQ(w.session->PendingSends(), QList<qint64>{b});
    EXPECT_EQ(bureauRecords(), 2) << "every lost answer, one record";

    admin("DELETE", "/admin/fault");
    w.sink.clear();
    s = run();
    // The next session sees the pending key, prints the notice, and sends again under the same
    // key. It gets b's existing record, so the count stays at two.
    EXPECT_EQ(w.sink.count(
                  QStringLiteral("[СИДОРОВ И. П.] Прошлая отправка записи могла прерваться до ответа БКИ")),
              1)
        << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(w.stateOf(b), int(RecordState::Sent));
    EXPECT_TRUE(w.session->PendingSends().isEmpty());
    EXPECT_EQ(bureauRecords(), 2) << "exactly one bureau record per row";
    ASSERT_TRUE(w.table.LocateById(b));
    const QString second = w.table.serverNumber();
    EXPECT_FALSE(second.isEmpty());
    // a and b each hold their own number, so b's row got the number of the record its lost send
    // made, not a's.
    EXPECT_NE(second, first) << "with two bureau records, the row holds the one its lost send made";
}

// A gateway in front of the bureau on loopback: it passes every call on and the bureau's answer back,
// but spoils the answer of the next call of the operation it is told after the bureau has carried the
// call out.
class Gateway {
public:
    // How the gateway ruins one answer: a 502 status, the body cut in half, or a character
    // inserted that the client cannot convert.
    enum class Spoil { Http502, Malformed, Unconvertible };

    // Any POST path goes to pass. The port is bound before the listening thread starts, so url()
    // is valid as soon as the constructor returns.
    explicit Gateway(int bureauPort) : m_bureauPort(bureauPort) {
        m_server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { pass(req, res); });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // stop has to come before join, because listen_after_bind only returns once the server is
    // stopped.
    ~Gateway() {
        m_server.stop();
        m_thread.join();
    }
    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1/InputService/QRTInput.asmx").arg(m_port);
    }
    // Arms a one-shot spoil for the next call of the operation, replacing any armed one. The mutex
    // is needed because pass runs on the server's threads.
    void spoilNext(const std::string& operation, Spoil how) {
        std::lock_guard lock(m_mutex);
        m_operation = operation;
        m_how = how;
    }

private:
    // The call is forwarded to the bureau with its SOAPAction, body and content type, and the
    // bureau's answer is awaited before any spoiling. That ordering is what makes a spoilt answer
    // come after the bureau acted.
    void pass(const httplib::Request& req, httplib::Response& res) {
        httplib::Client bureau("127.0.0.1", m_bureauPort);
        // The 30-second read timeout covers bureau calls slowed by delay faults.
        bureau.set_read_timeout(30, 0);
        const std::string action = req.get_header_value("SOAPAction");
        const httplib::Headers headers{{"SOAPAction", action}};
        const httplib::Result r =
            bureau.Post(req.path, headers, req.body, req.get_header_value("Content-Type"));
        // When the bureau gives no answer, the client gets 504 and the armed spoil is left for a
        // later call.
        if (!r) {
            res.status = 504;
            return;
        }
        std::optional<Spoil> how;
        {
            std::lock_guard lock(m_mutex);
            // The action header must contain '#', the operation and a closing quote. An armed
            // "SendRecord" thus matches an action ending in #SendRecord" but not one ending in
            // #SendRecordEx". Clearing the operation makes the spoil one-shot.
            if (!m_operation.empty() && action.find('#' + m_operation + '"') != std::string::npos) {
                how = m_how;
                m_operation.clear();
            }
        }
        std::string body = r->body;
        // For 502 the bureau's body is dropped entirely and a text body is sent instead.
        if (how == Spoil::Http502) {
            res.status = 502;
            res.set_content("Bad Gateway\n", "text/plain");
            return;
        }
        // Halving the body leaves an unfinished answer; an 800-byte answer, for example, becomes
        // its first 400 bytes.
        if (how == Spoil::Malformed) body.resize(body.size() / 2);
        if (how == Spoil::Unconvertible) {
            // The marker of the answer gets a character the client's code page cannot hold.
            const std::string::size_type at = body.find("QV-DB1:");
            if (at != std::string::npos) body.insert(at + 6, "\xE4\xB8\xAD");
        }
        // Unspoilt and partly spoilt answers keep the bureau's status and content type.
        res.status = r->status;
        res.set_content(body, r->get_header_value("Content-Type"));
    }

    // Port of the bureau that every call is passed on to.
    int m_bureauPort;
    // Port the gateway's own server was bound to.
    int m_port = 0;
    httplib::Server m_server;
    std::thread m_thread;
    // Guards m_operation and m_how between spoilNext on the test thread and pass on the server's
    // threads.
    std::mutex m_mutex;
    // Operation whose next answer is spoilt; empty when nothing is armed.
    std::string m_operation;
    Spoil m_how = Spoil::Http502;
};

// Each case adds one row, a record or a query, and spoils the answer to its first call. The row
// stays out with its key kept, and the bureau's counters show the call was carried out. The next
// session then finishes the row without adding anything at the bureau.
TEST_F(SessionTest, ASpoiltAnswerAfterTheBureauActedKeepsTheRequestKey) {
    // Records stay unprocessed, so the rows stop in sent with the number they were given.
    start({QStringLiteral("--processing-delay"), QStringLiteral("600000")}, true);
    open();
    auto& w = *world;
    Gateway gateway(service->port());
    w.comm.Configure(gateway.url(), false, QString(), 0, QString(), QString(),
                     QStringLiteral("MY\\Иванов Иван Иванович"));
    struct Case {
        const char* operation;
        Gateway::Spoil how;
        const char* expected; // part of the failure line
    };
    const Case cases[] = {
        {"SendRecord", Gateway::Spoil::Http502, "HTTP status 502"},
        {"SendRecord", Gateway::Spoil::Malformed, "Malformed answer"},
        {"SendRecord", Gateway::Spoil::Unconvertible, "нельзя записать в кодировке Windows-1251"},
        {"GetReport", Gateway::Spoil::Http502, "HTTP status 502"},
        {"GetReport", Gateway::Spoil::Malformed, "Malformed answer"},
        {"GetReport", Gateway::Spoil::Unconvertible, "нельзя записать в кодировке Windows-1251"},
    };
    QByteArray query = test::readFile(QStringLiteral(QV_STORE_TEST_DATA "/npch_query.xml"));
    query.replace("NPCHRecordQuery", "NPCHInfoRecordQuery");
    int records = 0, queries = 0;
    for (const Case& c : cases) {
        const bool send = std::string(c.operation) == "SendRecord";
        SCOPED_TRACE(std::string(c.operation) + " " + c.expected);
        // The surname's last letter advances by one for each record case, so each record has its
        // own subject.
        const qint64 row = send ? w.addPreparedRecord(QStringLiteral("Шлюзов%1").arg(QChar(u'А' + records)))
                                : w.addRow(query, RecordTemplate::NaturalCHInfoQuery, ContainerType::Mail);
        (send ? records : queries) += 1;
        gateway.spoilNext(c.operation, c.how);
        w.sink.clear();
        SessionStats s = run();
        EXPECT_GE(w.sink.count(QString::fromUtf8(c.expected)), 1) << w.sink.texts().join(u'\n').toStdString();
        EXPECT_EQ(w.stateOf(row), int(RecordState::Out));
        EXPECT_EQ(w.session->PendingSends(), QList<qint64>{row}) << "the bureau made it: the key stays";
        EXPECT_EQ(bureauRecords(), records);
        EXPECT_EQ(bureauCount("queries"), queries);

        w.sink.clear();
        s = run();
        EXPECT_EQ(s.notSent, 0) << w.sink.texts().join(u'\n').toStdString();
        // A sent record stops in sent because processing is held back, while a query's report
        // makes it ready within the session.
        EXPECT_EQ(w.stateOf(row), int(send ? RecordState::Sent : RecordState::Ready));
        EXPECT_TRUE(w.session->PendingSends().isEmpty());
        EXPECT_EQ(bureauRecords(), records) << "the repeat got what the spoilt call made";
        EXPECT_EQ(bureauCount("queries"), queries);
    }
}

// ---- Correspondence.

TEST_F(SessionTest, CorrespondenceLostOnTheWayComesAgainAndIsStoredOnce) {
    start({}, true);
    open();
    auto& w = *world;
    Gateway gateway(service->port());
    w.comm.Configure(gateway.url(), false, QString(), 0, QString(), QString(),
                     QStringLiteral("MY\\Иванов Иван Иванович"));
    QStringList numbers;
    // Queues n messages on the bureau and keeps each message number it answers.
    auto queue = [&](int n) {
        for (int i = 0; i < n; ++i)
            numbers << QString::fromStdString(
                           admin("POST", "/admin/message?topic=T" + std::to_string(numbers.size()), "text"))
                           .trimmed();
    };
    // Checks that every queued number is held by exactly one mail row, and that the ready mail
    // rows number exactly the queued messages.
    auto heldOnce = [&] {
        for (const QString& n : numbers)
            EXPECT_EQ(w.table.idsWithServerNumber(ContainerType::Mail, n).size(), 1) << n.toStdString();
        EXPECT_EQ(w.table.CountInView({RecordState::Ready}, ContainerType::Mail, true), numbers.size());
    };
    queue(3);
    // A malformed answer ends the walk; the message it carried is not lost.
    gateway.spoilNext("GetCorrespondence", Gateway::Spoil::Malformed);
    SessionStats s = run();
    EXPECT_EQ(s.messages, 0);
    EXPECT_EQ(w.sink.count(QStringLiteral("Malformed answer")), 1)
        << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(bureauCount("undelivered"), 3);

    // Answers lost after the bureau acted (straight to the bureau: the gateway would answer 504): the call
    // is repeated and gets the same message.
    w.comm.Configure(service->url(), false, QString(), 0, QString(), QString(),
                     QStringLiteral("MY\\Иванов Иван Иванович"));
    addFault("drop=after,op=GetCorrespondence,count=2");
    w.sink.clear();
    s = run();
    EXPECT_EQ(w.sink.count(QStringLiteral(" - ПОВТОР...")), 2) << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(s.messages, 3);
    heldOnce();
    EXPECT_EQ(bureauCount("undelivered"), 0);

    // A session that ends after storing a message but before acknowledging it.
    queue(2);
    w.sink.clear();
    w.newSession(false);
    w.progress.cancelWhen = [&] { return w.sink.count(QStringLiteral("Сообщение загружено")) >= 1; };
    w.session->RunSession();
    w.progress.cancelWhen = nullptr;
    EXPECT_EQ(w.session->Stats().messages, 1);
    EXPECT_EQ(bureauCount("undelivered"), 2) << "stored, not acknowledged";
    w.sink.clear();
    // The next session finds the message already held and acknowledges it without storing it
    // again. Only the other one counts as new, and afterwards nothing remains undelivered.
    s = run();
    EXPECT_EQ(s.messages, 1) << "the message held already is not stored again";
    heldOnce();
    EXPECT_EQ(bureauCount("undelivered"), 0);
    // A session after everything is acknowledged brings no messages.
    EXPECT_EQ(run().messages, 0);
    heldOnce();
}

// A send is cut off after the bureau made the record, leaving the row's key pending. The record is
// then changed, so the next session sends it as a new request and the bureau holds two records.
TEST_F(SessionTest, ARecordChangedAfterACutOffSendGoesAsANewRequest) {
    start({QStringLiteral("--processing-delay"), QStringLiteral("600000")}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    addFault("drop=after,op=SendRecord");
    w.newSession(false);
    // Cancels once the first repeat is logged, so only the first, cut-off call reached the bureau.
    w.progress.cancelWhen = [&] { return w.sink.count(QStringLiteral(" - ПОВТОР...")) >= 1; };
    w.session->RunSession();
    w.progress.cancelWhen = nullptr;
    ASSERT_EQ(w.session->PendingSends(), QList<qint64>{a});
    admin("DELETE", "/admin/fault");
    // The record is corrected before the next session: its old key named other content.
    ASSERT_TRUE(w.table.LocateById(a));
    ASSERT_TRUE(w.xml.LoadRecordXml(w.table.xmlData(), w.table.schemaRoot(), w.table.schemaVersion(),
                                    w.table.schemaName()));
    w.xml.Document()->SetPathText(u"VisualPart/NPRegInfo/BornPlace", QStringLiteral("г. Тверь"));
    ASSERT_TRUE(w.table.SaveXml(*w.xml.Document()));
    w.sink.clear();
    const SessionStats s = run();
    EXPECT_EQ(s.sent, 1) << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(s.notSent, 0);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Sent));
    EXPECT_EQ(bureauRecords(), 2)
        << "the bureau keeps what the cut-off send gave it; the corrected record is new";
}

TEST_F(SessionTest, ASendCancelledMidCallKeepsItsKeyForTheNextSession) {
    start({QStringLiteral("--processing-delay"), QStringLiteral("600000")}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    // The bureau takes its time over the send; the operator stops the call meanwhile. The bureau still
    // makes the record after the client has gone.
    addFault("delay=1500,op=SendRecord,count=1");
    std::atomic<bool> stop{false};
    // Every 10 ms the canceller adds to its count while a call runs and resets it when none does.
    // It cancels once the count reaches 400, which is 40 polls in a row. Only the delayed send
    // lasts that long.
    std::thread canceller([&] {
        int runningMs = 0; // only the delayed call runs this long
        while (!stop.load()) {
            runningMs = w.comm.callRunning() ? runningMs + 10 : 0;
            if (runningMs >= 400) {
                w.comm.Cancel();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    w.newSession(false);
    w.session->RunSession();
    // The flag ends the canceller if it never found a call long enough to cancel.
    stop.store(true);
    canceller.join();
    EXPECT_TRUE(w.sink.has(QStringLiteral("Сеанс связи прерван!"), MessageKind::Notice))
        << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(w.stateOf(a), int(RecordState::Out));
    EXPECT_EQ(w.session->PendingSends(), QList<qint64>{a}) << "the stopped call may have reached the bureau";
    // Waits up to 100 × 50 ms for the bureau to finish the stopped call and make its record.
    for (int i = 0; i < 100 && bureauRecords() < 1; ++i)
        QThread::msleep(50);
    ASSERT_EQ(bureauRecords(), 1);
    // The next session sends again under the kept key and gets the record the stopped call made,
    // so the bureau still holds one.
    EXPECT_EQ(run().sent, 1);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Sent));
    EXPECT_EQ(bureauRecords(), 1) << "the next session's send got the record the stopped call made";
}

TEST_F(SessionTest, AQueryWhoseAnswerWasLostIsNotAskedTwice) {
    start({}, true);
    open();
    auto& w = *world;
    QByteArray query = test::readFile(QStringLiteral(QV_STORE_TEST_DATA "/npch_query.xml"));
    query.replace("NPCHRecordQuery", "NPCHInfoRecordQuery");
    const qint64 q = w.addRow(query, RecordTemplate::NaturalCHInfoQuery, ContainerType::Mail);
    // The report call is dropped once after the bureau acted. The repeat gets the same report, so
    // the bureau counts a single query.
    addFault("drop=after,op=GetReport,count=1");
    const SessionStats s = run();
    EXPECT_EQ(w.sink.count(QStringLiteral(" - ПОВТОР...")), 1) << w.sink.texts().join(u'\n').toStdString();
    EXPECT_EQ(s.reports, 1);
    EXPECT_EQ(w.stateOf(q), int(RecordState::Ready));
    EXPECT_EQ(bureauCount("queries"), 1);
    EXPECT_TRUE(w.session->PendingSends().isEmpty());
}

// ---- Tickets.

TEST_F(SessionTest, AReadyRecordWithoutItsDateOfLastChangeIsSavedAgain) {
    start({}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    // Up to three automatic sessions, stopping once the record is ready.
    for (int round = 0; round < 3 && w.stateOf(a) != int(RecordState::Ready); ++round)
        run(true);
    ASSERT_EQ(w.stateOf(a), int(RecordState::Ready));
    ASSERT_TRUE(w.table.LocateById(a));
    const QString date = w.table.lastChange();
    const QString fullName = w.table.subjectFullName();
    ASSERT_FALSE(date.isEmpty());
    ASSERT_FALSE(fullName.isEmpty());
    // A row written before these fields were derived.
    {
        // Blanking the two columns directly in the table reproduces a row saved without the
        // derived date and name. Locating the row again rereads it, and the test expects
        // lastChange to read empty afterwards.
        QSqlQuery sql(w.table.database());
        ASSERT_TRUE(sql.exec(
            QStringLiteral("UPDATE qrtdb SET PAYCONTRACT_DATE = '', SUBJECT_FULLNAME = '' WHERE ID = %1")
                .arg(a)));
    }
    ASSERT_TRUE(w.table.LocateById(a));
    ASSERT_TRUE(w.table.lastChange().isEmpty());
    w.newSession(false);
    w.sink.clear();
    // Loading the tickets alone fills the date and full name back to their earlier values. The row
    // stays ready and nothing is logged.
    w.session->LoadTickets();
    ASSERT_TRUE(w.table.LocateById(a));
    EXPECT_EQ(w.table.lastChange(), date);
    EXPECT_EQ(w.table.subjectFullName(), fullName);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Ready));
    EXPECT_TRUE(w.sink.texts().isEmpty()) << "nothing to say: " << w.sink.texts().join(u'\n').toStdString();
}

// Default stats print only the sent-records and messages lines and count as all zero.
TEST(SessionStatsTest, SummaryListsTheCountersInTheirOrder) {
    SessionStats s;
    EXPECT_EQ(s.Summary(), (QStringList{QStringLiteral("           отправлено новых записей:  0"),
                                        QStringLiteral("                  принято сообщений:  0")}));
    EXPECT_TRUE(s.allZero());
    // Aggregate initialisation fills the counters in their declared order with 1 to 11, so each
    // printed number names its field. The printed order differs: the third field (problem records,
    // with "!") comes late, the sixth follows the seventh, and the ninth field is not printed at
    // all.
    s = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(s.Summary(), (QStringList{
                               QStringLiteral("           отправлено новых записей:  1"),
                               QStringLiteral("               неотправлено записей:  2!"),
                               QStringLiteral("        принято для подписи записей:  4"),
                               QStringLiteral("   необработанно на сервере записей:  5"),
                               QStringLiteral("  отправлено подписанных документов:  7"),
                               QStringLiteral("                 готовых документов:  6"),
                               QStringLiteral("                 проблемных записей:  3!"),
                               QStringLiteral("                запросов обработано:  10"),
                               QStringLiteral("                   отчётов получено:  11"),
                               QStringLiteral("                  принято сообщений:  8"),
                           }));
    // The signed records on hand count for the operator's note, not for the summary.
    SessionStats onHand;
    // A counter can make the stats non-zero without adding a summary line; the summary keeps its
    // two default lines.
    onHand.signedOnHand = 1;
    EXPECT_FALSE(onHand.allZero());
    EXPECT_EQ(onHand.Summary().size(), 2);
}

TEST_F(SessionTest, UnprocessedRecordsWaitAndTheServiceUrlIsRemembered) {
    start({QStringLiteral("--processing-delay"), QStringLiteral("600000")}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    // The profile is an ini file in the test folder. After the runs, it must hold the service URL
    // under Common/LastServiceUrl.
    IniFile ini(dir.filePath(QStringLiteral("QRTclient.config")));
    SessionModules m = w.modules();
    m.profile = &ini;
    ConfigValues config;
    // The proxy configuration asks for a password, and the frame answers each question with the
    // given text.
    config.askForProxyPassword = true;
    config.useProxy = true;
    config.proxyUserName = QStringLiteral("proxyuser");
    ProxyPasswordRule rule;
    w.frame.proxyAnswer = QStringLiteral("secret");
    // Two sessions share one configuration and one password rule, and run with a waiter that
    // returns at once. The password is asked for only once across both, and each session finds the
    // record still unprocessed and logs that once.
    for (int round = 0; round < 2; ++round) {
        Session session(m, w.sink, w.progress, w.frame);
        SessionOptions o;
        o.config = &config;
        o.proxyRule = &rule;
        session.setOptions(o);
        session.setWaiter([](int) {});
        session.RunSession();
        EXPECT_EQ(session.Stats().unprocessed, 1);
    }
    EXPECT_EQ(w.frame.passwordQuestions, 1) << "asked once per loading of the configuration";
    EXPECT_EQ(w.stateOf(a), int(RecordState::Sent));
    EXPECT_EQ(w.sink.count(QStringLiteral("[ПЕТРОВ И. П.] Запись на сервере ещё не обработана.")), 2);
    EXPECT_EQ(IniFile(dir.filePath(QStringLiteral("QRTclient.config")))
                  .readString(QStringLiteral("Common"), QStringLiteral("LastServiceUrl")),
              service->url());
}

TEST_F(SessionTest, ADoublySignedCopyTheBureauRefusesAsPresentKeepsTheLendersDocument) {
    start({}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    run(false);
    ASSERT_EQ(w.stateOf(a), int(RecordState::In));
    // The first signed copy the session sends is refused once. The record stays signed, and the
    // lender's signed document is kept in the row.
    addFault("result=8,count=1,op=SendSignedDocument");
    w.sink.clear();
    run(true);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Signed));
    EXPECT_EQ(
        w.sink.count(QStringLiteral(" - Не удалось отправить Текстовый документ с двумя подписями, в/н: ")),
        1);
    ASSERT_TRUE(w.table.LocateById(a));
    ASSERT_TRUE(w.analysis.LoadDocument(w.table.textDocument()));
    ASSERT_TRUE(w.analysis.Analyse(nullptr));
    EXPECT_EQ(w.analysis.ClientStatus(), TTextDocModule::Valid) << "the lender's signed copy is kept";
    // The bureau holds no signed copy after all, so the record is sent again next time.
    EXPECT_FALSE(w.table.documentSent());
    // The bureau holds no signed copy, so the row is not marked sent. The next automatic session
    // sends the copy and the record becomes ready.
    EXPECT_EQ(run(true).signedSent, 1);
    EXPECT_EQ(w.stateOf(a), int(RecordState::Ready));
}

TEST_F(SessionTest, ASendCutOffBeforeItsAnswerIsSentAgainWithANotice) {
    start({}, true);
    open();
    auto& w = *world;
    const qint64 a = w.addPreparedRecord(QStringLiteral("Петров"));
    {
        // Writes a send journal entry for the record, with an empty number and marker, as a send
        // cut off before its answer would leave behind. The table is created first in case it does
        // not exist yet.
        QSqlQuery q(w.table.database());
        ASSERT_TRUE(
            q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS QV_SEND_JOURNAL (ID INTEGER PRIMARY KEY, "
                                  "SERVER_NUMBER TEXT NOT NULL DEFAULT '', MARKER TEXT NOT NULL DEFAULT '', "
                                  "STARTED TEXT NOT NULL DEFAULT '')")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO QV_SEND_JOURNAL (ID) VALUES (%1)").arg(a)));
    }
    w.newSession(false);
    // A new session reads the journal, so the row is pending before anything runs.
    ASSERT_EQ(w.session->PendingSends(), QList<qint64>{a});
    w.session->RunSession();
    // The session sends the row again with a notice. It then clears the entry, and the bureau ends
    // with a single record.
    EXPECT_EQ(w.sink.count(QStringLiteral(
                  "[ПЕТРОВ И. П.] Прошлая отправка записи могла прерваться до ответа БКИ, запись "
                  "отправляется снова")),
              1);
    EXPECT_EQ(w.stateOf(a), int(RecordState::In));
    EXPECT_TRUE(w.session->PendingSends().isEmpty());
    EXPECT_EQ(bureauRecords(), 1);
}

} // namespace
} // namespace qv
