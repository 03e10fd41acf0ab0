// The service driven over loopback by a plain libcurl client: every operation, the record's states,
// signatures both ways, injected faults, malformed requests, restarts and TLS.
#include "servicefixture.h"

#include "bureau/bureau.h"
#include "bureau/keys.h"
#include "bureau/schemacatalog.h"
#include "common/cp1251.h"
#include "sign/gostengine.h"
#include "sign/gostsign.h"
#include "sign/signedtext.h"
#include "xml/xmlnode.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <curl/curl.h>

#include <cctype>

using namespace qv;
using namespace qv::bureau;

namespace {

// Root of the test sources, fixed at build time through QV_TEST_SOURCE_DIR; the schema catalog and
// the stored schema files compared byte for byte are read from its data/schemas folder.
QString sourceDir() {
    return QStringLiteral(QV_TEST_SOURCE_DIR);
}

// True when the outermost block of `doc` is `signerId`'s and verifies with the certificate's key.
bool verifies(const QByteArray& doc, const QString& certFile, const QString& signerId) {
    // Only the first block returned by readSignatureBlocks is checked. When there are no blocks,
    // or its signer id differs from `signerId` ignoring case, the answer is false and the
    // certificate file is never read.
    const auto blocks = sign::readSignatureBlocks(doc);
    if (blocks.isEmpty() || blocks.front().signerId.compare(signerId, Qt::CaseInsensitive) != 0) return false;
    const auto& b = blocks.front();
    const auto cert = readCertificateFile(certFile);
    // X509_get0_pubkey gives a key owned by the certificate, so it is not freed here, and `cert`
    // must stay alive until the verification below has run.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    // The signed text and the signature value are cut from `doc` by the block's offsets, and the
    // value is decoded before checking. The digest follows the key's algorithm. Only a result of
    // exactly 1 counts as verified, so an error result is treated like a bad signature.
    return sign::verifyCryptoApi(
               key, sign::digestForKey(key), doc.mid(b.signedText.begin, b.signedText.length()),
               sign::decodeSignatureValue(doc.mid(b.signatureValue.begin, b.signatureValue.length()))) == 1;
}

// One service process, its temporary data directory, the schema catalog and the lender's keys are
// made once for the whole suite and shared by its tests. Each test gets its own client in SetUp.
// State the service keeps, such as records and messages, therefore carries over from one test to
// the next.
class Service : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sign::ensureGostEngine();
        s_dir = new QTemporaryDir;
        // --plain-http lets the libcurl client talk to this fixture without TLS; the TLS behaviour
        // is tested separately with services of their own.
        s_service =
            new ServiceProcess(s_dir->path() + QStringLiteral("/data"), {QStringLiteral("--plain-http")});
        s_schemas = new SchemaCatalog;
        s_schemas->load(sourceDir() + QStringLiteral("/data/schemas"));
        // The lender's certificate and key are read from the service's own data directory, so they
        // are only looked up after the service process has been constructed.
        const QString pki = s_service->data() + QStringLiteral("/pki/");
        s_lender = new BureauKeys(pki + QStringLiteral("client.pem"), pki + QStringLiteral("client.key"));
    }
    static void TearDownTestSuite() {
        // Deleted in the reverse order of creation: the service is stopped before its temporary
        // directory is removed.
        delete s_lender;
        delete s_schemas;
        delete s_service;
        delete s_dir;
    }
    void SetUp() override {
        ASSERT_GT(s_service->port(), 0);
        c = std::make_unique<SoapTestClient>(s_service->base());
        // Clears any fault injected by an earlier test. Otherwise a leftover count or a lasting
        // result= fault could hit this test's first calls.
        c->raw({}, QStringLiteral("/admin/fault"), "DELETE");
    }

    static QString pki(const char* f) {
        return s_service->data() + QStringLiteral("/pki/") + QLatin1String(f);
    }
    // A demo record built from the newest IQRT_QV schema in the catalog. `natural` is passed
    // straight to demoRecord; with false, the slot query test gets a JPRecord back.
    static std::unique_ptr<TXMLNode> record(bool natural = true) {
        return demoRecord(*s_schemas->latest(QStringLiteral("IQRT_QV")), natural);
    }
    // Wraps `body` in a signature block made with the lender's keys under the client signer id and
    // stamped with the current time. The result is what SendSignedDocument and the consents of
    // report queries expect.
    static QByteArray lenderSigns(const QByteArray& body) {
        return s_lender->signBlock(body, QDateTime::currentDateTime(), sign::kClientSignerId);
    }
    // Sends an empty Marker, which the marker test shows is always accepted. If the call fails,
    // the returned number is empty, and tests relying on it go on to fail on their own checks.
    QString send(const QByteArray& xml) {
        const Answer a = c->call(S("SendRecord"), {{S("Marker"), {}}, {S("RecordXml"), b64(xml)}});
        EXPECT_TRUE(a.ok()) << a.body.constData();
        return a.text(S("ServerNumber"));
    }
    Answer state(const QString& number) {
        return c->call(S("GetDocumentState"), {{S("ServerNumber"), number}});
    }
    Answer withNumber(const char* op, const QString& number) {
        return c->call(S(op), {{S("ServerNumber"), number}});
    }
    // Admin calls go through raw() as text/plain and use POST unless told otherwise; the reply
    // body carries their result, for example a message's registration number.
    Answer admin(const QString& path, const QByteArray& body = {}, const char* method = "POST") {
        return c->raw(body, path, method, "text/plain");
    }

    static QTemporaryDir* s_dir;
    static ServiceProcess* s_service;
    static SchemaCatalog* s_schemas;
    static BureauKeys* s_lender;
    std::unique_ptr<SoapTestClient> c;
};

QTemporaryDir* Service::s_dir = nullptr;
ServiceProcess* Service::s_service = nullptr;
SchemaCatalog* Service::s_schemas = nullptr;
BureauKeys* Service::s_lender = nullptr;

// The WSDL is fetched with a plain GET. Each operation must appear as an exact name="..."
// attribute, so an operation named only inside another name would not satisfy the check.
TEST_F(Service, WsdlDescribesEveryOperation) {
    const Answer a = c->raw({}, S("/InputService/QRTInput.asmx?wsdl"), "GET");
    ASSERT_EQ(a.httpStatus, 200);
    for (const char* op : {"SendRecord", "GetDocumentState", "GetTextDocument", "SendSignedDocument",
                           "GetServiceVersion", "TestClientCertificate", "GetTicket", "GetConfiguration",
                           "GetCertificateList", "GetRecordByQuery", "GetCorrespondence", "SendRecordRequest",
                           "GetSchemaList", "GetSchema", "GetReport", "SendAttachment"}) {
        EXPECT_TRUE(a.body.contains(QByteArray("name=\"") + op + "\"")) << op;
    }
}

