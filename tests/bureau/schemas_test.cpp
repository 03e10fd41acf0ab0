// The templates bureau-service serves, as the client stores them: the foreign files' schemas, and the
// query template against which a query the client stamped with the bureau's marker must still validate.
#include "servicefixture.h"

#include "bureau/bureau.h"
#include "bureau/schemacatalog.h"
#include "sign/gostengine.h"
#include "xml/xmlnode.h"

#include <QFile>
#include <QStandardPaths>

#include <optional>

using namespace qv;
using namespace qv::bureau;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ServedSchemas : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sign::ensureGostEngine();
        s_dir = new QTemporaryDir;
        s_service = new ServiceProcess(s_dir->path() + S("/data"), {S("--plain-http")});
    }
    static void TearDownTestSuite() {
        delete s_service;
        delete s_dir;
    }
    void SetUp() override {
        ASSERT_GT(s_service->port(), 0);
        c = std::make_unique<SoapTestClient>(s_service->base());
    }

    // The schema text as a session downloads it.
    QByteArray served(const QString& name, const QString& version) {
        const Answer a = c->call(S("GetSchema"), {{S("Name"), name}, {S("Version"), version}});
        EXPECT_EQ(a.serverResult, 0) << name.toStdString();
        return a.bytes(S("SchemaText"));
    }

    // xmllint's verdict on `xml` against `schema`; nullopt when xmllint is not installed.
    std::optional<bool> validates(const QByteArray& schema, const QByteArray& xml, QString* why) {
        const QString xmllint = QStandardPaths::findExecutable(S("xmllint"));
        if (xmllint.isEmpty()) return std::nullopt;
        QTemporaryDir dir;
        QFile f(dir.filePath(S("schema.xsd")));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(schema);
        f.close();
        QProcess p;
        p.start(xmllint, {S("--noout"), S("--schema"), f.fileName(), S("-")});
        p.write(xml);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(30000));
        *why = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    static QTemporaryDir* s_dir;
    static ServiceProcess* s_service;
    std::unique_ptr<SoapTestClient> c;
};
QTemporaryDir* ServedSchemas::s_dir = nullptr;
ServiceProcess* ServedSchemas::s_service = nullptr;

} // namespace

TEST_F(ServedSchemas, TheForeignFilesTemplatesAreListedAndServedByteForByte) {
    const Answer list = c->call(S("GetSchemaList"));
    ASSERT_EQ(list.serverResult, 0);
    QStringList names;
    const auto listed = TXMLNode::FromBytes(list.bytes(S("ListXml")));
    for (const auto& s : listed->Children())
        names << s->GetAttr(u"name") + u' ' + s->GetAttr(u"version");
    const struct {
        const char* name;
        const char* file;
        const char* fileRoot; // the root of the lender's file, declared beside the record
    } cases[] = {{"ForeignMP", "foreign_mp.xsd", "fch"}, {"ForeignIP", "foreign_ip.xsd", "fip"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(names.contains(S(k.name) + S(" 3.4"))) << names.join(u';').toStdString();
        const QByteArray text = served(S(k.name), S("3.4"));
        EXPECT_EQ(text, fileBytes(S(QV_TEST_SOURCE_DIR "/data/schemas/") + S(k.file)));
        // What the import wraps: VisualPart holding one "info", then RecordInfo, in that order.
        SchemaCatalog catalog;
        catalog.load(S(QV_TEST_SOURCE_DIR "/data/schemas"));
        const SchemaEntry* e = catalog.find(S(k.name), S("3.4"));
        ASSERT_NE(e, nullptr);
        const TXMLNode* record = e->topElement(S(k.name));
        ASSERT_NE(record, nullptr);
        const TXMLNode* sequence =
            record->Children().FindChild(u"xsd:complexType")->Children().FindChild(u"xsd:sequence");
        QStringList parts;
        for (const auto& d : sequence->Children())
            if (d->Name() == u"xsd:element") parts << d->GetAttr(u"name");
        EXPECT_EQ(parts, QStringList({S("VisualPart"), S("RecordInfo")}));
        EXPECT_NE(record->FindDeep(u"xsd:element", u"name", u"info"), nullptr);
        EXPECT_NE(e->topElement(S(k.fileRoot)), nullptr);
    }
}

TEST_F(ServedSchemas, AQueryStampedWithTheBureausMarkerValidatesAgainstItsOwnSchema) {
    // The marker as the bureau hands it out with any answer.
    SchemaCatalog catalog;
    catalog.load(S(QV_TEST_SOURCE_DIR "/data/schemas"));
    const Answer sent = c->call(
        S("SendRecord"),
        {{S("RecordXml"), b64(StoredDocumentBytes(*demoRecord(*catalog.latest(S("IQRT_QV")), true)))}});
    ASSERT_EQ(sent.serverResult, 0);
    const QByteArray marker = sent.text(S("Marker")).toLatin1();
    ASSERT_FALSE(marker.isEmpty());

    const QByteArray schema = served(S("CH_QUERY"), S("1.3"));
    const QByteArray sample = fileBytes(S(QV_TEST_SOURCE_DIR "/tests/store/data/npch_query.xml"));
    ASSERT_TRUE(sample.contains("<RecordInfo RecordState=\"out\">"));
    // The query as the client keeps it once the bureau answered: state, number and marker set.
    QByteArray stamped = sample;
    stamped.replace("<RecordInfo RecordState=\"out\">",
                    "<RecordInfo RecordState=\"ready\" DatabaseMarker=\"" + marker + "\">");
    stamped.replace("<ServerNumber></ServerNumber>", "<ServerNumber>Q2026-000001</ServerNumber>");
    const QByteArray slot = "<SlotId>S-77</SlotId>";
    const QByteArray operation = "<OperationType>new</OperationType>";
    const QByteArray attachments = "<RecordAttachments><RecordAttachment><name>consent</name>"
                                   "<fileName>C:\\consent.pdf</fileName><hashCode>*</hashCode>"
                                   "<algorithm>*</algorithm><hashProvider>*</hashProvider>"
                                   "</RecordAttachment></RecordAttachments>";
    const auto full = [&](const QByteArray& afterNumber, const QByteArray& afterTimes) {
        QByteArray q = stamped;
        q.replace("RecordState=\"ready\"",
                  "RecordState=\"ready\" RecordHashCode=\"A1B2\" RecordVerify=\"1\"");
        q.replace("</ServerNumber>", "</ServerNumber>" + afterNumber);
        q.replace("</LastEditTime>", "</LastEditTime>" + afterTimes);
        return q;
    };
    const struct {
        const char* what;
        QByteArray xml;
        bool valid;
    } cases[] = {
        {"stamped with the marker", stamped, true},
        {"every item of the bookkeeping", full(slot, operation + attachments), true},
        {"the slot after the times", full({}, slot + operation), false},
        {"an operation the vocabulary lacks", full(slot, "<OperationType>renew</OperationType>"), false},
        {"an attachment without its name",
         full(slot, operation + QByteArray(attachments).replace("<name>consent</name>", "")), false},
    };
    for (const auto& k : cases) {
        QString why;
        const auto ok = validates(schema, k.xml, &why);
        if (!ok) GTEST_SKIP() << "xmllint is not installed";
        EXPECT_EQ(*ok, k.valid) << k.what << "\n" << why.toStdString();
    }
}
