// The communicator component against a scripted HTTP server: the request it writes, and how each kind
// of answer becomes a call result.
#include "comm/commcomponent.h"
#include "comm/commmodule.h"
#include "common/errors.h"
#include "commtestenv.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <QXmlStreamReader>

#include <mutex>
#include <thread>

namespace qv {
namespace {

// A loopback HTTP server with a single POST route. It stores each request's body, SOAPAction and
// Content-Type, and answers with whatever status and body were last preset with set(). The mutex
// guards these fields between the server thread and the test; the test reads the last* fields only
// after the component call that produced them has returned.
class ScriptedServer {
public:
    ScriptedServer() {
        m_server.Post("/InputService/QRTInput.asmx",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(m_mutex);
                          lastBody = QByteArray::fromStdString(req.body);
                          lastSoapAction = QByteArray::fromStdString(req.get_header_value("SOAPAction"));
                          lastContentType = QByteArray::fromStdString(req.get_header_value("Content-Type"));
                          res.status = status;
                          res.set_content(answer.toStdString(), "text/xml; charset=utf-8");
                      });
        // The port is bound before the server thread starts, so url() is valid as soon as the
        // constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // stop makes listen_after_bind return, which is what lets join finish.
    ~ScriptedServer() {
        m_server.stop();
        m_thread.join();
    }
    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1/InputService/QRTInput.asmx").arg(m_port);
    }
    // Takes effect for the next request the component sends.
    void set(int s, const QByteArray& a) {
        std::lock_guard lock(m_mutex);
        status = s;
        answer = a;
    }

    QByteArray lastBody, lastSoapAction, lastContentType;

private:
    httplib::Server m_server;
    std::mutex m_mutex;
    int status = 200;
    QByteArray answer;
    int m_port = 0;
    std::thread m_thread;
};

// Wraps an answer body in a SOAP 1.1 Envelope and Body using the soap prefix.
QByteArray envelope(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

// Each test gets a fresh server and module, configured with only the server's plain-http URL.
// Quiet errors make failures show up as call results rather than exceptions; the last test
// switches them off to get an exception.
class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        comm.setQuietErrors(true);
        comm.Configure(server.url(), false, QString(), 0, QString(), QString(), QString());
        ASSERT_TRUE(comm.Connect());
    }
    ScriptedServer server;
    TCommModule comm;
};

// The SchemaText in the answer contains a LF and a CRLF, which the component has to skip when it
// decodes the base64.
TEST_F(ComponentTest, RequestIsTheProtocolsEnvelope) {
    server.set(
        200,
        envelope(
            "<r:GetSchemaResponse xmlns:r=\"urn:quorvel:bureau:input:1\"><r:ServerResult>0</r:ServerResult>"
            "<r:SchemaText>PHhzOnNj\naGVtYS8+\r\n</r:SchemaText></r:GetSchemaResponse>"));
    QByteArray xsd;
    ASSERT_TRUE(comm.GetSchema(QStringLiteral("IQRT_QV"), QStringLiteral("2.1"), xsd));
    EXPECT_EQ(xsd, QByteArray("<xs:schema/>"))
        << "base64 with line breaks, any prefix of the service namespace";
    EXPECT_EQ(server.lastSoapAction, QByteArray("\"urn:quorvel:bureau:input:1#GetSchema\""));
    EXPECT_EQ(server.lastContentType, QByteArray("text/xml; charset=utf-8"));

    // Read the request back, namespace-aware.
    QXmlStreamReader xml(server.lastBody);
    // Each start element is recorded as {namespace}name, so the check does not depend on the
    // prefixes the component chooses. The comparison below also fixes their order and forbids any
    // extra elements.
    QStringList seen;
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        seen << QLatin1Char('{') + xml.namespaceUri().toString() + QLatin1Char('}') + xml.name().toString();
        if (xml.name() == u"Name") {
            EXPECT_EQ(xml.readElementText(), QStringLiteral("IQRT_QV"));
        }
        if (xml.name() == u"Version") {
            EXPECT_EQ(xml.readElementText(), QStringLiteral("2.1"));
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    const QString soap = QStringLiteral("{http://schemas.xmlsoap.org/soap/envelope/}");
    const QString q = QStringLiteral("{urn:quorvel:bureau:input:1}");
    EXPECT_EQ(seen, (QStringList{soap + QStringLiteral("Envelope"), soap + QStringLiteral("Body"),
                                 q + QStringLiteral("GetSchema"), q + QStringLiteral("Name"),
                                 q + QStringLiteral("Version")}));
}

// The text of the service-namespace element `name` in a request body; null when it is absent.
QString requestParam(const QByteArray& body, const QString& name) {
    // Only elements in the service namespace count; the first match is returned.
    QXmlStreamReader xml(body);
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == name && xml.namespaceUri() == u"urn:quorvel:bureau:input:1")
            return xml.readElementText();
    }
    return QString();
}