// This fixture runs without a processing delay, so the record is already processed by the first
// state query. The restart test shows state 0 when a delay is set.
TEST_F(Service, ValidRecordGoesThroughEveryStateToItsTicket) {
    const QByteArray xml = StoredDocumentBytes(*record());
    const QString number = send(xml);
    ASSERT_FALSE(number.isEmpty());
    EXPECT_NE(send(xml), number) << "every send is a new bureau record";

    Answer st = state(number);
    ASSERT_EQ(st.serverResult, 0);
    EXPECT_EQ(st.text(S("State")), S("2")) << st.text(S("ResponseText")).toStdString();
    EXPECT_EQ(st.text(S("SignedCopyReceived")), S("0"));
    EXPECT_TRUE(st.text(S("Marker")).startsWith(S("QV-DB1:")));

    // Before a signed copy is received there is no ticket. The test expects 4 here, the same code
    // the refused signatures of DoublySignedDocumentsAreVerified leave behind.
    EXPECT_EQ(withNumber("GetTicket", number).serverResult, 4);
    const Answer doc = withNumber("GetTextDocument", number);
    ASSERT_EQ(doc.serverResult, 0);
    const QByteArray bureauDoc = doc.bytes(S("Document"));
    EXPECT_TRUE(verifies(bureauDoc, pki("bureau.pem"), sign::kBureauSignerId));
    // The document is in cp1251, so it is decoded before looking for the demo record's surname and
    // for the record's own number.
    EXPECT_TRUE(cp1251::decode(bureauDoc).contains(S("ПЕТРОВ"))) << "the field lines are in the document";
    EXPECT_TRUE(cp1251::decode(bureauDoc).contains(number));

    // The lender signs over the whole bureau document, so the result carries two blocks with the
    // lender's outermost. It is this exact byte array that the ticket's hash must match.
    const QByteArray twice = lenderSigns(bureauDoc);
    Answer sent =
        c->call(S("SendSignedDocument"), {{S("ServerNumber"), number}, {S("Document"), b64(twice)}});
    ASSERT_EQ(sent.serverResult, 0) << sent.body.constData();
    st = state(number);
    EXPECT_EQ(st.text(S("State")), S("4"));
    EXPECT_EQ(st.text(S("SignedCopyReceived")), S("1"));
    const Answer ticket = withNumber("GetTicket", number);
    ASSERT_EQ(ticket.serverResult, 0);
    EXPECT_TRUE(verifies(ticket.bytes(S("Ticket")), pki("bureau.pem"), sign::kBureauSignerId));
    // The GOST 2012 256-bit digest of the bytes that were sent is hex-encoded in upper case. The
    // ticket has to contain exactly that string, so a ticket that hashed the document in another
    // form would fail. EVP_Digest returns 1 on success.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    ASSERT_EQ(EVP_Digest(twice.constData(), static_cast<size_t>(twice.size()), md, &mdLen,
                         sign::digestByName("md_gost12_256"), nullptr),
              1);
    const QByteArray hash = QByteArray(reinterpret_cast<const char*>(md), mdLen).toHex().toUpper();
    EXPECT_TRUE(ticket.bytes(S("Ticket")).contains(hash)) << "the ticket names the hash of what was stored";
    // A second signed copy for a record that already has its ticket is answered with 8 rather than
    // being stored again.
    sent = c->call(S("SendSignedDocument"), {{S("ServerNumber"), number}, {S("Document"), b64(twice)}});
    EXPECT_EQ(sent.serverResult, 8);
}

TEST_F(Service, InvalidRecordsAreRefusedWithTheirReason) {
    // Each case builds its XML in a lambda, so record() runs inside the test body after the suite
    // has loaded the schema catalog.
    struct Case {
        const char* what;
        std::function<QByteArray()> xml;
        int code;
    };
    const QList<Case> cases = {
        {"not XML", [] { return QByteArray("<NPRecord><VisualPart>"); }, 101},
        {"unknown schema",
         [] {
             auto r = record();
             r->SetAttr(S("version"), S("9.9"));
             return StoredDocumentBytes(*r);
         },
         102},
        {"package root", [] { return QByteArray("<IQRT_QV schema=\"IQRT_QV\" version=\"2.1\"/>"); }, 103},
        {"no RecordInfo",
         [] {
             auto r = record();
             r->Children().RemoveByName(u"RecordInfo");
             return StoredDocumentBytes(*r);
         },
         104},
        {"bad date",
         [] {
             auto r = record();
             r->SetPathText(u"VisualPart/NPRegInfo/BornDate", S("12.05.1980"));
             return StoredDocumentBytes(*r);
         },
         106},
    };
    // Even a refused record is given a number. Its state is 1 with the expected response code and
    // a non-empty reason, and no text document exists for it, so GetTextDocument answers 3.
    for (const auto& k : cases) {
        const QString number = send(k.xml());
        const Answer st = state(number);
        EXPECT_EQ(st.text(S("State")), S("1")) << k.what;
        EXPECT_EQ(st.text(S("ResponseCode")).toInt(), k.code) << k.what;
        EXPECT_FALSE(st.text(S("ResponseText")).isEmpty()) << k.what;
        EXPECT_EQ(withNumber("GetTextDocument", number).serverResult, 3) << k.what;
    }
}

TEST_F(Service, DoublySignedDocumentsAreVerified) {
    // A demo PKI made in another directory has its own CA and client certificate, so its
    // signatures are well formed but come from a signer the bureau does not know.
    QTemporaryDir other;
    const PkiFiles stranger = ensureDemoPki(other.path());
    const BureauKeys strangerKeys(stranger.clientCert, stranger.clientKey);
    struct Case {
        const char* what;
        std::function<QByteArray(const QByteArray&)> sign;
        int code;
    };
    const QList<Case> cases = {
        {"no lender block", [](const QByteArray& d) { return d; }, 201},
        {"bureau text changed",
         [](const QByteArray& d) {
             QByteArray t = d;
             // Changing the surname inside the bureau's cp1251 text invalidates the bureau's own
             // block even though the lender signs the changed text afterwards.
             t.replace(cp1251::encode(S("ПЕТРОВ")), cp1251::encode(S("СИДОРОВ")));
             return lenderSigns(t);
         },
         202},
        {"unregistered signer",
         [&](const QByteArray& d) {
             return strangerKeys.signBlock(d, QDateTime::currentDateTime(), sign::kClientSignerId);
         },
         203},
        {"broken signature",
         [](const QByteArray& d) {
             QByteArray t = lenderSigns(d);
             const auto blocks = sign::readSignatureBlocks(t);
             // The signature value of the outermost block, which is the lender's just-added one,
             // is damaged by toggling one character three bytes in between 'A' and 'B'. Any other
             // character becomes 'A', so the byte always changes.
             char& ch = t[blocks.front().signatureValue.begin + 3];
             ch = ch == 'A' ? 'B' : 'A';
             return t;
         },
         205},
    };
    for (const auto& k : cases) {
        const QString number = send(StoredDocumentBytes(*record()));
        const QByteArray doc = withNumber("GetTextDocument", number).bytes(S("Document"));
        // If the fetched document decodes to nothing, an empty array is given to the case's
        // signer; otherwise the bureau document exactly as fetched.
        const QByteArray twice = k.sign(cp1251::decode(doc).isEmpty() ? QByteArray() : doc);
        const Answer sent =
            c->call(S("SendSignedDocument"), {{S("ServerNumber"), number}, {S("Document"), b64(twice)}});
        // The upload itself succeeds even for a bad signature. The refusal only shows in the
        // record's state: 3, with the case's code, no signed copy and no ticket.
        EXPECT_EQ(sent.serverResult, 0) << k.what;
        const Answer st = state(number);
        EXPECT_EQ(st.text(S("State")), S("3")) << k.what;
        EXPECT_EQ(st.text(S("ResponseCode")).toInt(), k.code) << k.what;
        EXPECT_EQ(st.text(S("SignedCopyReceived")), S("0")) << k.what;
        EXPECT_EQ(withNumber("GetTicket", number).serverResult, 4) << k.what;
    }
}

