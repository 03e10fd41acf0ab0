// The facade against a scripted communicator object: configuration, call results, server result
// codes, document states, conversions, and the worker thread that keeps the event loop running.
#include "comm/commmodule.h"
#include "common/errors.h"
#include "fakecommunicator.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <functional>
#include <typeinfo>

namespace qv {
namespace {

using test::FakeCommunicator;

class CommModuleTest : public ::testing::Test {
protected:
    // The factory builds a FakeCommunicator over the shared script. Tests steer its answers
    // through script fields and read back from it what the facade handed over. The facade is
    // configured with a proxy and a certificate path, and quiet errors are off so that failures
    // throw.
    CommModuleTest() : comm([this] { return new FakeCommunicator(script); }) {
        comm.setQuietErrors(false);
        comm.Configure(QStringLiteral("https://bki.example:8443/InputService/QRTInput.asmx"), true,
                       QStringLiteral("proxy.local"), 3128, QString(), QString(),
                       QStringLiteral("MY\\Иванов"));
    }

    // The message of the EQrtError `f` throws, or "<none>".
    template <typename E = EQrtError> QString failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const E& e) {
            return e.message();
        }
        return QStringLiteral("<none>");
    }

    // Declared before comm, so it is constructed first and destroyed last, after comm has released
    // its component.
    FakeCommunicator::Script script;
    TCommModule comm;
};

TEST_F(CommModuleTest, ConnectHandsTheSettingsToTheComponent) {
    ASSERT_TRUE(comm.Connect());
    EXPECT_EQ(script.url, QStringLiteral("https://bki.example:8443/InputService/QRTInput.asmx"));
    EXPECT_EQ(script.certPath, QStringLiteral("MY\\Иванов"));
    EXPECT_EQ(script.proxyUse, 1);
    // The proxy is handed over with the http scheme and proxy use 1.
    EXPECT_EQ(script.proxyScheme, QByteArray("http"));
    EXPECT_EQ(script.proxyHost, QByteArray("proxy.local"));
    EXPECT_EQ(script.proxyPort, 3128);
    // An empty user and password are no texts at all, not empty ones.
    EXPECT_TRUE(script.proxyUserNull);
    EXPECT_TRUE(script.proxyPasswordNull);

    CommSettings settings;
    settings.serviceUrl = QStringLiteral("https://other/InputService/QRTInput.asmx");
    settings.useProxy = false;
    settings.proxyHost = QStringLiteral("p");
    settings.proxyUserName = QStringLiteral("Пётр");
    settings.proxyPassword = QStringLiteral("секрет");
    settings.clientCertPath = QStringLiteral("MY\\Другой");
    comm.Configure(settings);
    ASSERT_TRUE(comm.Connect());
    // After a new Configure, Connect applies the settings to the component it already created
    // instead of creating another.
    EXPECT_EQ(script.created, 1) << "Connect re-applies the settings to the component it has";
    EXPECT_EQ(script.url, QStringLiteral("https://other/InputService/QRTInput.asmx"));
    EXPECT_EQ(script.proxyUse, 0);
    EXPECT_FALSE(script.proxyUserNull);
    EXPECT_EQ(script.proxyUser, QStringLiteral("Пётр").toUtf8());
    EXPECT_EQ(script.proxyPassword, QStringLiteral("секрет").toUtf8());
    EXPECT_EQ(script.certPath, QStringLiteral("MY\\Другой"));
}

// The creation error text "No Error" is accepted in any letter case. Any other text, including
// empty text, refuses the component: it is released, and the text goes into the error message.
TEST_F(CommModuleTest, CreationErrorTextDecidesWhetherTheComponentIsUsable) {
    const struct {
        const char16_t* error;
        bool accepted;
    } cases[] = {{u"No Error", true},
                 {u"NO ERROR", true},
                 {u"no error", true},
                 {u"engine gost not found", false},
                 {u"", false}};
    for (const auto& c : cases) {
        FakeCommunicator::Script s;
        s.creationError = QString::fromUtf16(c.error);
        TCommModule m([&] { return new FakeCommunicator(s); });
        m.setQuietErrors(false);
        const QString error = failure([&] { m.Connect(); });
        if (c.accepted) {
            EXPECT_EQ(error, QStringLiteral("<none>")) << error.toStdString();
            EXPECT_TRUE(m.isConnected());
        } else {
            EXPECT_EQ(error,
                      QStringLiteral("Ошибка при инициализации модуля QRT Communicator, LastCommError: ") +
                          QString::fromUtf16(c.error));
            EXPECT_FALSE(m.isConnected());
            EXPECT_EQ(s.released, 1);
        }
    }
}