// A request id set with SetRequestId applies to the next request only. The second SendRecord
// carries no RequestId, while GetReport carries the id set just before it.
TEST_F(ComponentTest, ARequestIdReachesTheWireWithTheNextSendOrNewReport) {
    const QString key = QStringLiteral("6f1f0c1e-2b7a-4f51-9d0e-3c2a1b0f9e77");
    server.set(
        200,
        envelope(
            "<q:SendRecordResponse xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ServerResult>0</q:ServerResult>"
            "<q:Marker>QV-DB1:3</q:Marker><q:ServerNumber>2026-000007</q:ServerNumber>"
            "</q:SendRecordResponse>"));
    QString number, marker;
    QByteArray xml("<R/>");
    comm.SetRequestId(key);
    ASSERT_TRUE(comm.SendRecord(xml, number, marker)) << comm.LastCommError().toStdString();
    EXPECT_EQ(number, QStringLiteral("2026-000007"));
    EXPECT_EQ(requestParam(server.lastBody, QStringLiteral("RequestId")), key);
    // xml is passed to SendRecord by reference, so it is reset before each send.
    xml = "<R/>";
    ASSERT_TRUE(comm.SendRecord(xml, number, marker));
    EXPECT_TRUE(requestParam(server.lastBody, QStringLiteral("RequestId")).isNull())
        << "without a key the request is as before: " << server.lastBody.constData();

    server.set(
        200,
        envelope(
            "<q:GetReportResponse xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ServerResult>3</q:ServerResult>"
            "<q:Marker>QV-DB1:4</q:Marker><q:ServerNumber>Q2026-000001</q:ServerNumber>"
            "<q:ReportXml/><q:ReportDocument/></q:GetReportResponse>"));
    QString queryNumber;
    QByteArray query("<Q/>"), consent("C"), report, reportDoc;
    comm.SetRequestId(QStringLiteral("q-key"));
    ASSERT_TRUE(comm.GetReport(queryNumber, query, marker, reportDoc, report, consent));
    EXPECT_EQ(queryNumber, QStringLiteral("Q2026-000001"));
    EXPECT_EQ(requestParam(server.lastBody, QStringLiteral("RequestId")), QStringLiteral("q-key"));

    // A key longer than the protocol allows is the component's refusal; nothing goes out.
    const QByteArray before = server.lastBody;
    comm.SetRequestId(QString(int(comm::kMaxRequestIdLength) + 1, u'k'));
    xml = "<R/>";
    EXPECT_FALSE(comm.SendRecord(xml, number, marker));
    EXPECT_EQ(comm.LastCallResult(), int(comm::QRT_COMM_INTERNAL));
    EXPECT_TRUE(comm.LastCommError().contains(QStringLiteral("Request id")))
        << comm.LastCommError().toStdString();
    EXPECT_EQ(server.lastBody, before);
}