// A well-formed unknown number and a malformed one ("nope") both answer 2. SendSignedDocument
// fails on the number before its document, "x", is looked at.
TEST_F(Service, UnknownNumbersAnswerTwo) {
    for (const char* op : {"GetDocumentState", "GetTextDocument", "GetTicket"}) {
        EXPECT_EQ(withNumber(op, S("1999-999999")).serverResult, 2) << op;
    }
    EXPECT_EQ(c->call(S("SendSignedDocument"), {{S("ServerNumber"), S("nope")}, {S("Document"), b64("x")}})
                  .serverResult,
              2);
}

// The marker checks within one database: an empty marker, the current one and one behind it are
// accepted. A marker naming another database, or a generation far ahead, gets 5, and text that is
// no marker at all gets 90. A refused marker is echoed back unchanged.
TEST_F(Service, MarkersAreCheckedAsTheProtocolSays) {
    const QString number = send(StoredDocumentBytes(*record()));
    const QString current = state(number).text(S("Marker"));
    const long long generation = current.section(u':', 1).toLongLong();
    struct Case {
        QString marker;
        int result;
    };
    const QList<Case> cases = {{QString(), 0},
                               {current, 0},
                               {S("QV-DB1:0"), 0},
                               {S("QV-DB2:1"), 5},
                               {S("QV-DB1:") + QString::number(generation + 1000), 5},
                               {S("garbage"), 90}};
    for (const auto& k : cases) {
        const Answer a =
            c->call(S("GetDocumentState"), {{S("Marker"), k.marker}, {S("ServerNumber"), number}});
        EXPECT_EQ(a.serverResult, k.result) << k.marker.toStdString();
        if (k.result != 0) {
            EXPECT_EQ(a.text(S("Marker")), k.marker) << "a refused marker comes back unchanged";
        }
    }
}

TEST_F(Service, CorrespondenceIsHandedOutOldestFirstUntilEmpty) {
    // Returns the registration number of the next message handed out, or an empty string when
    // there is none or the call failed.
    auto next = [&](const Params& p = {}) {
        return c->call(S("GetCorrespondence"), p).text(S("RegistrationNumber"));
    };
    // Messages of earlier tests out of the way: each call acknowledges the one before.
    for (QString n = next(); !n.isEmpty();)
        n = next({{S("Acknowledged"), n}});
    // Posting to /admin/message creates a message under the given topic, and the reply body is its
    // registration number; trimming removes the trailing line end.
    const QString r1 = QString::fromUtf8(admin(S("/admin/message?topic=First"), "Текст один").body).trimmed();
    const QString r2 = QString::fromUtf8(admin(S("/admin/message?topic=Second"), "Текст два").body).trimmed();
    Answer a = c->call(S("GetCorrespondence"));
    ASSERT_EQ(a.serverResult, 0);
    EXPECT_EQ(a.text(S("RegistrationNumber")), r1);
    const auto msg = TXMLNode::FromBytes(a.bytes(S("MessageXml")));
    EXPECT_EQ(msg->Name(), S("InfoMessage"));
    EXPECT_EQ(msg->GetPathText(u"VisualPart/MessageText"), S("Текст один"));
    // Besides the message's XML, each correspondence answer carries a document signed by the
    // bureau.
    EXPECT_TRUE(verifies(a.bytes(S("MessageDocument")), pki("bureau.pem"), sign::kBureauSignerId));
    // After names the last number seen, so the walk moves on to the next message. Past the last
    // one, the answer is still result 0 with an empty number, not an error.
    EXPECT_EQ(next({{S("After"), r1}}), r2);
    a = c->call(S("GetCorrespondence"), {{S("After"), r2}});
    EXPECT_EQ(a.serverResult, 0);
    EXPECT_TRUE(a.text(S("RegistrationNumber")).isEmpty());
}

// Walking with After stores nothing. Only a number passed in Acknowledged is stored, and a call
// without After restarts from the oldest message not yet acknowledged.
TEST_F(Service, CorrespondenceComesAgainUntilAcknowledged) {
    auto next = [&](const Params& p = {}) {
        return c->call(S("GetCorrespondence"), p).text(S("RegistrationNumber"));
    };
    for (QString n = next(); !n.isEmpty();)
        n = next({{S("Acknowledged"), n}});
    const QString r1 = QString::fromUtf8(admin(S("/admin/message?topic=First"), "Текст один").body).trimmed();
    const QString r2 = QString::fromUtf8(admin(S("/admin/message?topic=Second"), "Текст два").body).trimmed();
    const QString r3 = QString::fromUtf8(admin(S("/admin/message?topic=Third"), "Текст три").body).trimmed();
    // A walk that stores nothing: every message comes again in the next walk.
    EXPECT_EQ(next(), r1);
    EXPECT_EQ(next({{S("After"), r1}}), r2);
    EXPECT_EQ(next({{S("After"), r2}}), r3);
    EXPECT_EQ(next({{S("After"), r3}}), QString());
    EXPECT_EQ(next(), r1);
    // The second is stored; the first is not (its walk went past it).
    EXPECT_EQ(next({{S("After"), r1}}), r2);
    EXPECT_EQ(next({{S("Acknowledged"), r2}, {S("After"), r2}}), r3);
    EXPECT_EQ(next(), r1) << "the next walk starts with the oldest message not acknowledged";
    // Example: " r1\nr2  unknown-number " acknowledges r1 and r2, and the unknown number is
    // skipped without making the call fail. The walk then starts at r3.
    EXPECT_EQ(next({{S("Acknowledged"), S(" %1\n%2  unknown-number ").arg(r1, r2)}}), r3)
        << "numbers separated by white space; unknown ones change nothing";
    EXPECT_EQ(next({{S("Acknowledged"), r3}, {S("After"), r3}}), QString());
    EXPECT_EQ(next(), QString()) << "an acknowledged message never comes again";
    EXPECT_EQ(next({{S("Acknowledged"), r3}}), QString()) << "acknowledging twice is harmless";

    const QString r4 =
        QString::fromUtf8(admin(S("/admin/message?topic=Fourth"), "Текст четыре").body).trimmed();
    // An After number that does not exist makes the whole call answer 2, and the acknowledgement
    // sent with it is dropped, as the next check shows r4 still waiting.
    const Answer unknown =
        c->call(S("GetCorrespondence"), {{S("Acknowledged"), r4}, {S("After"), S("M1999-000001")}});
    EXPECT_EQ(unknown.serverResult, 2);
    EXPECT_TRUE(unknown.text(S("RegistrationNumber")).isEmpty());
    EXPECT_EQ(next(), r4) << "a refused call acknowledges nothing";
    // drop=after lets the operation run and then loses its answer. The acknowledgement of r4 is
    // kept, so when it is sent again the message does not come back.
    admin(S("/admin/fault?drop=after&op=GetCorrespondence&count=1"));
    EXPECT_EQ(c->call(S("GetCorrespondence"), {{S("Acknowledged"), r4}}).curlCode == 0, false)
        << "the answer is lost";
    EXPECT_EQ(next({{S("Acknowledged"), r4}}), QString()) << "the acknowledgement of the lost call was kept";
}

