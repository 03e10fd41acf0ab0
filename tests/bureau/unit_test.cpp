/*
 * Unit tests that need no running service: SOAP requests are parsed from envelopes the env helper
 * builds, base64 parameters are decoded, and fault rules are parsed and described. The injector is
 * also checked: it spends each rule's count per matching operation. Rights lists are parsed and
 * written back. Every refused input must raise the specific error type the tests expect: a client
 * SoapFault, or std::invalid_argument.
 */
#include "bureau/faults.h"
#include "bureau/rights.h"
#include "bureau/soap.h"

#include <gtest/gtest.h>

using namespace qv::bureau;

namespace {

// Wraps a body fragment in a SOAP envelope whose q prefix is bound to the service namespace, so
// each test writes only the operation element.
QByteArray env(const QString& body) {
    return (QStringLiteral("<?xml version=\"1.0\"?><soap:Envelope "
                           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "xmlns:q=\"urn:quorvel:bureau:input:1\"><soap:Body>") +
            body + QStringLiteral("</soap:Body></soap:Envelope>"))
        .toUtf8();
}

} // namespace

TEST(Soap, ReadsOperationAndParametersOfTheServiceNamespace) {
    const auto rq = parseSoapRequest(env(QStringLiteral(
        "<q:GetDocumentState><q:Marker>QV-DB1:4</q:Marker><q:ServerNumber>2026-000001</q:ServerNumber>"
        "<other xmlns=\"urn:x\">ignored</other></q:GetDocumentState>")));
    EXPECT_EQ(rq.operation, QStringLiteral("GetDocumentState"));
    EXPECT_EQ(rq.text(QStringLiteral("Marker")), QStringLiteral("QV-DB1:4"));
    EXPECT_EQ(rq.text(QStringLiteral("ServerNumber")), QStringLiteral("2026-000001"));
    // An element from another namespace inside the operation is not taken as a parameter.
    EXPECT_FALSE(rq.has(QStringLiteral("other")));
}

TEST(Soap, RefusesWhatIsNoServiceRequest) {
    // Every input here must be refused as a client fault. They are: not XML, a root other than an
    // envelope, an empty body, an operation from another namespace, two operations, a parameter
    // with element content, a document type declaration with an entity, and an unclosed element.
    const QList<QByteArray> bad = {
        QByteArray("not xml"),
        QByteArray("<a/>"),
        env(QString()),
        env(QStringLiteral("<x:Op xmlns:x=\"urn:other\"/>")),
        env(QStringLiteral("<q:A/><q:B/>")),
        env(QStringLiteral("<q:SendRecord><q:RecordXml><b>nested</b></q:RecordXml></q:SendRecord>")),
        QByteArray("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><x/>"),
        env(QStringLiteral("<q:SendRecord>")),
    };
    for (const auto& body : bad) {
        try {
            parseSoapRequest(body);
            ADD_FAILURE() << "accepted: " << body.constData();
        } catch (const SoapFault& f) {
            EXPECT_TRUE(f.isClientFault());
        }
    }
}

TEST(Soap, Base64IsStrictButSkipsWhiteSpace) {
    // CR, LF and spaces inside the value are skipped, leaving "YWJjZA==", which decodes to "abcd";
    // empty text decodes to empty bytes.
    EXPECT_EQ(decodeBase64Param(u"YWJj\r\n ZA==", QStringLiteral("X")), QByteArray("abcd"));
    EXPECT_EQ(decodeBase64Param(u"", QStringLiteral("X")), QByteArray());
    // Refused: a character outside the alphabet, six characters with no padding, and a single
    // character.
    for (const char16_t* bad : {u"YWJ*", u"YWJjZA", u"Y"}) {
        EXPECT_THROW(decodeBase64Param(QStringView(bad), QStringLiteral("X")), SoapFault)
            << QString::fromUtf16(bad).toStdString();
    }
}