TEST_F(CommModuleTest, FailedConnectStepsReleaseTheComponent) {
    const struct {
        const char* op;
        const char16_t* message;
    } cases[] = {
        {"SetProxy", u"Не удалось загрузить настройки прокси сервера в модуль QRT Communicator"},
        {"LoadClientCertificate", u"Не удалось загрузить клиентский сертификат в модуль QRT Communicator"},
    };
    for (const auto& c : cases) {
        // Result 4 on a connect step fails Connect and releases the component, so each later
        // Connect creates a new one. Two failures and one success make 3 creations.
        script.results = {{QLatin1String(c.op), 4}};
        script.lastError = QStringLiteral("No Error");
        const int released = script.released;
        const QString error = failure([&] { comm.Connect(); });
        // The component's own error text comes from the object just before it is released.
        EXPECT_EQ(error, QString::fromUtf16(c.message) +
                             QStringLiteral(" (QRTCommResultEnum: 4, LastCommError: No Error)"));
        EXPECT_FALSE(comm.isConnected());
        EXPECT_EQ(script.released, released + 1);
    }
    script.results.clear();
    EXPECT_TRUE(comm.Connect());
    EXPECT_EQ(script.created, 3);
}

TEST_F(CommModuleTest, EveryOperationNeedsTheComponent) {
    QString s, m;
    QByteArray b("x");
    // Before Connect, every operation, the server result check included, throws "not loaded"; in
    // quiet mode they return false.
    const std::function<void()> ops[] = {
        [&] { comm.SendRecord(b, s, m); },  [&] { comm.GetDocumentState(s, m); },
        [&] { comm.GetDocument(s, b, m); }, [&] { comm.GetServiceVersion(s, m, m); },
        [&] { comm.GetSchemaList(b); },     [&] { comm.CheckServerResult(); },
    };
    for (const auto& op : ops) {
        b = QByteArray("x");
        EXPECT_EQ(failure(op), QStringLiteral("Модуль связи Коммуникатор не загружен"));
    }
    comm.setQuietErrors(true);
    EXPECT_FALSE(comm.GetSchemaList(b));
    EXPECT_FALSE(comm.CheckServerResult());
}

TEST_F(CommModuleTest, NoConnectionSetsTheRetryFlagUntilTheNextGoodCall) {
    ASSERT_TRUE(comm.Connect());
    // Call result 3 is EConnectionProblem; its message starts with the no-connection prefix.
    script.results = {{QStringLiteral("GetDocumentState"), 3}};
    QString marker = QStringLiteral("QV-DB1:1");
    const QString error =
        failure<EConnectionProblem>([&] { comm.GetDocumentState(QStringLiteral("N1"), marker); });
    EXPECT_EQ(error, QStringLiteral("НЕТ СВЯЗИ С БКИ. Неуспешный запрос состояния документа"));
    EXPECT_TRUE(comm.NeedRetry());
    EXPECT_EQ(comm.LastCallResult(), 3);
    EXPECT_EQ(marker, QStringLiteral("QV-DB1:1")) << "a failed call leaves the in/out texts unchanged";

    script.results.clear();
    // The next good call clears the retry flag and the call result; the fake then advances the
    // marker to QV-DB1:2.
    EXPECT_TRUE(comm.GetDocumentState(QStringLiteral("N1"), marker));
    EXPECT_FALSE(comm.NeedRetry());
    EXPECT_EQ(comm.LastCallResult(), 0);
    EXPECT_EQ(marker, QStringLiteral("QV-DB1:2"));
}

TEST_F(CommModuleTest, OtherCallResultsCarryNumberAndComponentError) {
    ASSERT_TRUE(comm.Connect());
    // Other call results, the unknown 42 included, put the number and the component's error text
    // in the message and never set the retry flag.
    for (int result : {1, 2, 4, 5, 6, 42}) {
        script.results = {{QStringLiteral("GetSchemaList"), result}};
        script.lastError = QStringLiteral("handshake failure");
        QByteArray list;
        const QString error = failure([&] { comm.GetSchemaList(list); });
        EXPECT_EQ(error, QStringLiteral("Неуспешный запрос списка схем записей в БКИ (QRTCommResultEnum: %1, "
                                        "LastCommError: handshake failure)")
                             .arg(result));
        EXPECT_FALSE(comm.NeedRetry());
        EXPECT_EQ(comm.LastCallResult(), result);
    }
    comm.setQuietErrors(true);
    QByteArray list;
    EXPECT_FALSE(comm.GetSchemaList(list));
}