// A credit report query of the natural person of demoRecord(); the consent signed by the lender unless told.
struct ReportQuery {
    QByteArray xml, consent;
};
// Builds the query from the newest CH_QUERY schema under the root element `root` and fills in a
// surname and `inn`. The consent repeats the same surname and INN in brackets, so the two always
// agree. It is passed through `sign` only when `signConsent` is set.
ReportQuery reportQuery(const SchemaCatalog& schemas, const char* root, const char* inn, bool signConsent,
                        const std::function<QByteArray(const QByteArray&)>& sign) {
    const SchemaEntry* q = schemas.latest(S("CH_QUERY"));
    auto query = q->topElement(S(root))->BuildFromSchemaElement(true, false, true);
    query->SetAttr(S("schema"), q->name);
    query->SetAttr(S("version"), q->version);
    query->SetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName", S("ИВАНОВ"));
    query->SetPathText(u"VisualPart/NPRegInfo/INN", S(inn));
    // The consent names the subject as the client's field list does; the bureau checks that it does.
    const QByteArray text = cp1251::encode(S("Подтверждение наличия согласия субъекта\r\nПоля запроса:\r\n"
                                             "Фамилия: [ИВАНОВ]\r\nИНН: [%1]\r\n")
                                               .arg(S(inn)));
    return {StoredDocumentBytes(*query), signConsent ? sign(text) : text};
}

// The held record is planted through /admin/record. The query for INN 770112345678 is then
// answered with a report that carries the planted record's contract number.
TEST_F(Service, CreditReportsNeedASignedConsentAndCarryWhatTheBureauHolds) {
    const QByteArray held = StoredDocumentBytes(*record());
    ASSERT_EQ(admin(S("/admin/record"), held).httpStatus, 200);

    ReportQuery q = reportQuery(*s_schemas, "NPCHRecordQuery", "770112345678", true, lenderSigns);
    Answer a = c->call(S("GetReport"), {{S("QueryXml"), b64(q.xml)}, {S("QueryDocument"), b64(q.consent)}});
    ASSERT_EQ(a.serverResult, 0) << a.body.constData();
    EXPECT_FALSE(a.text(S("ServerNumber")).isEmpty());
    const auto report = TXMLNode::FromBytes(a.bytes(S("ReportXml")));
    EXPECT_EQ(report->Name(), S("NPCreditHistoryRecord"));
    EXPECT_EQ(report->GetPathText(u"VisualPart/Credits/Credit/ContractNumber"), S("КД2024001"));
    EXPECT_TRUE(verifies(a.bytes(S("ReportDocument")), pki("bureau.pem"), sign::kBureauSignerId));
    // Asked again by its number, the same report comes back.
    const Answer again = c->call(S("GetReport"), {{S("ServerNumber"), a.text(S("ServerNumber"))}});
    EXPECT_EQ(again.serverResult, 0);
    EXPECT_EQ(again.bytes(S("ReportXml")), a.bytes(S("ReportXml")));

    q = reportQuery(*s_schemas, "NPCHRecordQuery", "770112345678", false, lenderSigns);
    a = c->call(S("GetReport"), {{S("QueryXml"), b64(q.xml)}, {S("QueryDocument"), b64(q.consent)}});
    EXPECT_EQ(a.serverResult, 1) << "an unsigned consent is refused";

    // The information query is accepted with an unsigned consent, and its report carries no
    // contract number.
    q = reportQuery(*s_schemas, "NPCHInfoRecordQuery", "770112345678", false, lenderSigns);
    a = c->call(S("GetReport"), {{S("QueryXml"), b64(q.xml)}, {S("QueryDocument"), b64(q.consent)}});
    ASSERT_EQ(a.serverResult, 0) << "the information part needs no consent signature";
    EXPECT_TRUE(TXMLNode::FromBytes(a.bytes(S("ReportXml")))
                    ->GetPathText(u"VisualPart/Credits/Credit/ContractNumber")
                    .isEmpty());

    // For an INN with nothing held, the answer is still result 0: a short ReportXml of at most 40
    // bytes, never empty, with a signed report document. An unknown query number answers 2.
    q = reportQuery(*s_schemas, "NPCHRecordQuery", "500000000000", true, lenderSigns);
    a = c->call(S("GetReport"), {{S("QueryXml"), b64(q.xml)}, {S("QueryDocument"), b64(q.consent)}});
    ASSERT_EQ(a.serverResult, 0);
    EXPECT_LE(a.bytes(S("ReportXml")).size(), 40)
        << "nothing held: a short answer the client keeps the query for";
    EXPECT_FALSE(a.bytes(S("ReportXml")).isEmpty());
    EXPECT_TRUE(verifies(a.bytes(S("ReportDocument")), pki("bureau.pem"), sign::kBureauSignerId));
    EXPECT_EQ(c->call(S("GetReport"), {{S("ServerNumber"), S("Q1999-000001")}}).serverResult, 2);
}