TEST(Faults, ParsesRulesAndRefusesNonsense) {
    // A rule is comma-separated key=value pairs; count becomes the number of uses still left.
    const FaultRule r = parseFaultRule(QStringLiteral("result=6,op=SendRecord,count=2"));
    EXPECT_EQ(r.kind, FaultKind::Result);
    EXPECT_EQ(r.value, 6);
    EXPECT_EQ(r.operation, QStringLiteral("SendRecord"));
    EXPECT_EQ(r.remaining, 2);
    EXPECT_EQ(parseFaultRule(QStringLiteral("drop")).kind, FaultKind::Drop);
    const FaultRule after = parseFaultRule(QStringLiteral("drop=after,op=SendRecord"));
    EXPECT_EQ(after.kind, FaultKind::Drop);
    EXPECT_EQ(describeFaultRule(after), QStringLiteral("drop=after,op=SendRecord"));
    // The described form of drop=before is plain "drop", so before is the default drop.
    EXPECT_EQ(describeFaultRule(parseFaultRule(QStringLiteral("drop=before"))), QStringLiteral("drop"));
    // "&" separates pairs as well as ",".
    EXPECT_EQ(parseFaultRule(QStringLiteral("http=503&count=1")).value, 503);
    // Refused: empty text, an operation with no action, a non-numeric result, two actions, an
    // unknown operation, HTTP 200, a count of 0, an unknown key and an unknown drop form.
    for (const char* bad : {"", "op=SendRecord", "result=x", "result=1,drop", "op=NoSuchOp,drop", "http=200",
                            "drop,count=0", "colour=red", "drop=later"}) {
        EXPECT_THROW(parseFaultRule(QString::fromLatin1(bad)), std::invalid_argument) << bad;
    }
}

TEST(Faults, RulesApplyToTheirOperationForTheirCount) {
    FaultInjector f;
    f.add(parseFaultRule(QStringLiteral("delay=5,op=GetTicket")));
    f.add(parseFaultRule(QStringLiteral("result=7,op=GetTicket,count=2")));
    f.add(parseFaultRule(QStringLiteral("drop,count=1")));
    f.add(parseFaultRule(QStringLiteral("drop=after,count=1")));
    // The delay and result rules match only GetTicket, so GetSchema meets the first drop rule and
    // uses up its single count.
    FaultAction a = f.take(QStringLiteral("GetSchema"));
    EXPECT_TRUE(a.drop);
    EXPECT_FALSE(a.dropAfter);
    // The used-up rule no longer matches, so the drop=after rule answers and spends its own single
    // use.
    a = f.take(QStringLiteral("GetSchema"));
    EXPECT_TRUE(a.dropAfter) << "the rule after the used-up one decides";
    EXPECT_FALSE(a.drop);
    EXPECT_EQ(a.serverResult, -1);
    EXPECT_FALSE(f.take(QStringLiteral("GetSchema")).any());
    a = f.take(QStringLiteral("GetTicket"));
    EXPECT_EQ(a.serverResult, 7);
    EXPECT_EQ(a.delayMs, 5);
    // The result rule has count 2: the second GetTicket still gets 7 and the third gets -1,
    // meaning no result is forced.
    EXPECT_EQ(f.take(QStringLiteral("GetTicket")).serverResult, 7);
    a = f.take(QStringLiteral("GetTicket"));
    EXPECT_EQ(a.serverResult, -1);
    EXPECT_EQ(a.delayMs, 5); // without a count it stays
    f.clear();
    EXPECT_FALSE(f.take(QStringLiteral("GetTicket")).any());
}

TEST(Rights, ListsRoundTrip) {
    // "none" leaves registered false, "all" sets every flag, and a named list implies registered;
    // names ignore case and may have spaces after commas.
    EXPECT_FALSE(parseRights(QStringLiteral("none")).registered);
    const Rights all = parseRights(QStringLiteral("all"));
    EXPECT_TRUE(all.registered && all.append && all.fullCHQueries && all.bureauSupervisor);
    const Rights some = parseRights(QStringLiteral("append, Sign"));
    EXPECT_TRUE(some.registered && some.append && some.sign);
    EXPECT_FALSE(some.change || some.reportQueries);
    // The text rightsText writes parses back to an equal value.
    EXPECT_EQ(parseRights(rightsText(some)), some);
    EXPECT_THROW(parseRights(QStringLiteral("Append,Fly")), std::invalid_argument);
}