TEST_F(CommModuleTest, ServerResultCodesBecomeTheirExceptions) {
    ASSERT_TRUE(comm.Connect());
    struct Case {
        int code;
        const std::type_info& type;
        const char16_t* message;
    };
    const Case cases[] = {
        {1, typeid(EAccessDenied), u"Сервер БКИ отказал в доступе"},
        {3, typeid(EQrtError), u"На сервере ещё не сформирован текстовый документ для этой записи"},
        {4, typeid(ENoTicket), u"На сервере ещё не сформирована квитанция для этой записи"},
        {90, typeid(EQrtError),
         u"При выполнении операции на сервере произошла ошибка, повторите сеанс связи позже"},
        {5, typeid(EReplicationTimeout),
         u"Нет возможности определить состояние записи на сервере по причине незавершённости репликации "
         u"между базами "
         u"БКИ, повторите сеанс связи позже"},
        {6, typeid(EServerBusy), u"Сервер в данный момент перегружен запросами, повторите сеанс связи позже"},
        {7, typeid(EServerBusy),
         u"В данный момент в БКИ проводят техническое обслуживание сервера, повторите сеанс связи позже"},
        {2, typeid(ERollbackRecord), u"На сервере не найдена запись с таким входящим номером"},
        {8, typeid(ETextDocExists), u"На сервере уже есть текстовый документ с двумя подписями"},
    };
    for (const Case& c : cases) {
        script.serverResult = c.code;
        try {
            comm.CheckServerResult();
            ADD_FAILURE() << "code " << c.code << " raised nothing";
        } catch (const EQrtError& e) {
            EXPECT_EQ(typeid(e), c.type) << "code " << c.code;
            EXPECT_EQ(e.message(), QString::fromUtf16(c.message)) << "code " << c.code;
        }
    }
    // 0 and codes with no meaning (9, 91, -1) pass as success.
    for (int code : {0, 9, 91, -1}) {
        script.serverResult = code;
        EXPECT_TRUE(comm.CheckServerResult()) << code;
    }
}

TEST_F(CommModuleTest, DocumentStatesMapToRecordStates) {
    ASSERT_TRUE(comm.Connect());
    const struct {
        int state;
        RecordState mapped;
    } cases[] = {{0, RecordState::Sent},
                 {1, RecordState::Fault},
                 {2, RecordState::In},
                 {3, RecordState::Fault},
                 {4, RecordState::Ready}};
    for (const auto& c : cases) {
        script.state = c.state;
        // A response code of 10 plus the state shows that each call reads a fresh answer.
        script.responseCode = 10 + c.state;
        script.responseText = QStringLiteral("ответ %1").arg(c.state);
        script.signedCopy = c.state == 4 ? 1 : 0;
        QString marker;
        ASSERT_TRUE(comm.GetDocumentState(QStringLiteral("2026-7"), marker));
        EXPECT_EQ(comm.DocState(), c.mapped);
        EXPECT_EQ(comm.ServerResponseCode(), 10 + c.state);
        EXPECT_EQ(comm.ServerResponseText(), QStringLiteral("ответ %1").arg(c.state));
        EXPECT_EQ(comm.SignedCopyReceived(), c.state == 4);
        EXPECT_EQ(script.serverNumberIn, QStringLiteral("2026-7"));
    }
    // Unknown states 5 and -1 fail with the state in the message and leave the marker untouched.
    for (int state : {5, -1}) {
        script.state = state;
        QString marker = QStringLiteral("old");
        EXPECT_EQ(
            failure([&] { comm.GetDocumentState(QStringLiteral("2026-7"), marker); }),
            QStringLiteral("Неуспешный запрос состояния документа (QRTDocumentStateEnum: %1)").arg(state));
        EXPECT_EQ(marker, QStringLiteral("old"));
    }
}

