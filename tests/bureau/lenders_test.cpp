// Lenders kept apart over GOST TLS: two registered lenders, a supervisor and an unregistered certificate
// read each other's records, documents, tickets, slots and reports by number, and only the owner gets them.
#include "servicefixture.h"

#include "bureau/bureau.h"
#include "bureau/keys.h"
#include "bureau/schemacatalog.h"
#include "common/cp1251.h"
#include "sign/gostengine.h"
#include "sign/signedtext.h"
#include "xml/xmlnode.h"

#include <QDateTime>
#include <QFile>

using namespace qv;
using namespace qv::bureau;

namespace {

// One certificate's view of the service: its TLS client and its signing key.
struct Lender {
    // Both paths name the same certificate, so the TLS identity a call arrives with and the
    // signature it carries always belong to one lender.
    QString cert, key;
    // Stays empty for the supervisor and for any lender made without rights, since only the
    // registration in `lender` fills it.
    QString thumbprint; // as the service registered it
    std::unique_ptr<SoapTestClient> client;
    std::unique_ptr<BureauKeys> keys;

    // The constructor builds both the TLS client and the signing keys, so `call` and `signs` need
    // no further setup; the PKI's CA certificate is the trust root for every lender.
    Lender(const ServiceProcess& s, const PkiFiles& pki, QString certFile, QString keyFile)
        : cert(std::move(certFile)), key(std::move(keyFile)) {
        client = std::make_unique<SoapTestClient>(s.base(true));
        client->setTls(pki.caCert, cert, key);
        keys = std::make_unique<BureauKeys>(cert, key);
    }
    Answer call(const char* op, const Params& params = {}) { return client->call(S(op), params); }
    // Wraps `body` in a signed block stamped with the current time under the client signer id; it
    // is used for signed documents and for consents.
    QByteArray signs(const QByteArray& body) const {
        return keys->signBlock(body, QDateTime::currentDateTime(), sign::kClientSignerId);
    }
    // Returns an empty array when the certificate file cannot be opened; the registration in
    // `lender` would then post that empty body.
    QByteArray certificateBytes() const {
        QFile f(cert);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

class Lenders : public ::testing::Test {
protected:
    // The order matters: the GOST engine comes before any TLS or signing, the service before `pki`
    // because its files live in the service's data directory, and the supervisor before `a`, `b`
    // and `guest` because `lender` registers them through the supervisor's client.
    void SetUp() override {
        sign::ensureGostEngine();
        service = std::make_unique<ServiceProcess>(dir.path() + S("/data"), QStringList{});
        ASSERT_GT(service->port(), 0);
        pki = PkiFiles::in(service->data() + S("/pki"));
        schemas.load(S(QV_TEST_SOURCE_DIR) + S("/data/schemas"));
        // The demo lender of the service's PKI has every right, the bureau's supervision among them.
        supervisor = std::make_unique<Lender>(*service, pki, pki.clientCert, pki.clientKey);
        a = lender("Банк А", "Append,Change,Sign,ReportQueries,FullCHQueries");
        b = lender("Банк Б", "Append,Change,Sign,ReportQueries,FullCHQueries");
        guest = lender("Гость", nullptr);
    }

    // Files are numbered by `issued`, so no two lenders of one fixture share a path: `a` gets
    // 1.pem, `b` 2.pem and `guest` 3.pem.
    std::unique_ptr<Lender> lender(const char* name, const char* rights) {
        const QString base = dir.path() + u'/' + QString::number(++issued);
        issueLenderCertificate(pki, S(name), base + S(".pem"), base + S(".key"));
        auto l = std::make_unique<Lender>(*service, pki, base + S(".pem"), base + S(".key"));
        // A null `rights` leaves the certificate unknown to the service; that is what makes
        // `guest` an unregistered caller.
        if (rights) {
            // The raw certificate PEM is posted with the rights in the query string, and the 200
            // answer's body holds the thumbprint followed by white space that is trimmed away.
            const Answer r = supervisor->client->raw(
                l->certificateBytes(), S("/admin/client?rights=%1").arg(S(rights)), "POST", "text/plain");
            EXPECT_EQ(r.httpStatus, 200) << r.body.constData();
            l->thumbprint = QString::fromUtf8(r.body).trimmed();
        }
        return l;
    }

    // A record of `who` taken through every state to its ticket; returns its number.
    QString storedRecordOf(Lender& who) {
        const QByteArray xml = StoredDocumentBytes(*demoRecord(*schemas.latest(S("IQRT_QV")), true));
        // Sending the record, fetching its text and sending that text back signed must run in this
        // order, because the signed document is the text the service produced for this number.
        const Answer sent = who.call("SendRecord", {{S("RecordXml"), b64(xml)}});
        EXPECT_TRUE(sent.ok()) << sent.body.constData() << sent.curlError.toStdString();
        const QString number = sent.text(S("ServerNumber"));
        const QByteArray doc =
            who.call("GetTextDocument", {{S("ServerNumber"), number}}).bytes(S("Document"));
        const Answer signedDoc = who.call(
            "SendSignedDocument", {{S("ServerNumber"), number}, {S("Document"), b64(who.signs(doc))}});
        EXPECT_EQ(signedDoc.serverResult, 0);
        // The record must reach state 4 before its number is returned; the checks in the tests
        // compare against this same state to show that refused calls changed nothing.
        EXPECT_EQ(who.call("GetDocumentState", {{S("ServerNumber"), number}}).text(S("State")), S("4"));
        return number;
    }

    // A slot query (natural person) or a report query about the demo record's subject.
    QByteArray query(const char* root, const char* inn) {
        // The surname and INN set here match those in `consentText`, so a report query and its
        // consent name one subject unless a case changes the INN on purpose.
        const SchemaEntry* q = schemas.latest(S("CH_QUERY"));
        auto node = q->topElement(S(root))->BuildFromSchemaElement(true, false, true);
        node->SetAttr(S("schema"), q->name);
        node->SetAttr(S("version"), q->version);
        node->SetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName", S("ПЕТРОВ"));
        node->SetPathText(u"VisualPart/NPRegInfo/INN", S(inn));
        return StoredDocumentBytes(*node);
    }
    static QByteArray consentText(const char* inn) {
        return cp1251::encode(
            S("Подтверждение наличия согласия субъекта\r\nПоля запроса:\r\nФамилия: [ПЕТРОВ]\r\n"
              "ИНН: [%1]\r\n")
                .arg(S(inn)));
    }

    QTemporaryDir dir;
    std::unique_ptr<ServiceProcess> service;
    PkiFiles pki;
    SchemaCatalog schemas;
    int issued = 0;
    std::unique_ptr<Lender> supervisor, a, b, guest;
};

// The subject's INN, shared by the queries and by the consents that are meant to match them.
const char* kInn = "770112345678";

TEST_F(Lenders, RecordsDocumentsAndTicketsAreReadOnlyByTheLenderThatSentThem) {
    const QString number = storedRecordOf(*a);
    const QByteArray ticket = a->call("GetTicket", {{S("ServerNumber"), number}}).bytes(S("Ticket"));
    ASSERT_FALSE(ticket.isEmpty());
    const Params byNumber{{S("ServerNumber"), number}};
    const Params signedByB{{S("ServerNumber"), number}, {S("Document"), b64(b->signs("x"))}};
    // Each case is one caller trying one operation on A's number, and every one of them must be
    // refused.
    struct Case {
        const char* who;
        Lender* caller;
        const char* op;
        Params params;
    };
    const QList<Case> cases = {
        {"another lender", b.get(), "GetDocumentState", byNumber},
        {"another lender", b.get(), "GetTextDocument", byNumber},
        {"another lender", b.get(), "GetTicket", byNumber},
        {"another lender", b.get(), "SendSignedDocument", signedByB},
        {"an unregistered certificate", guest.get(), "GetDocumentState", byNumber},
        {"an unregistered certificate", guest.get(), "GetTextDocument", byNumber},
        {"an unregistered certificate", guest.get(), "GetTicket", byNumber},
        {"the supervisor", supervisor.get(), "GetTicket", byNumber},
    };
    for (const auto& k : cases) {
        const Answer r = k.caller->call(k.op, k.params);
        EXPECT_EQ(r.curlCode, 0) << r.curlError.toStdString();
        // A result of 1 is the refusal; a transport failure would already show as a nonzero
        // `curlCode`.
        EXPECT_EQ(r.serverResult, 1) << k.who << " " << k.op;
        // An output counts as withheld when it is empty or "0", because a refused answer may still
        // carry a zero state.
        for (const char* output : {"Document", "Ticket", "State"})
            EXPECT_TRUE(r.text(S(output)).isEmpty() || r.text(S(output)) == S("0")) << k.who << " " << k.op;
    }
    const Answer own = a->call("GetDocumentState", byNumber);
    EXPECT_EQ(own.text(S("State")), S("4")) << "the refused signed document changed nothing";
    EXPECT_EQ(a->call("GetTicket", byNumber).bytes(S("Ticket")), ticket);
    // A number that exists nowhere answers 2, not the 1 of a foreign record, so the two cases stay
    // apart.
    EXPECT_EQ(b->call("GetDocumentState", {{S("ServerNumber"), S("1999-999999")}}).serverResult, 2)
        << "an unknown number is still unknown";

    // A certificate in the test mode keeps its own records apart too.
    const Answer test = guest->call("SendRecord", {{S("RecordXml"), b64("<x/>")}});
    ASSERT_TRUE(test.ok());
    const Params testNumber{{S("ServerNumber"), test.text(S("ServerNumber"))}};
    // The unregistered certificate reads its own record (0), while a registered lender gets the
    // refusal (1).
    EXPECT_EQ(guest->call("GetDocumentState", testNumber).serverResult, 0);
    EXPECT_EQ(a->call("GetDocumentState", testNumber).serverResult, 1);
}

TEST_F(Lenders, SlotQueriesFindOnlyTheCallersRecordsUnlessItSupervises) {
    const QString number = storedRecordOf(*a);
    const QByteArray slotQuery = query("NPRecordQuery", kInn);
    auto ask = [&](Lender& who) {
        return who.call("SendRecordRequest", {{S("RequestXml"), b64(slotQuery)}});
    };

    const Answer fromB = ask(*b);
    ASSERT_EQ(fromB.serverResult, 0) << fromB.body.constData();
    // An answer shorter than 40 bytes is taken as one that lists no entries, since B has no record
    // of its own about this subject.
    EXPECT_LT(fromB.bytes(S("AnswerXml")).size(), 40) << "another lender's record is no slot of B's";
    // A owns the record and the supervisor oversees every lender, so both must find an entry whose
    // note names A's record number.
    for (Lender* who : {a.get(), supervisor.get()}) {
        const Answer found = ask(*who);
        ASSERT_EQ(found.serverResult, 0);
        const auto answer = TXMLNode::FromBytes(found.bytes(S("AnswerXml")));
        ASSERT_EQ(answer->Name(), S("QueryResult"));
        EXPECT_TRUE(answer->GetPathText(u"VisualPart/Entry/Note").contains(number));
    }

    const Answer mine = ask(*a);
    // The item is addressed by A's query number together with the Id of the first entry in its
    // answer.
    const Params item{
        {S("QueryServerNumber"), mine.text(S("ServerNumber"))},
        {S("ItemId"), TXMLNode::FromBytes(mine.bytes(S("AnswerXml")))->GetPathText(u"VisualPart/Entry/Id")}};
    EXPECT_EQ(a->call("GetRecordByQuery", item).serverResult, 0);
    EXPECT_EQ(b->call("GetRecordByQuery", item).serverResult, 1) << "A's slot query is A's";
    // An unknown query number answers 2, which keeps it apart from the 1 that B gets for A's
    // query.
    EXPECT_EQ(
        b->call("GetRecordByQuery", {{S("QueryServerNumber"), S("Q1999-000001")}, {S("ItemId"), S("1")}})
            .serverResult,
        2);
}

TEST_F(Lenders, ReportsBelongToTheirQueryAndTheConsentToItsCallerAndSubject) {
    storedRecordOf(*a);
    const QByteArray report = query("NPCHRecordQuery", kInn);
    auto ask = [&](Lender& who, const QByteArray& consent) {
        return who.call("GetReport", {{S("QueryXml"), b64(report)}, {S("QueryDocument"), b64(consent)}});
    };
    struct Case {
        const char* what;
        QByteArray consent;
        int result;
    };
    // Only a consent that B signed itself, for the same INN and with both fields present, gets a
    // report; each other case varies exactly one of the signer, the subject, the fields or the
    // signature.
    const QList<Case> cases = {
        {"signed by another registered lender", a->signs(consentText(kInn)), 1},
        {"signed for another subject", b->signs(consentText("500000000000")), 1},
        {"naming no subject", b->signs(cp1251::encode(S("Подтверждение наличия согласия субъекта\r\n"))), 1},
        {"unsigned", consentText(kInn), 1},
        {"B's own consent for this subject", b->signs(consentText(kInn)), 0},
    };
    for (const auto& k : cases) {
        const Answer r = ask(*b, k.consent);
        EXPECT_EQ(r.serverResult, k.result) << k.what << r.body.constData();
        // The contract number comes from the demo record that A stored, so B's report must include
        // data sent by another lender.
        if (k.result == 0) {
            // The bureau's report covers every lender's data about the subject.
            EXPECT_EQ(TXMLNode::FromBytes(r.bytes(S("ReportXml")))
                          ->GetPathText(u"VisualPart/Credits/Credit/ContractNumber"),
                      S("КД2024001"));
        }
    }

    const Answer mine = ask(*a, a->signs(consentText(kInn)));
    ASSERT_EQ(mine.serverResult, 0) << mine.body.constData();
    const Params byNumber{{S("ServerNumber"), mine.text(S("ServerNumber"))}};
    // Fetching the report again by its server number must return exactly the bytes of the first
    // answer.
    EXPECT_EQ(a->call("GetReport", byNumber).bytes(S("ReportXml")), mine.bytes(S("ReportXml")));
    // Even the supervisor is refused here, so a stored report belongs to the caller of its query
    // alone.
    for (Lender* other : {b.get(), supervisor.get(), guest.get()}) {
        const Answer r = other->call("GetReport", byNumber);
        EXPECT_EQ(r.serverResult, 1);
        EXPECT_TRUE(r.text(S("ReportXml")).isEmpty());
    }
}

} // namespace

// A message for one lender reaches that lender only, and cannot be acknowledged or walked past by another;
// a message for every lender reaches each of them.
TEST_F(Lenders, MessagesAreReadOnlyByTheLenderTheyAreFor) {
    // Stops early, because the message to A is addressed by this thumbprint.
    ASSERT_FALSE(a->thumbprint.isEmpty());
    auto post = [&](const QString& path) {
        const Answer r = supervisor->client->raw("Текст", path, "POST", "text/plain");
        EXPECT_EQ(r.httpStatus, 200) << r.body.constData();
        return QString::fromUtf8(r.body).trimmed();
    };
    // A is addressed by its thumbprint in lower case; the answer body, trimmed, is the message's
    // registration number.
    const QString toA = post(S("/admin/message?topic=A&to=%1").arg(a->thumbprint.toLower()));
    const QString toAll = post(S("/admin/message?topic=All"));
    // The numbers of one lender's walk, each acknowledged by the next call.
    auto walk = [](Lender& who) {
        QStringList got;
        QString last;
        for (int i = 0; i < 5; ++i) {
            const Answer r = who.call("GetCorrespondence", {{S("Acknowledged"), last}});
            EXPECT_EQ(r.serverResult, 0) << r.body.constData();
            last = r.text(S("RegistrationNumber"));
            if (last.isEmpty()) break;
            got << last;
        }
        return got;
    };
    // Another lender names the message: it is not known to it, and acknowledging it does nothing.
    EXPECT_EQ(b->call("GetCorrespondence", {{S("After"), toA}}).serverResult, 2);
    // Walking acknowledges the last message through the call that comes back empty, so B's second
    // walk finds nothing left.
    EXPECT_EQ(walk(*b), QStringList{toAll});
    EXPECT_EQ(walk(*a), (QStringList{toA, toAll}));
    EXPECT_TRUE(walk(*b).isEmpty());
}