// A legal-entity record is planted and then found by an INN query. The answer lists an entry whose
// Id is used to fetch the record, which comes back in the draft state. An unknown ItemId answers
// 2, and an INN with no record gives an answer under 40 bytes.
TEST_F(Service, SlotQueriesListHeldRecordsAndHandThemOutAsDrafts) {
    ASSERT_EQ(admin(S("/admin/record"), StoredDocumentBytes(*record(false))).httpStatus, 200);
    const SchemaEntry* q = s_schemas->latest(S("CH_QUERY"));
    auto query = q->topElement(S("JPRecordQuery"))->BuildFromSchemaElement(true, false, true);
    query->SetAttr(S("schema"), q->name);
    query->SetAttr(S("version"), q->version);
    query->SetPathText(u"VisualPart/JPRegInfo/INN", S("7701234567"));
    Answer a = c->call(S("SendRecordRequest"), {{S("RequestXml"), b64(StoredDocumentBytes(*query))}});
    ASSERT_EQ(a.serverResult, 0) << a.body.constData();
    const QString number = a.text(S("ServerNumber"));
    const auto answer = TXMLNode::FromBytes(a.bytes(S("AnswerXml")));
    EXPECT_EQ(answer->Name(), S("QueryResult"));
    const QString id = answer->GetPathText(u"VisualPart/Entry/Id");
    ASSERT_FALSE(id.isEmpty());
    EXPECT_TRUE(answer->GetPathText(u"VisualPart/Entry/Note").contains(S("КЛ2023017")));

    a = c->call(S("GetRecordByQuery"), {{S("QueryServerNumber"), number}, {S("ItemId"), id}});
    ASSERT_EQ(a.serverResult, 0);
    const auto rec = TXMLNode::FromBytes(a.bytes(S("RecordXml")));
    EXPECT_EQ(rec->Name(), S("JPRecord"));
    EXPECT_EQ(rec->GetPathText(u"RecordInfo/@RecordState"), S("draft"));
    EXPECT_EQ(c->call(S("GetRecordByQuery"), {{S("QueryServerNumber"), number}, {S("ItemId"), S("999")}})
                  .serverResult,
              2);

    query->SetPathText(u"VisualPart/JPRegInfo/INN", S("1111111111"));
    a = c->call(S("SendRecordRequest"), {{S("RequestXml"), b64(StoredDocumentBytes(*query))}});
    ASSERT_EQ(a.serverResult, 0);
    EXPECT_LT(a.bytes(S("AnswerXml")).size(), 40) << "nothing found";
}

TEST_F(Service, SchemasCertificatesConfigurationVersionAndRights) {
    Answer a = c->call(S("GetSchemaList"));
    ASSERT_EQ(a.serverResult, 0);
    const auto list = TXMLNode::FromBytes(a.bytes(S("ListXml")));
    QStringList names;
    for (const auto& s : list->Children())
        names << s->GetAttr(u"name") + u' ' + s->GetAttr(u"version");
    EXPECT_TRUE(names.contains(S("IQRT_QV 2.1")) && names.contains(S("CH_QUERY 1.3")))
        << names.join(u';').toStdString();

    // The served schema must equal iqrt.xsd byte for byte; asking for a version the catalog lacks
    // answers 2.
    a = c->call(S("GetSchema"), {{S("Name"), S("IQRT_QV")}, {S("Version"), S("2.1")}});
    QFile f(sourceDir() + S("/data/schemas/iqrt.xsd"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.bytes(S("SchemaText")), f.readAll()) << "the schema bytes travel unchanged";
    EXPECT_EQ(c->call(S("GetSchema"), {{S("Name"), S("IQRT_QV")}, {S("Version"), S("0.1")}}).serverResult, 2);

    // Without a ListName, the certificate list is FreeCertDict. Its first item must have an ItemId
    // and the expected display name.
    a = c->call(S("GetCertificateList"));
    const auto certs = TXMLNode::FromBytes(a.bytes(S("ListXml")));
    EXPECT_EQ(certs->Name(), S("FreeCertDict"));
    ASSERT_GE(certs->ChildCount(), 1);
    EXPECT_FALSE(certs->Child(0)->GetPathText(u"ItemId").isEmpty());
    EXPECT_EQ(certs->Child(0)->GetPathText(u"ItemName"), S("Иванов Иван Иванович"));

    a = c->call(S("GetConfiguration"));
    const auto cfg = TXMLNode::FromBytes(a.bytes(S("ConfigurationXml")));
    EXPECT_EQ(cfg->Name(), S("QrtCfgRecord"));
    EXPECT_EQ(cfg->GetPathText(u"RecordInfo/@RecordState"), S("draft"));

    a = c->call(S("GetServiceVersion"),
                {{S("ProgramVersion"), S("0.0.0.1")}, {S("ComponentVersion"), S("0")}});
    EXPECT_EQ(a.text(S("ComponentVersion")), S("1.0.0.0"));
    EXPECT_FALSE(a.text(S("ProgramVersion")).isEmpty());
    EXPECT_FALSE(a.text(S("ServiceVersion")).isEmpty());

    // In this plain-HTTP fixture every right flag answers 1. An unregistered TLS client answers 0
    // for them, as ServiceTls shows.
    a = c->call(S("TestClientCertificate"));
    for (const char* flag : {"Registered", "Append", "Change", "Sign", "ReportQueries", "FullCHQueries"}) {
        EXPECT_EQ(a.text(S(flag)), S("1")) << flag;
    }
}

// The bytes include values outside plain text, and they must come back unchanged from
// /admin/attachment. An empty AttachmentId is answered with a SOAP fault.
TEST_F(Service, AttachmentsAreStoredByIdentifier) {
    const QByteArray data("\x00\x01binary\xff", 10);
    Answer a = c->call(S("SendAttachment"), {{S("AttachmentId"), S("HASH-1")}, {S("Data"), b64(data)}});
    ASSERT_EQ(a.serverResult, 0);
    EXPECT_EQ(admin(S("/admin/attachment?id=HASH-1"), {}, "GET").body, data);
    a = c->call(S("SendAttachment"), {{S("AttachmentId"), QString()}, {S("Data"), b64(data)}});
    EXPECT_TRUE(a.isFault);
}

// Reads one counter from the text of GET /admin/state. It finds "what": and takes the digits right
// after it. Example: a body holding "records":12, answers 12 for "records". If the key is missing,
// the answer is -1. If a space or sign comes first, no digits are taken and the answer is 0.
long long stateCount(SoapTestClient& c, const char* what) {
    const Answer a = c.raw({}, S("/admin/state"), "GET", "text/plain");
    const QByteArray key = QByteArray("\"") + what + "\":";
    const qsizetype at = a.body.indexOf(key);
    if (at < 0) return -1;
    QByteArray digits;
    for (qsizetype i = at + key.size();
         i < a.body.size() && std::isdigit(static_cast<unsigned char>(a.body[i])); ++i)
        digits += a.body[i];
    return digits.toLongLong();
}

// A RequestId makes SendRecord repeatable. A repeat with the same key, even one padded with spaces
// like "  k-1 ", returns the first number and makes no record. Each check counts records through
// /admin/state against `before`.
TEST_F(Service, ARepeatedRequestIdGetsTheFirstAnswerInsteadOfASecondRecord) {
    const QByteArray xml = StoredDocumentBytes(*record());
    auto sendKeyed = [&](const QByteArray& x, const QString& key) {
        return c->call(S("SendRecord"), {{S("RecordXml"), b64(x)}, {S("RequestId"), key}});
    };
    const long long before = stateCount(*c, "records");
    const Answer first = sendKeyed(xml, S("k-1"));
    ASSERT_TRUE(first.ok()) << first.body.constData();
    const QString number = first.text(S("ServerNumber"));
    const Answer again = sendKeyed(xml, S("  k-1 "));
    ASSERT_TRUE(again.ok()) << again.body.constData();
    EXPECT_EQ(again.text(S("ServerNumber")), number);
    EXPECT_TRUE(again.text(S("Marker")).startsWith(S("QV-DB1:")));
    EXPECT_EQ(stateCount(*c, "records"), before + 1) << "the repeat made no record";
    const Answer other = sendKeyed(xml, S("k-2"));
    EXPECT_NE(other.text(S("ServerNumber")), number) << "another key is another record";
    EXPECT_NE(send(xml), number) << "without a key every send is a new record";
    EXPECT_EQ(stateCount(*c, "records"), before + 3);

    // A key is one request: other content or another operation under it is refused.
    const struct {
        const char* op;
        Params params;
    } misuse[] = {
        {"SendRecord", {{S("RecordXml"), b64(xml + " ")}, {S("RequestId"), S("k-1")}}},
        {"GetReport", {{S("QueryXml"), b64(xml)}, {S("RequestId"), S("k-1")}}},
        {"SendRecord", {{S("RecordXml"), b64(xml)}, {S("RequestId"), QString(65, u'x')}}},
    };
    for (const auto& m : misuse) {
        const Answer a = c->call(S(m.op), m.params);
        EXPECT_TRUE(a.isFault) << m.op;
        EXPECT_EQ(a.faultCode, S("soap:Client")) << a.faultString.toStdString();
    }
    EXPECT_EQ(stateCount(*c, "records"), before + 3);

    // The answer is lost after the bureau stored the record: the repeat finds it.
    admin(S("/admin/fault?drop=after&op=SendRecord&count=1"));
    const Answer lost = sendKeyed(xml, S("k-3"));
    EXPECT_NE(lost.curlCode, 0) << "the answer never arrived";
    EXPECT_EQ(stateCount(*c, "records"), before + 4) << "but the record was made";
    const Answer repeat = sendKeyed(xml, S("k-3"));
    ASSERT_TRUE(repeat.ok()) << repeat.body.constData();
    EXPECT_EQ(stateCount(*c, "records"), before + 4);
    EXPECT_EQ(state(repeat.text(S("ServerNumber"))).text(S("State")), S("2"))
        << "the number is that record's";
}

// The same key rule for new report queries: a repeat returns the same number and report, and the
// queries counter goes up once per distinct key.
TEST_F(Service, ARepeatedRequestIdOfANewReportQueryGetsTheSameQuery) {
    ReportQuery q = reportQuery(*s_schemas, "NPCHRecordQuery", "770112345699", true, lenderSigns);
    const Params params{
        {S("QueryXml"), b64(q.xml)}, {S("QueryDocument"), b64(q.consent)}, {S("RequestId"), S("q-1")}};
    const long long before = stateCount(*c, "queries");
    const Answer a = c->call(S("GetReport"), params);
    ASSERT_EQ(a.serverResult, 0) << a.body.constData();
    const Answer b = c->call(S("GetReport"), params);
    ASSERT_EQ(b.serverResult, 0) << b.body.constData();
    EXPECT_EQ(b.text(S("ServerNumber")), a.text(S("ServerNumber")));
    EXPECT_EQ(b.bytes(S("ReportXml")), a.bytes(S("ReportXml")));
    EXPECT_EQ(stateCount(*c, "queries"), before + 1);
    Params fresh = params;
    // The RequestId pair is the last entry of `params`, so only the key changes and the query is
    // otherwise identical.
    fresh.last().second = S("q-2");
    EXPECT_NE(c->call(S("GetReport"), fresh).text(S("ServerNumber")), a.text(S("ServerNumber")));
    EXPECT_EQ(stateCount(*c, "queries"), before + 2);
}

// A result= fault with op= and count=1 hits only the next call of that operation, and other
// operations are untouched. Without op=, count=2 hits the next two calls of any operation.
TEST_F(Service, InjectedServerResultsHitTheNextCallsOfTheirOperation) {
    for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 90}) {
        ASSERT_EQ(admin(S("/admin/fault?result=%1&op=GetServiceVersion&count=1").arg(code)).httpStatus, 200);
        EXPECT_EQ(c->call(S("GetSchemaList")).serverResult, 0) << "another operation is not hit";
        EXPECT_EQ(c->call(S("GetServiceVersion")).serverResult, code);
        EXPECT_EQ(c->call(S("GetServiceVersion")).serverResult, 0) << "count=1 is used up";
    }
    admin(S("/admin/fault?result=6&count=2"));
    EXPECT_EQ(c->call(S("GetSchemaList")).serverResult, 6);
    EXPECT_EQ(c->call(S("GetTicket"), {{S("ServerNumber"), S("x")}}).serverResult, 6);
    EXPECT_EQ(c->call(S("GetSchemaList")).serverResult, 0);
}