TEST_F(CommModuleTest, ServiceVersionStaysZeroWhenTheCallFails) {
    ASSERT_TRUE(comm.Connect());
    script.results = {{QStringLiteral("GetServiceVersion"), 1}};
    comm.setQuietErrors(true);
    QString service = QStringLiteral("9.9.9.9"), program = QStringLiteral("0.1.0.1"),
            component = QStringLiteral("1.0.10.1");
    EXPECT_FALSE(comm.GetServiceVersion(service, program, component));
    EXPECT_EQ(service, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(program, QStringLiteral("0.1.0.1"));

    script.results.clear();
    script.programVersionOut = QStringLiteral("0.2.0.0");
    EXPECT_TRUE(comm.GetServiceVersion(service, program, component));
    EXPECT_EQ(service, QStringLiteral("2.5.0.0"));
    EXPECT_EQ(program, QStringLiteral("0.2.0.0"));
}

TEST_F(CommModuleTest, ConsumedInputsAndMissingData) {
    ASSERT_TRUE(comm.Connect());
    QString number, marker;
    QByteArray none;
    // An empty record fails before anything reaches the component, so the call count stays 0.
    EXPECT_EQ(failure([&] { comm.SendRecord(none, number, marker); }),
              QStringLiteral("У этой записи нет значений полей формы ввода (нет XML)"));
    EXPECT_EQ(script.calls, 0);
    // `none` is a null byte array and is refused; `empty` at the end is empty but not null, and is
    // sent.
    EXPECT_EQ(failure([&] { comm.SendAttachment(QStringLiteral("A1"), none); }),
              QStringLiteral("Не найдено приложение к записи при отправке"));

    // The byte 0xC0 is Windows-1251 text and must reach the component untouched.
    QByteArray xml("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<R>\xC0</R>");
    const QByteArray sent = xml;
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    EXPECT_TRUE(xml.isEmpty());
    EXPECT_EQ(script.bytesIn, sent) << "the record's bytes reach the component unchanged";
    EXPECT_EQ(number, QStringLiteral("2026-000001"));

    QByteArray query("Q"), queryDoc("D"), report, reportDoc;
    // GetReport consumes both the query and the query document; the fake returns its document as
    // both the report and the report document.
    ASSERT_TRUE(comm.GetReport(number, query, marker, reportDoc, report, queryDoc));
    EXPECT_TRUE(query.isEmpty());
    EXPECT_TRUE(queryDoc.isEmpty());
    EXPECT_EQ(report, script.document);
    EXPECT_EQ(reportDoc, script.document);

    QByteArray empty(""); // an empty attachment is still one
    EXPECT_TRUE(comm.SendAttachment(QStringLiteral("A1"), empty));
}

TEST_F(CommModuleTest, ARequestIdGoesWithTheNextSendOrReportOnly) {
    ASSERT_TRUE(comm.Connect());
    QString number, marker;
    QByteArray xml("<R/>");
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    EXPECT_TRUE(script.requestIds.isEmpty()) << "a call without a key never asks the component for one";

    comm.SetRequestId(QStringLiteral("key-1"));
    xml = "<R/>";
    // The key goes with the first send after it is set and is then forgotten, so the second send
    // asks for none.
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    xml = "<R/>";
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    EXPECT_EQ(script.requestIds, QStringList{QStringLiteral("key-1")}) << "used once, then forgotten";

    comm.SetRequestId(QStringLiteral("key-2"));
    QString fresh;
    QByteArray query("Q"), queryDoc("D"), report, reportDoc;
    ASSERT_TRUE(comm.GetReport(fresh, query, marker, reportDoc, report, queryDoc));
    EXPECT_EQ(script.requestIds.last(), QStringLiteral("key-2"));

    // A key the component refuses fails the call before it is made.
    script.results[QStringLiteral("SetRequestId")] = comm::QRT_COMM_INTERNAL;
    const int callsBefore = script.calls;
    comm.SetRequestId(QStringLiteral("key-3"));
    xml = "<R/>";
    EXPECT_NE(failure([&] { comm.SendRecord(xml, number, marker); }), QStringLiteral("<none>"));
    EXPECT_EQ(script.calls, callsBefore);
    // A key set for a call that fails before reaching the component is gone too.
    comm.SetRequestId(QStringLiteral("key-4"));
    QByteArray none;
    EXPECT_NE(failure([&] { comm.SendRecord(none, number, marker); }), QStringLiteral("<none>"));
    script.results.remove(QStringLiteral("SetRequestId"));
    xml = "<R/>";
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    // Neither key-4 nor any later key reaches the component, so the last recorded key is still
    // key-3.
    EXPECT_EQ(script.requestIds.last(), QStringLiteral("key-3"));
}

TEST_F(CommModuleTest, TheCorrespondenceCursorGoesWithItsCallOnly) {
    ASSERT_TRUE(comm.Connect());
    QString number, marker;
    QByteArray xml, doc;
    ASSERT_TRUE(comm.GetCorrespondence(number, xml, marker, doc));
    EXPECT_TRUE(script.cursors.isEmpty()) << "a walk without a cursor never asks the component for one";
    // The cursor is the acknowledged numbers joined by spaces, then "|", then the cursor number;
    // an empty list leaves only "|" and the number.
    ASSERT_TRUE(comm.GetCorrespondence(number, xml, marker, doc,
                                       {QStringLiteral("M2026-000001"), QStringLiteral("M2026-000002")},
                                       QStringLiteral("M2026-000002")));
    ASSERT_TRUE(comm.GetCorrespondence(number, xml, marker, doc, {}, QStringLiteral("M2026-000003")));
    EXPECT_EQ(script.cursors, (QStringList{QStringLiteral("M2026-000001 M2026-000002|M2026-000002"),
                                           QStringLiteral("|M2026-000003")}));
    // A cursor the component refuses fails the call before it is made.
    script.results[QStringLiteral("SetCorrespondenceCursor")] = comm::QRT_COMM_INTERNAL;
    const int callsBefore = script.calls;
    EXPECT_NE(failure([&] { comm.GetCorrespondence(number, xml, marker, doc, {}, QStringLiteral("M1")); }),
              QStringLiteral("<none>"));
    EXPECT_EQ(script.calls, callsBefore);
}

TEST_F(CommModuleTest, ReturnedTextsMustFitTheProgramsCodePage) {
    ASSERT_TRUE(comm.Connect());
    // The character U+4E00 has no Windows-1251 form. The call fails, the marker keeps its old
    // value, and the document stays null.
    script.marker = QStringLiteral("QV-DB1:\u4E00");
    QString marker = QStringLiteral("QV-DB1:1");
    QByteArray doc;
    EXPECT_NE(failure([&] { comm.GetDocument(QStringLiteral("N"), doc, marker); }), QStringLiteral("<none>"));
    EXPECT_EQ(marker, QStringLiteral("QV-DB1:1"));
    EXPECT_TRUE(doc.isNull());
}

TEST_F(CommModuleTest, RightsComeInTheOrderOfTheAnswer) {
    ASSERT_TRUE(comm.Connect());
    script.responseText = QStringLiteral("Сертификат: Иванов");
    QString text;
    ClientCertRights r;
    ASSERT_TRUE(comm.TestClientCertificate(text, r));
    EXPECT_EQ(text, QStringLiteral("Сертификат: Иванов"));
    // The fake sets every second flag, starting with the second.
    const bool got[] = {r.registered,    r.append,      r.change,           r.sign,         r.certManagement,
                        r.reportQueries, r.bureauAdmin, r.bureauSupervisor, r.fullCHQueries};
    // Flag i is expected set exactly when i is odd, in the order the answer lists them.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(got[i], i % 2 == 1) << i;
}

// The blocking call runs off the calling thread: timers keep firing meanwhile, a second call from an
// event handled meanwhile is refused, and a cancel stops the call.
TEST_F(CommModuleTest, CallsKeepTheEventLoopRunning) {
    comm.SetTimeouts(1500, 9000);
    ASSERT_TRUE(comm.Connect());
    // The timeouts reach the component at Connect.
    EXPECT_EQ(script.connectTimeout, 1500);
    EXPECT_EQ(script.requestTimeout, 9000);
    // The 300 ms delay gives the 20 ms timer time for at least 5 ticks. On tick 2, a nested call
    // is refused as busy, so only one call reaches the fake.
    script.delayMs = 300;
    int ticks = 0;
    QString nested = QStringLiteral("<not run>");
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        if (ticks == 2) {
            QByteArray list;
            nested = failure([&] { comm.GetSchemaList(list); });
        }
    });
    timer.start();
    QString number, marker;
    QByteArray xml("<R/>");
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    timer.stop();
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(nested, QStringLiteral("Модуль связи Коммуникатор занят другим запросом"));
    EXPECT_EQ(script.calls, 1);
    EXPECT_FALSE(comm.callRunning());

    script.delayMs = 5000;
    QTimer::singleShot(50, [&] { comm.Cancel(); });
    QByteArray list;
    EXPECT_EQ(failure<EUserCancel>([&] { comm.GetSchemaList(list); }),
              QStringLiteral("Обмен с БКИ прерван пользователем"));
    // A cancelled call raises EUserCancel and does not set the retry flag.
    EXPECT_FALSE(comm.NeedRetry());
}

TEST_F(CommModuleTest, DisconnectDuringACallReleasesAfterIt) {
    ASSERT_TRUE(comm.Connect());
    script.delayMs = 3000;
    // Disconnect during a call cancels the call; the component is released only after the call
    // returns.
    QTimer::singleShot(30, [&] { comm.Disconnect(); });
    QByteArray list;
    EXPECT_EQ(failure<EUserCancel>([&] { comm.GetSchemaList(list); }),
              QStringLiteral("Обмен с БКИ прерван пользователем"));
    EXPECT_FALSE(comm.isConnected());
    EXPECT_EQ(script.released, 1);
}

} // namespace
} // namespace qv