// Each row gives an HTTP status, an answer body, the expected LastCallResult and a fragment of
// LastCommError. SOAP faults give 5 whatever the status. Other non-200 answers give 6. Malformed
// or unexpected answers give 4. A well-formed answer gives 0 even when its ServerResult is 6,
// because the server's result is kept separately.
TEST_F(ComponentTest, AnswersBecomeCallResults) {
    const QByteArray fault =
        envelope("<soap:Fault><faultcode>soap:Client</faultcode><faultstring>Unknown operation "
                 "X</faultstring></soap:Fault>");
    const struct {
        int status;
        QByteArray body;
        int result;
        const char* error; // part of the last communication error
    } cases[] = {
        {500, fault, 5, "Unknown operation X"},
        {200, fault, 5, "Unknown operation X"},
        {404, "not here", 6, "HTTP status 404"},
        {503, "", 6, "HTTP status 503"},
        {200, "not xml at all", 4, "Malformed answer"},
        {200, envelope("<q:GetSchemaListResponse xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ListXml/>"), 4,
         "Malformed answer"},
        {200,
         envelope(
             "<q:GetSchemaResponse xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ServerResult>0</q:ServerResult>"
             "</q:GetSchemaResponse>"),
         4, "unexpected answer element"},
        {200,
         envelope("<q:GetSchemaListResponse xmlns:q=\"urn:other\"><q:ServerResult>0</q:ServerResult>"
                  "</q:GetSchemaListResponse>"),
         4, "unexpected answer element"},
        {200,
         envelope(
             "<q:GetSchemaListResponse xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ListXml>AAAA</q:ListXml>"
             "</q:GetSchemaListResponse>"),
         4, "no ServerResult"},
        {200,
         envelope("<q:GetSchemaListResponse "
                  "xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ServerResult>x</q:ServerResult>"
                  "</q:GetSchemaListResponse>"),
         4, "ServerResult"},
        {200,
         envelope("<q:GetSchemaListResponse "
                  "xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ServerResult>0</q:ServerResult>"
                  "<q:ListXml>not*base64</q:ListXml></q:GetSchemaListResponse>"),
         4, "ListXml"},
        {200,
         envelope("<q:GetSchemaListResponse "
                  "xmlns:q=\"urn:quorvel:bureau:input:1\"><q:ServerResult>6</q:ServerResult>"
                  "<q:ListXml></q:ListXml></q:GetSchemaListResponse>"),
         0, "No Error"},
    };
    // The same module handles every row in turn. For failing rows, the "unchanged" list shows that
    // the output is left untouched.
    for (const auto& c : cases) {
        server.set(c.status, c.body);
        QByteArray list("unchanged");
        const bool ok = comm.GetSchemaList(list);
        EXPECT_EQ(ok, c.result == 0) << c.body.toStdString();
        EXPECT_EQ(comm.LastCallResult(), c.result) << c.body.toStdString();
        EXPECT_TRUE(comm.LastCommError().contains(QLatin1String(c.error)))
            << comm.LastCommError().toStdString() << " / " << c.error;
        if (c.result != 0) {
            EXPECT_EQ(list, QByteArray("unchanged"));
        }
    }
    // The last answer carried server result 6.
    comm.setQuietErrors(false);
    // CheckServerResult reads the ServerResult of the last answer, which is 6; with quiet errors
    // off it throws EServerBusy.
    EXPECT_THROW(comm.CheckServerResult(), EServerBusy);
}

// An empty URL still connects, but the call then fails with 4. A proxy that has port 8080 but no
// host makes Connect itself fail. An https URL with no client certificate fails the call with 2.
TEST_F(ComponentTest, BadSettingsAreComponentFailures) {
    comm.Configure(QString(), false, QString(), 0, QString(), QString(), QString());
    ASSERT_TRUE(comm.Connect());
    QByteArray list;
    EXPECT_FALSE(comm.GetSchemaList(list));
    EXPECT_EQ(comm.LastCallResult(), 4);

    comm.Configure(server.url(), true, QString(), 8080, QString(), QString(), QString());
    EXPECT_FALSE(comm.Connect()) << "a proxy without a host";
    EXPECT_FALSE(comm.isConnected());

    // An https address without a client certificate chosen.
    comm.Configure(QStringLiteral("https://127.0.0.1:1/InputService/QRTInput.asmx"), false, QString(), 0,
                   QString(), QString(), QString());
    ASSERT_TRUE(comm.Connect());
    EXPECT_FALSE(comm.GetSchemaList(list));
    EXPECT_EQ(comm.LastCallResult(), 2);
}

} // namespace
} // namespace qv