TEST_F(Service, InjectedTransportFaults) {
    // drop without after closes the connection without a full answer. Depending on timing, libcurl
    // reports one of three errors, so any of them is accepted.
    admin(S("/admin/fault?drop&count=1"));
    Answer a = c->call(S("GetSchemaList"));
    EXPECT_TRUE(a.curlCode == CURLE_PARTIAL_FILE || a.curlCode == CURLE_GOT_NOTHING ||
                a.curlCode == CURLE_RECV_ERROR)
        << a.curlCode << " " << a.curlError.toStdString();
    EXPECT_EQ(c->call(S("GetSchemaList")).serverResult, 0) << "the next call is served again";

    // An injected HTTP status gives no SOAP body. It is therefore not a fault, and serverResult
    // stays -1.
    admin(S("/admin/fault?http=503&count=1"));
    a = c->call(S("GetSchemaList"));
    EXPECT_EQ(a.httpStatus, 503);
    EXPECT_FALSE(a.isFault);
    EXPECT_EQ(a.serverResult, -1);

    // The delay is 300 ms, and the lower bound of 290 ms leaves room for timer granularity.
    admin(S("/admin/fault?delay=300&op=GetSchemaList&count=1"));
    QElapsedTimer t;
    t.start();
    a = c->call(S("GetSchemaList"));
    EXPECT_GE(t.elapsed(), 290);
    EXPECT_EQ(a.serverResult, 0);

    // A non-numeric result value is refused with 400. A fault without count is reported by GET
    // /admin/fault as its own text, result=7, until DELETE clears it.
    EXPECT_EQ(admin(S("/admin/fault?result=abc")).httpStatus, 400);
    admin(S("/admin/fault?result=7"));
    EXPECT_EQ(admin(S("/admin/fault"), {}, "GET").body.trimmed(), QByteArray("result=7"));
    admin(S("/admin/fault"), {}, "DELETE");
    EXPECT_EQ(c->call(S("GetSchemaList")).serverResult, 0);
}

