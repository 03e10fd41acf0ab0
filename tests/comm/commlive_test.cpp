// The facade with the real component against bureau-service on loopback, over GOST TLS with the
// test PKI in the certificate stores.
#include "comm/commmodule.h"
#include "common/cp1251.h"
#include "common/errors.h"
#include "commtestenv.h"
#include "sign/certstore.h"
#include "sign/cryptoapisigner.h"
#include "sign/signedtext.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <functional>
#include <typeinfo>

namespace qv {
namespace {

using test::BureauProcess;

// Reads the sample record from the source tree; if it cannot be opened the test fails and empty
// bytes are returned.
QByteArray sampleRecord() {
    QFile f(QStringLiteral(QV_SOURCE_ROOT) + QStringLiteral("/tests/store/data/np_record.xml"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

template <typename E = EQrtError> QString failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return QStringLiteral("<none>");
}

class LiveCommTest : public ::testing::Test {
protected:
    // The test PKI goes into the certificate stores before each test, so the component can find
    // the client certificate and its key.
    void SetUp() override { test::installStores(test::pki()); }

    // Starts the service with the test PKI (plain selects a service without TLS), then configures
    // the facade with no proxy and the client certificate, and connects. Quiet errors are off so
    // failed calls throw. Timeouts are 3 s to connect and 10 s per request.
    void start(QStringList extra = {}, bool plain = false) {
        service = BureauProcess::withTestPki(std::move(extra), plain);
        ASSERT_GT(service->port(), 0);
        comm.setQuietErrors(false);
        comm.SetTimeouts(3000, 10000);
        comm.Configure(service->url(), false, QString(), 0, QString(), QString(), test::clientCertPath());
        ASSERT_TRUE(comm.Connect());
    }

    std::unique_ptr<BureauProcess> service;
    TCommModule comm;
};

// No service is started here: loading the component and connecting need no server.
TEST_F(LiveCommTest, ComponentDescribesItself) {
    ASSERT_TRUE(comm.LoadComponent());
    EXPECT_EQ(comm.Component().name, QStringLiteral("QRT Communicator"));
    EXPECT_EQ(comm.Component().version, QStringLiteral("1.0.10.1"));
    EXPECT_TRUE(comm.Component().file.endsWith(QStringLiteral("/libqrtcomm.so")));
    ASSERT_TRUE(comm.Connect());
    EXPECT_EQ(comm.LastCommError(), QStringLiteral("No Error"));
}

TEST_F(LiveCommTest, RecordTravelsToTheBureauAndItsDocumentComesBack) {
    start();
    // Version starts as "x" so the test sees the call overwrite it; program and component are
    // passed in with the program's own numbers.
    QString version = QStringLiteral("x"), program = QStringLiteral("0.1.0.1"),
            component = QStringLiteral("1.0.10.1");
    ASSERT_TRUE(comm.GetServiceVersion(version, program, component));
    EXPECT_NE(version, QStringLiteral("0.0.0.0"));
    EXPECT_FALSE(version.isEmpty());
    EXPECT_FALSE(program.isEmpty());

    QString certText;
    ClientCertRights rights;
    ASSERT_TRUE(comm.TestClientCertificate(certText, rights));
    EXPECT_TRUE(rights.registered);
    EXPECT_TRUE(rights.fullCHQueries);
    EXPECT_FALSE(certText.isEmpty());

    const QByteArray original = sampleRecord();
    QByteArray xml = original;
    QString number, marker;
    // SendRecord consumes the XML buffer and fills in the bureau number and a marker of the form
    // "QV-DB1:<n>".
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    EXPECT_TRUE(comm.CheckServerResult());
    EXPECT_FALSE(number.isEmpty());
    EXPECT_TRUE(marker.startsWith(QStringLiteral("QV-DB1:"))) << marker.toStdString();
    EXPECT_TRUE(xml.isEmpty());

    // Each send is a new bureau record.
    QByteArray again = original;
    // The second send starts from the marker of the first.
    QString number2, marker2 = marker;
    ASSERT_TRUE(comm.SendRecord(again, number2, marker2));
    EXPECT_NE(number2, number);

    // A freshly sent record is In, with no signed copy received yet.
    ASSERT_TRUE(comm.GetDocumentState(number, marker));
    ASSERT_TRUE(comm.CheckServerResult());
    ASSERT_EQ(comm.DocState(), RecordState::In) << comm.ServerResponseText().toStdString();
    EXPECT_FALSE(comm.SignedCopyReceived());

    QByteArray document;
    ASSERT_TRUE(comm.GetDocument(number, document, marker));
    ASSERT_TRUE(comm.CheckServerResult());
    // The bureau's signed document arrives byte for byte as Windows-1251 text.
    EXPECT_TRUE(document.contains(cp1251::encode(number)));
    EXPECT_TRUE(document.contains(cp1251::encode(QStringLiteral("Иванов"))));

    // Before the doubly signed document there is no ticket.
    QByteArray ticket;
    // The call itself succeeds; the missing ticket shows only as the server result, which maps to
    // ENoTicket.
    ASSERT_TRUE(comm.GetTicket(number, ticket, marker));
    EXPECT_THROW(comm.CheckServerResult(), ENoTicket);

    // The lender wraps the bureau's document in its own signature block.
    QFile certFile(test::pki().file(QStringLiteral("client.cer")));
    ASSERT_TRUE(certFile.open(QIODevice::ReadOnly));
    // The issuer name and serial of the client certificate let the signer find that certificate in
    // the MY store.
    const sign::X509Ptr cert = sign::certificateFromDer(certFile.readAll());
    const QString issuer = sign::renderName(X509_get_issuer_name(cert.get()), sign::NameForm::X500);
    const QByteArray serial = sign::serialBytes(cert.get());
    TCryptoApiSigner signer;
    signer.setQuietErrors(false);
    ASSERT_TRUE(
        signer.Configure(false, QStringLiteral("TRUST"), issuer, serial, QStringLiteral("MY"), false));
    QByteArray signedDoc = document;
    // Sign adds a signature block to signedDoc; its lines carry the current time, the subject, the
    // issuer and the serial.
    ASSERT_TRUE(signer.Sign(
        signedDoc,
        sign::composeSignatureLines(QDateTime::currentDateTime(),
                                    sign::renderName(X509_get_subject_name(cert.get()), sign::NameForm::X500),
                                    issuer, serial)));
    const QByteArray sentDoc = signedDoc;
    // SendSignedDocument consumes its buffer, as SendRecord does.
    ASSERT_TRUE(comm.SendSignedDocument(number, signedDoc, marker));
    EXPECT_TRUE(signedDoc.isEmpty());
    ASSERT_TRUE(comm.CheckServerResult());
    ASSERT_TRUE(comm.GetDocumentState(number, marker));
    // Once the doubly signed document is in, the record is Ready and the signed copy is marked
    // received.
    EXPECT_EQ(comm.DocState(), RecordState::Ready) << comm.ServerResponseText().toStdString();
    EXPECT_TRUE(comm.SignedCopyReceived());
    ASSERT_TRUE(comm.GetTicket(number, ticket, marker));
    ASSERT_TRUE(comm.CheckServerResult());
    EXPECT_TRUE(ticket.contains(cp1251::encode(QStringLiteral("Квитанция о приёме записи на хранение"))));
    QByteArray again2 = sentDoc;
    // Sending the same signed document again gives server result 8, which is ETextDocExists.
    ASSERT_TRUE(comm.SendSignedDocument(number, again2, marker));
    EXPECT_THROW(comm.CheckServerResult(), ETextDocExists);

    // A document that carries no valid lender signature is taken, then refused.
    ASSERT_TRUE(comm.GetDocumentState(number2, marker));
    ASSERT_EQ(comm.DocState(), RecordState::In);
    QByteArray unsignedDoc;
    ASSERT_TRUE(comm.GetDocument(number2, unsignedDoc, marker));
    ASSERT_TRUE(comm.SendSignedDocument(number2, unsignedDoc, marker));
    ASSERT_TRUE(comm.CheckServerResult());
    ASSERT_TRUE(comm.GetDocumentState(number2, marker));
    EXPECT_EQ(comm.DocState(), RecordState::Fault);
    EXPECT_NE(comm.ServerResponseCode(), 0);
    EXPECT_FALSE(comm.ServerResponseText().isEmpty());
}

TEST_F(LiveCommTest, QueriesSchemasCorrespondenceAndAttachments) {
    start({QStringLiteral("--demo-data")});
    QByteArray list;
    ASSERT_TRUE(comm.GetSchemaList(list));
    ASSERT_TRUE(comm.CheckServerResult());
    const QString listText = cp1251::decode(list);
    // The version is the value of the first version attribute after the IQRT_QV name. 9 is the
    // length of `version="`, so `version="3.1"` yields "3.1", up to the next quote.
    ASSERT_TRUE(listText.contains(QStringLiteral("name=\"IQRT_QV\""))) << listText.toStdString();
    const qsizetype v =
        listText.indexOf(QStringLiteral("version=\""), listText.indexOf(QStringLiteral("name=\"IQRT_QV\"")));
    ASSERT_GE(v, 0);
    const QString version = listText.mid(v + 9, listText.indexOf(u'"', v + 9) - v - 9);

    QByteArray xsd;
    ASSERT_TRUE(comm.GetSchema(QStringLiteral("IQRT_QV"), version, xsd));
    ASSERT_TRUE(comm.CheckServerResult());
    EXPECT_TRUE(xsd.contains("schema")) << xsd.left(200).toStdString();

    QByteArray certs;
    ASSERT_TRUE(comm.GetCertificateList(certs));
    EXPECT_TRUE(certs.contains("FreeCertDict"));
    // A named list travels as ListName: its own root, and an unknown name is result 2.
    QByteArray countries;
    ASSERT_TRUE(comm.GetValueList(QStringLiteral("CountryDict"), countries));
    ASSERT_TRUE(comm.CheckServerResult());
    EXPECT_TRUE(countries.contains("<CountryDict") && countries.contains("<ItemId>643</ItemId>"))
        << countries.left(300).toStdString();
    ASSERT_TRUE(comm.GetValueList(QStringLiteral("NoSuchDict"), countries));
    // An unknown list name is server result 2, which maps to ERollbackRecord.
    EXPECT_THROW(comm.CheckServerResult(), ERollbackRecord);

    QByteArray config;
    QString marker;
    ASSERT_TRUE(comm.GetConfiguration(config, marker));
    EXPECT_TRUE(comm.CheckServerResult());
    EXPECT_FALSE(config.isEmpty());

    // The demo data holds two messages; then none is left. Each call acknowledges the one before.
    QString regnum;
    QByteArray messageXml, messageDoc;
    // The first call acknowledges nothing. Each later call passes the number just received both as
    // the acknowledged list and as the cursor. After the second of the two demo messages the
    // number comes back empty.
    ASSERT_TRUE(comm.GetCorrespondence(regnum, messageXml, marker, messageDoc));
    EXPECT_FALSE(regnum.isEmpty());
    EXPECT_FALSE(messageDoc.isEmpty());
    ASSERT_TRUE(comm.GetCorrespondence(regnum, messageXml, marker, messageDoc, {regnum}, regnum));
    ASSERT_TRUE(comm.GetCorrespondence(regnum, messageXml, marker, messageDoc, {regnum}, regnum));
    EXPECT_TRUE(regnum.isEmpty());

    // The explicit size 10 keeps the embedded zero byte, which a plain C string would cut off.
    QByteArray attachment("\x00\x01\xFF binary", 10);
    ASSERT_TRUE(comm.SendAttachment(QStringLiteral("ATT-1"), attachment));
    EXPECT_TRUE(comm.CheckServerResult());

    // An unknown number is result 2.
    QString unknownMarker;
    ASSERT_TRUE(comm.GetDocumentState(QStringLiteral("NO-SUCH-NUMBER"), unknownMarker));
    EXPECT_EQ(failure<ERollbackRecord>([&] { comm.CheckServerResult(); }),
              QStringLiteral("На сервере не найдена запись с таким входящим номером"));
}

// Queries about the subject of a record the demo data holds (found by its INN).
TEST_F(LiveCommTest, ReportAndRecordRequests) {
    start({QStringLiteral("--demo-data")});
    // Builds a Windows-1251 query with the given root element; its INN is that of the demo record.
    auto query = [](const char* root) {
        return cp1251::encode(
            QStringLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<%1><VisualPart>"
                           "<NPRegInfo><INN>770112345678</INN></NPRegInfo></VisualPart></%1>")
                .arg(QLatin1String(root)));
    };
    QByteArray request = query("NPSlotQuery"), answer, answer2;
    QString queryNumber, marker;
    // The slot query gets its own number, and the answer lists slot Id 1.
    ASSERT_TRUE(comm.SendRecordRequest(queryNumber, request, marker, answer2, answer, QByteArray()));
    ASSERT_TRUE(comm.CheckServerResult());
    EXPECT_FALSE(queryNumber.isEmpty()) << "the query gets its number";
    EXPECT_TRUE(answer.contains("<Id>1</Id>")) << cp1251::decode(answer).toStdString();

    QByteArray record;
    // Slot "1" holds the demo record; slot "99" does not exist and gives server result 2.
    ASSERT_TRUE(comm.GetRecordByQuery(queryNumber, QStringLiteral("1"), marker, record));
    ASSERT_TRUE(comm.CheckServerResult());
    EXPECT_TRUE(record.contains(cp1251::encode(QStringLiteral("ПЕТРОВ"))));
    ASSERT_TRUE(comm.GetRecordByQuery(queryNumber, QStringLiteral("99"), marker, record));
    EXPECT_THROW(comm.CheckServerResult(), ERollbackRecord);

    QByteArray reportQuery = query("NPCHInfoRecordQuery"), consent, report, reportDoc;
    QString reportNumber;
    // GetReport consumes the query buffer; the report number starts with Q, and the report
    // document repeats that number.
    ASSERT_TRUE(comm.GetReport(reportNumber, reportQuery, marker, reportDoc, report, consent));
    ASSERT_TRUE(comm.CheckServerResult());
    EXPECT_TRUE(reportQuery.isEmpty());
    EXPECT_TRUE(reportNumber.startsWith(u'Q')) << reportNumber.toStdString();
    EXPECT_TRUE(report.contains(cp1251::encode(QStringLiteral("ПЕТРОВ"))));
    EXPECT_TRUE(reportDoc.contains(cp1251::encode(reportNumber)));
}

TEST_F(LiveCommTest, EveryServerResultCodeReachesItsException) {
    // Each code gets its own one-use rule for GetCertificateList. Rules are tried in order, so the
    // i-th call meets code i.
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 90};
    QStringList faults;
    for (int code : codes)
        faults << QStringLiteral("--fault")
               << QStringLiteral("result=%1,op=GetCertificateList,count=1").arg(code);
    start(faults);
    // Codes 3 and 90 raise the base EQrtError, and 6 and 7 both raise EServerBusy. typeid compares
    // exact types, so a subclass would not match.
    const std::type_info* expected[] = {
        &typeid(EAccessDenied), &typeid(ERollbackRecord),     &typeid(EQrtError),
        &typeid(ENoTicket),     &typeid(EReplicationTimeout), &typeid(EServerBusy),
        &typeid(EServerBusy),   &typeid(ETextDocExists),      &typeid(EQrtError)};
    for (size_t i = 0; i < std::size(codes); ++i) {
        QByteArray list;
        ASSERT_TRUE(comm.GetCertificateList(list)) << codes[i];
        try {
            comm.CheckServerResult();
            ADD_FAILURE() << "code " << codes[i] << " raised nothing";
        } catch (const EQrtError& e) {
            EXPECT_EQ(typeid(e), *expected[i]) << "code " << codes[i] << ": " << e.what();
        }
    }
    // Every rule is used up, so the tenth call passes.
    QByteArray list;
    ASSERT_TRUE(comm.GetCertificateList(list));
    EXPECT_TRUE(comm.CheckServerResult());
}

TEST_F(LiveCommTest, MarkerAheadOfTheDatabaseIsAReplicationTimeout) {
    start();
    // A marker whose counter is beyond anything the database holds gives server result 5. The call
    // still succeeds and the marker comes back unchanged.
    QString marker = QStringLiteral("QV-DB1:999999");
    QByteArray doc;
    ASSERT_TRUE(comm.GetDocument(QStringLiteral("2026-000001"), doc, marker));
    EXPECT_EQ(marker, QStringLiteral("QV-DB1:999999"));
    EXPECT_THROW(comm.CheckServerResult(), EReplicationTimeout);
}

TEST_F(LiveCommTest, DroppedCallSetsTheRetryFlagAndTheNextCallClearsIt) {
    // The dropped call must surface as EConnectionProblem, call result 3, with the retry flag set;
    // the next good call clears both the flag and the error text.
    start({QStringLiteral("--fault"), QStringLiteral("drop,op=GetSchemaList,count=1")});
    QByteArray list;
    EXPECT_EQ(failure<EConnectionProblem>([&] { comm.GetSchemaList(list); }),
              QStringLiteral("НЕТ СВЯЗИ С БКИ. Неуспешный запрос списка схем записей в БКИ"));
    EXPECT_TRUE(comm.NeedRetry());
    EXPECT_EQ(comm.LastCallResult(), 3);
    EXPECT_NE(comm.LastCommError(), QStringLiteral("No Error"));
    ASSERT_TRUE(comm.GetSchemaList(list));
    EXPECT_FALSE(comm.NeedRetry());
    EXPECT_EQ(comm.LastCommError(), QStringLiteral("No Error"));
}

TEST_F(LiveCommTest, RefusedConnectionAndTimeOutAreNoConnection) {
    start({QStringLiteral("--fault"), QStringLiteral("delay=3000,op=GetSchemaList,count=1")});
    // Requests now time out after 600 ms, well before the 3 s delay, so the call fails in under
    // 2.5 s. The new timeouts take effect because Connect applies the settings again.
    comm.SetTimeouts(2000, 600);
    ASSERT_TRUE(comm.Connect());
    QByteArray list;
    QElapsedTimer t;
    t.start();
    EXPECT_THROW(comm.GetSchemaList(list), EConnectionProblem);
    EXPECT_LT(t.elapsed(), 2500);
    EXPECT_TRUE(comm.NeedRetry());

    const QString url = service->url();
    // With the service stopped, its port refuses connections, which is also result 3 with the
    // retry flag set.
    service->stop();
    comm.Configure(url, false, QString(), 0, QString(), QString(), test::clientCertPath());
    ASSERT_TRUE(comm.Connect());
    EXPECT_THROW(comm.GetSchemaList(list), EConnectionProblem);
    EXPECT_EQ(comm.LastCallResult(), 3);
    EXPECT_TRUE(comm.NeedRetry());
}

TEST_F(LiveCommTest, HttpErrorsAndFaultsAreFailedCalls) {
    // HTTP 503 is call result 6 with no retry flag. With quiet errors the call returns false
    // instead of throwing, and the next call, once the rule is used up, passes.
    start({QStringLiteral("--fault"), QStringLiteral("http=503,op=GetSchemaList,count=1")});
    QByteArray list;
    comm.setQuietErrors(true);
    EXPECT_FALSE(comm.GetSchemaList(list));
    EXPECT_EQ(comm.LastCallResult(), 6);
    EXPECT_FALSE(comm.NeedRetry());
    EXPECT_TRUE(comm.GetSchemaList(list));

    // A marker of the wrong form is the service's internal error (90), reported by the server result check.
    QString marker = QStringLiteral("bad marker");
    // The call succeeds, but the service answers the malformed marker with result 90, so the
    // result check fails.
    ASSERT_TRUE(comm.GetDocumentState(QStringLiteral("1"), marker));
    EXPECT_FALSE(comm.CheckServerResult());
}

// The server's certificate from another CA is not trusted: result 1.
TEST_F(LiveCommTest, UntrustedServerIsNoSecureChannel) {
    // The client trusts the test PKI, but the server's certificate comes from the "other" PKI.
    BureauProcess::Options o;
    o.pki = &test::pki();
    o.serverPki = &test::pki(QStringLiteral("other"));
    service = std::make_unique<BureauProcess>(o);
    comm.setQuietErrors(false);
    comm.Configure(service->url(), false, QString(), 0, QString(), QString(), test::clientCertPath());
    ASSERT_TRUE(comm.Connect());
    QString version, p, c;
    const QString error = failure([&] { comm.GetServiceVersion(version, p, c); });
    EXPECT_TRUE(
        error.startsWith(QStringLiteral("Не удалось определить версию Web-сервиса (QRTCommResultEnum: 1, "
                                        "LastCommError: ")))
        << error.toStdString();
    EXPECT_EQ(comm.LastCallResult(), 1);
    EXPECT_FALSE(comm.NeedRetry());
    EXPECT_EQ(version, QStringLiteral("0.0.0.0"));
}

// A server that does not speak TLS fails the handshake: result 1 as well.
TEST_F(LiveCommTest, HandshakeWithAPlainServerIsNoSecureChannel) {
    // plain=true starts a service without TLS; the same port addressed as https then fails the
    // handshake with result 1 and no retry.
    start({}, true);
    QByteArray list;
    ASSERT_TRUE(comm.GetSchemaList(list)) << "plain HTTP works without a certificate";
    QString https = service->url();
    https.replace(QStringLiteral("http://"), QStringLiteral("https://"));
    comm.Configure(https, false, QString(), 0, QString(), QString(), test::clientCertPath());
    ASSERT_TRUE(comm.Connect());
    comm.setQuietErrors(true);
    EXPECT_FALSE(comm.GetSchemaList(list));
    EXPECT_EQ(comm.LastCallResult(), 1) << comm.LastCommError().toStdString();
    EXPECT_FALSE(comm.NeedRetry());
}

TEST_F(LiveCommTest, MissingClientKeyOrCertificateIsNoSecureChannel) {
    start();
    QByteArray list;
    ASSERT_TRUE(comm.GetSchemaList(list));
    // Without the key file beside the certificate: the next Connect reads the store again.
    const QString my = test::userStores() + QStringLiteral("/MY");
    for (const QString& key : QDir(my).entryList({QStringLiteral("*.key")}))
        ASSERT_TRUE(QFile::remove(my + u'/' + key));
    ASSERT_TRUE(comm.Connect());
    comm.setQuietErrors(true);
    EXPECT_FALSE(comm.GetSchemaList(list));
    EXPECT_EQ(comm.LastCallResult(), 2);
    EXPECT_TRUE(comm.LastCommError().contains(QStringLiteral("private key")))
        << comm.LastCommError().toStdString();

    // A certificate name that the store does not hold.
    comm.Configure(service->url(), false, QString(), 0, QString(), QString(),
                   QStringLiteral("MY\\Нет Такого"));
    ASSERT_TRUE(comm.Connect());
    EXPECT_FALSE(comm.GetSchemaList(list));
    EXPECT_EQ(comm.LastCallResult(), 2);
}

TEST_F(LiveCommTest, ProxyWithoutUserSendsNoCredentials) {
    start();
    test::ConnectProxy proxy;
    comm.Configure(service->url(), true, QStringLiteral("127.0.0.1"), proxy.port(), QString(), QString(),
                   test::clientCertPath());
    ASSERT_TRUE(comm.Connect());
    QByteArray list;
    ASSERT_TRUE(comm.GetSchemaList(list));
    ASSERT_TRUE(comm.GetSchemaList(list));
    // Both calls go through the single tunnel opened by the first.
    EXPECT_EQ(proxy.tunnels(), 1) << "one connection is kept for both calls";
    ASSERT_FALSE(proxy.authorizations().isEmpty());
    for (const QByteArray& a : proxy.authorizations())
        EXPECT_EQ(a, QByteArray("<none>"));
}

TEST_F(LiveCommTest, ProxyWithUserAuthenticates) {
    start();
    test::ConnectProxy proxy("оператор", "p@ss:word");
    comm.Configure(service->url(), true, QStringLiteral("127.0.0.1"), proxy.port(),
                   QStringLiteral("оператор"), QStringLiteral("p@ss:word"), test::clientCertPath());
    ASSERT_TRUE(comm.Connect());
    QByteArray list;
    ASSERT_TRUE(comm.GetSchemaList(list)) << comm.LastCommError().toStdString();
    EXPECT_EQ(proxy.tunnels(), 1);
    // The header is Basic with the base64 of "user:password" in UTF-8; the colon inside the
    // password is sent as it is.
    EXPECT_TRUE(proxy.authorizations().contains("Basic " + QByteArray("оператор:p@ss:word").toBase64()));

    // A wrong password: the proxy never opens the tunnel.
    comm.Configure(service->url(), true, QStringLiteral("127.0.0.1"), proxy.port(),
                   QStringLiteral("оператор"), QStringLiteral("wrong"), test::clientCertPath());
    ASSERT_TRUE(comm.Connect());
    comm.setQuietErrors(true);
    EXPECT_FALSE(comm.GetSchemaList(list));
    EXPECT_NE(comm.LastCallResult(), 0);
    // The tunnel count stays 1: the wrong password opens no new tunnel, and the call fails with a
    // nonzero result.
    EXPECT_EQ(proxy.tunnels(), 1);
}

TEST_F(LiveCommTest, CancelStopsAWaitingCall) {
    start({QStringLiteral("--fault"), QStringLiteral("delay=5000,op=GetSchemaList,count=1")});
    // The timer fires on this thread's event loop while the call waits. The cancel must end the
    // call with EUserCancel long before the 5 s delay.
    QTimer::singleShot(100, [&] { comm.Cancel(); });
    QElapsedTimer t;
    t.start();
    QByteArray list;
    EXPECT_THROW(comm.GetSchemaList(list), EUserCancel);
    EXPECT_LT(t.elapsed(), 3000);
}

} // namespace
} // namespace qv