TEST_F(Service, MalformedRequestsGetSoapFaultsAndNeverStopTheService) {
    // Bodies that are not SOAP, an unknown operation, a parameter that is not base64, and a
    // document with a DOCTYPE entity are each answered with HTTP 500 and a soap:Client fault.
    const QList<QByteArray> bad = {
        QByteArray("garbage"),
        QByteArray("<notsoap/>"),
        SoapTestClient::envelope(S("NoSuchOperation"), {}),
        SoapTestClient::envelope(S("SendRecord"), {{S("RecordXml"), S("###")}}),
        QByteArray("<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"),
    };
    for (const auto& body : bad) {
        const Answer a = c->raw(body);
        EXPECT_EQ(a.httpStatus, 500) << body.constData();
        EXPECT_TRUE(a.isFault) << body.constData();
        EXPECT_EQ(a.faultCode, S("soap:Client")) << body.constData();
        EXPECT_FALSE(a.faultString.isEmpty());
    }
    QByteArray huge = SoapTestClient::envelope(S("SendAttachment"),
                                               {{S("AttachmentId"), S("big")}, {S("Data"), S("QQ==")}});
    // Padding pushes the body one byte past 64 MiB, and it must be answered with a fault too. The
    // service must still be running, and a new client must still be served.
    huge.append(QByteArray(64 * 1024 * 1024 + 1, ' '));
    const Answer a = c->raw(huge);
    EXPECT_EQ(a.httpStatus, 500) << a.curlError.toStdString();
    EXPECT_TRUE(a.isFault);
    EXPECT_TRUE(s_service->running());
    SoapTestClient fresh(s_service->base());
    EXPECT_EQ(fresh.call(S("GetServiceVersion")).serverResult, 0);
}

TEST(ServiceLife, StateAndSwitchesSurviveARestart) {
    sign::ensureGostEngine();
    QTemporaryDir dir;
    const QString data = dir.path() + S("/data");
    QString number, marker;
    {
        // With --processing-delay 400, the record is still in state 0 right after it is sent, and
        // no text document exists yet (3). The message posted before shutdown must survive the
        // restart.
        ServiceProcess s(data, {S("--plain-http"), S("--processing-delay"), S("400")});
        SoapTestClient c(s.base());
        const auto schemas = std::make_unique<SchemaCatalog>();
        schemas->load(sourceDir() + S("/data/schemas"));
        const QByteArray xml = StoredDocumentBytes(*demoRecord(*schemas->latest(S("IQRT_QV")), true));
        Answer a =
            c.call(S("SendRecord"), {{S("RecordXml"), b64(xml)}, {S("RequestId"), S("before-restart")}});
        number = a.text(S("ServerNumber"));
        a = c.call(S("GetDocumentState"), {{S("ServerNumber"), number}});
        EXPECT_EQ(a.text(S("State")), S("0")) << "not processed before the delay";
        EXPECT_EQ(c.call(S("GetTextDocument"), {{S("ServerNumber"), number}}).serverResult, 3);
        marker = a.text(S("Marker"));
        c.raw("kept", S("/admin/message?topic=T"), "POST", "text/plain");
    }
    // Waiting longer than the processing delay lets the record show as processed, state 2, after
    // the restart.
    QThread::msleep(450);
    // The same fault syntax is accepted on the command line, comma-separated. --report-not-ready 1
    // makes the first answer to a new report query 3 ("not ready"), though the query still gets
    // its number.
    ServiceProcess s(data, {S("--plain-http"), S("--fault"), S("result=7,op=GetServiceVersion,count=1"),
                            S("--report-not-ready"), S("1")});
    SoapTestClient c(s.base());
    EXPECT_EQ(c.call(S("GetServiceVersion")).serverResult, 7);
    EXPECT_EQ(c.call(S("GetServiceVersion")).serverResult, 0);
    Answer a = c.call(S("GetDocumentState"), {{S("Marker"), marker}, {S("ServerNumber"), number}});
    // The database keeps its name and generation across the restart, so the marker from before the
    // restart is still accepted. The RequestId store also survives, returning the old number.
    ASSERT_EQ(a.serverResult, 0) << "the marker of before the restart is still this database's";
    EXPECT_EQ(a.text(S("State")), S("2"));
    EXPECT_EQ(c.call(S("GetCorrespondence")).text(S("RegistrationNumber")).isEmpty(), false);
    {
        const auto schemas = std::make_unique<SchemaCatalog>();
        schemas->load(sourceDir() + S("/data/schemas"));
        const QByteArray xml = StoredDocumentBytes(*demoRecord(*schemas->latest(S("IQRT_QV")), true));
        EXPECT_EQ(c.call(S("SendRecord"), {{S("RecordXml"), b64(xml)}, {S("RequestId"), S("before-restart")}})
                      .text(S("ServerNumber")),
                  number)
            << "request keys are kept with the records";
    }

    const BureauKeys lender(data + S("/pki/client.pem"), data + S("/pki/client.key"));
    const auto schemas = std::make_unique<SchemaCatalog>();
    schemas->load(sourceDir() + S("/data/schemas"));
    const ReportQuery q =
        reportQuery(*schemas, "NPCHRecordQuery", "770112345678", true, [&](const QByteArray& t) {
            return lender.signBlock(t, QDateTime::currentDateTime(), sign::kClientSignerId);
        });
    a = c.call(S("GetReport"), {{S("QueryXml"), b64(q.xml)}, {S("QueryDocument"), b64(q.consent)}});
    EXPECT_EQ(a.serverResult, 3) << "the first answer to a new query: not ready, with its number";
    ASSERT_FALSE(a.text(S("ServerNumber")).isEmpty());
    a = c.call(S("GetReport"), {{S("ServerNumber"), a.text(S("ServerNumber"))}});
    EXPECT_EQ(a.serverResult, 0);
}

// Without --plain-http, the service speaks TLS only and needs a client certificate from its own
// CA. A missing certificate, a certificate from another CA, and plain HTTP are all refused.
TEST(ServiceTls, GostTlsWithClientCertificates) {
    sign::ensureGostEngine();
    QTemporaryDir dir;
    const QString data = dir.path() + S("/data");
    ServiceProcess s(data, {});
    ASSERT_GT(s.port(), 0);
    const PkiFiles pki = PkiFiles::in(data + S("/pki"));

    SoapTestClient good(s.base(true));
    good.setTls(pki.caCert, pki.clientCert, pki.clientKey);
    const Answer a = good.call(S("TestClientCertificate"));
    ASSERT_EQ(a.serverResult, 0) << a.curlError.toStdString();
    EXPECT_EQ(a.text(S("Registered")), S("1"));
    EXPECT_TRUE(a.text(S("CertificateText")).contains(S("Иванов Иван Иванович")));

    SoapTestClient none(s.base(true));
    none.setTls(pki.caCert, {}, {});
    EXPECT_NE(none.call(S("GetServiceVersion")).curlCode, 0) << "no client certificate, no channel";

    QTemporaryDir other;
    const PkiFiles stranger = ensureDemoPki(other.path());
    SoapTestClient foreign(s.base(true));
    foreign.setTls(pki.caCert, stranger.clientCert, stranger.clientKey);
    EXPECT_NE(foreign.call(S("GetServiceVersion")).curlCode, 0) << "a certificate of another CA is refused";

    SoapTestClient plain(s.base(false));
    EXPECT_NE(plain.call(S("GetServiceVersion")).httpStatus, 200) << "no plain HTTP on a TLS service";

    // A lender certificate of the same CA that the bureau does not know: the test mode.
    const QString guestCert = dir.path() + S("/guest.pem"), guestKey = dir.path() + S("/guest.key");
    issueLenderCertificate(pki, S("Сидоров Сидор"), guestCert, guestKey);
    SoapTestClient guest(s.base(true));
    guest.setTls(pki.caCert, guestCert, guestKey);
    Answer t = guest.call(S("TestClientCertificate"));
    ASSERT_EQ(t.serverResult, 0) << t.curlError.toStdString();
    for (const char* flag : {"Registered", "Append", "Change", "Sign", "ReportQueries", "BureauAdmin"}) {
        EXPECT_EQ(t.text(S(flag)), S("0")) << flag;
    }
    EXPECT_EQ(guest.call(S("GetConfiguration")).serverResult, 1);
    EXPECT_EQ(guest.call(S("SendRecord"), {{S("RecordXml"), b64("<x/>")}}).serverResult, 0)
        << "test data is taken";
    QFile f(guestCert);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray pem = f.readAll();
    EXPECT_EQ(guest.raw(pem, S("/admin/client?rights=Append,Sign"), "POST", "text/plain").httpStatus, 403)
        << "only the bureau's administrators register certificates";

    // Registered with two rights, it has exactly those.
    ASSERT_EQ(good.raw(pem, S("/admin/client?rights=Append,Sign"), "POST", "text/plain").httpStatus, 200);
    t = guest.call(S("TestClientCertificate"));
    EXPECT_EQ(t.text(S("Registered")), S("1"));
    EXPECT_EQ(t.text(S("Append")), S("1"));
    EXPECT_EQ(t.text(S("Sign")), S("1"));
    EXPECT_EQ(t.text(S("Change")), S("0"));
    EXPECT_EQ(t.text(S("ReportQueries")), S("0"));
    EXPECT_EQ(guest.call(S("GetReport"), {{S("QueryXml"), QString()}}).serverResult, 1)
        << "no right to report queries";
    EXPECT_EQ(guest.call(S("SendRecordRequest"), {{S("RequestXml"), QString()}}).serverResult, 1)
        << "no right to change";
    EXPECT_EQ(guest.call(S("GetConfiguration")).serverResult, 0);

    // Request keys belong to their client: the same key from another certificate is another record.
    const Params keyed{{S("RecordXml"), b64("<x/>")}, {S("RequestId"), S("shared-key")}};
    const QString mine = good.call(S("SendRecord"), keyed).text(S("ServerNumber"));
    ASSERT_FALSE(mine.isEmpty());
    EXPECT_EQ(good.call(S("SendRecord"), keyed).text(S("ServerNumber")), mine);
    const QString theirs = guest.call(S("SendRecord"), keyed).text(S("ServerNumber"));
    ASSERT_FALSE(theirs.isEmpty());
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(guest.call(S("SendRecord"), keyed).text(S("ServerNumber")), theirs);
}

// The second lender is registered by the first. An acknowledgement by the first lender does not
// hide the message from the second, whose own walk still shows it.
TEST(ServiceTls, EachLenderAcknowledgesCorrespondenceForItselfOnly) {
    sign::ensureGostEngine();
    QTemporaryDir dir;
    const QString data = dir.path() + S("/data");
    ServiceProcess s(data, {});
    ASSERT_GT(s.port(), 0);
    const PkiFiles pki = PkiFiles::in(data + S("/pki"));
    SoapTestClient first(s.base(true));
    first.setTls(pki.caCert, pki.clientCert, pki.clientKey);
    const QString otherCert = dir.path() + S("/other.pem"), otherKey = dir.path() + S("/other.key");
    issueLenderCertificate(pki, S("Петров Пётр"), otherCert, otherKey);
    QFile f(otherCert);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ASSERT_EQ(first.raw(f.readAll(), S("/admin/client?rights=Append,Sign"), "POST", "text/plain").httpStatus,
              200);
    SoapTestClient second(s.base(true));
    second.setTls(pki.caCert, otherCert, otherKey);

    const QString number =
        QString::fromUtf8(first.raw("text", S("/admin/message?topic=T"), "POST", "text/plain").body)
            .trimmed();
    ASSERT_FALSE(number.isEmpty());
    auto next = [](SoapTestClient& c, const Params& p = {}) {
        const Answer a = c.call(S("GetCorrespondence"), p);
        EXPECT_EQ(a.serverResult, 0) << a.curlError.toStdString();
        return a.text(S("RegistrationNumber"));
    };
    EXPECT_EQ(next(first), number);
    EXPECT_EQ(next(first, {{S("Acknowledged"), number}}), QString());
    EXPECT_EQ(next(second, {{S("After"), number}}), QString());
    EXPECT_EQ(next(second), number) << "another lender's acknowledgement is not this one's";
    EXPECT_EQ(next(first), QString());
}

} // namespace

namespace {

// The executable's path is fixed at build time. --help must exit 0 and name every switch,
// including the drop=after fault form. Each bad command line must exit non-zero with a message on
// stderr: ports 0 and 70000, an unknown switch, and a fault with a non-numeric result.
TEST(ServiceCommandLine, HelpListsTheSwitchesAndMistakesAreRefused) {
    QProcess p;
    p.start(QStringLiteral(QV_BUREAU_SERVICE_EXE), {QStringLiteral("--help")});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const QByteArray help = p.readAllStandardOutput();
    for (const char* sw :
         {"--port", "--data", "--plain-http", "--fault", "--processing-delay", "--report-not-ready",
          "--register-client", "--demo-data", "--head-timeout", "--per-address", "drop=after"}) {
        EXPECT_TRUE(help.contains(sw)) << sw;
    }
    QTemporaryDir dir;
    for (const QStringList& args :
         {QStringList{QStringLiteral("--port"), QStringLiteral("0")},
          QStringList{QStringLiteral("--data"), dir.path(), QStringLiteral("--bogus")},
          QStringList{QStringLiteral("--data"), dir.path(), QStringLiteral("--fault"),
                      QStringLiteral("result=x")},
          QStringList{QStringLiteral("--data"), dir.path(), QStringLiteral("--port"),
                      QStringLiteral("70000")}}) {
        p.start(QStringLiteral(QV_BUREAU_SERVICE_EXE), args);
        ASSERT_TRUE(p.waitForFinished(20000)) << args.join(u' ').toStdString();
        EXPECT_NE(p.exitCode(), 0) << args.join(u' ').toStdString();
        EXPECT_FALSE(p.readAllStandardError().isEmpty());
    }
}

} // namespace
