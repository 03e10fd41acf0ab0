// The templates bureau-service serves, as the client stores them: the foreign files' schemas, and the
// query template against which a query the client stamped with the bureau's marker must still validate.
#include "servicefixture.h"

#include "bureau/bureau.h"
#include "bureau/schemacatalog.h"
#include "schema/recordcheck.h"
#include "schema/schemaeditor.h"
#include "sign/gostengine.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <QFile>
#include <QStandardPaths>

#include <optional>

using namespace qv;
using namespace qv::bureau;

namespace {

// Every element declaration below `node` whose id starts with `prefix`.
void declarationsWithId(const TXMLNode& node, QStringView prefix, QList<const TXMLNode*>& out) {
    for (const auto& c : node.Children()) {
        if (c->Name() == u"xsd:element" && c->GetAttr(u"id").startsWith(prefix)) out << c.get();
        declarationsWithId(*c, prefix, out);
    }
}

// A value list as the client keeps it: each item under its ItemId, named by its ItemName.
std::unique_ptr<TXMLDictionary> dictionaryOf(const TXMLNode& list) {
    auto d = std::make_unique<TXMLDictionary>();
    for (const auto& item : list.Children()) {
        auto copy = item->Clone();
        copy->SetAttr(S("name"), item->GetPathText(u"ItemName"));
        d->Add(item->GetPathText(u"ItemId"), std::move(copy));
    }
    return d;
}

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

TEST_F(ServedSchemas, DictionaryFieldsOfTheRecordTemplateFindTheirListsServed) {
    const auto iqrt = TXMLNode::FromBytes(served(S("IQRT_QV"), S("2.1")));
    QList<const TXMLNode*> fields;
    declarationsWithId(*iqrt, u"_", fields);
    QStringList names;
    for (const TXMLNode* f : fields)
        names << f->GetAttr(u"id").mid(1);
    EXPECT_TRUE(names.contains(S("CurrencyDict")) && names.contains(S("CountryDict")))
        << names.join(u',').toStdString();

    XMLInspectorContext form;
    for (const TXMLNode* field : fields) {
        const QString name = field->GetAttr(u"id").mid(1);
        SCOPED_TRACE(name.toStdString());
        const Answer a = c->call(S("GetCertificateList"), {{S("ListName"), name}});
        ASSERT_EQ(a.serverResult, 0);
        const auto list = TXMLNode::FromBytes(a.bytes(S("ListXml")));
        EXPECT_EQ(list->Name(), name) << "the client files a list under its root's name";
        const auto dictionary = dictionaryOf(*list);
        // The list holds exactly the codes the record's check lets through, each with a name.
        const XSDDeclInfo& info = form.SchemaOf(*field).Info(field);
        QStringList keys;
        for (int i = 0; i < dictionary->Count(); ++i) {
            keys << dictionary->Key(i);
            EXPECT_FALSE(dictionary->DisplayName(i).isEmpty()) << dictionary->Key(i).toStdString();
        }
        QStringList codes = info.enumeration;
        codes.sort();
        keys.sort();
        EXPECT_EQ(keys, codes);
        ASSERT_GT(dictionary->Count(), 1);

        // The form's row over the field, with the list loaded: names are shown and chosen, codes stored.
        const QString chosenKey = dictionary->Key(1);
        const QString chosenName = dictionary->DisplayName(1);
        TXMLNode node(field->GetAttr(u"name"));
        form.OnGetDictionary = [&](const QString& wanted) {
            return wanted == name ? dictionary.get() : nullptr;
        };
        {
            TXSDSchemaEditor row(&node, form, field);
            ASSERT_EQ(row.Dictionary(), dictionary.get());
            EXPECT_TRUE(row.ValueList().contains(chosenName));
            row.SetValue(chosenName.toLower());
            EXPECT_EQ(node.GetText(), chosenKey);
            EXPECT_EQ(row.GetDisplayValue(), chosenName);
        }
        // What the form stores from the list passes the record's check; a name typed past the form does not.
        TXMLNode checked(field->GetAttr(u"name"));
        checked.SetText(chosenKey);
        EXPECT_TRUE(CheckElementAgainstDeclaration(*field, checked).isEmpty());
        checked.SetText(chosenName);
        EXPECT_EQ(CheckElementAgainstDeclaration(*field, checked).size(), 1);
    }

    // A local list travels in the template itself: its values are offered, any text is taken.
    QList<const TXMLNode*> local;
    declarationsWithId(*iqrt, u"localDict_", local);
    ASSERT_FALSE(local.isEmpty());
    for (const TXMLNode* field : local) {
        TXMLNode node(field->GetAttr(u"name"));
        TXSDSchemaEditor row(&node, form, field);
        EXPECT_FALSE(row.LocalListName().isEmpty());
        EXPECT_TRUE(row.GetAttributes() & paValueList);
        const QStringList values = row.ValueList();
        ASSERT_FALSE(values.isEmpty());
        row.SetValue(values.last());
        EXPECT_EQ(node.GetText(), values.last());
    }

    // The free certificates stay the list without a name, and an unknown list is no list.
    EXPECT_EQ(TXMLNode::FromBytes(c->call(S("GetCertificateList")).bytes(S("ListXml")))->Name(),
              S("FreeCertDict"));
    EXPECT_EQ(TXMLNode::FromBytes(
                  c->call(S("GetCertificateList"), {{S("ListName"), S("FreeCertDict")}}).bytes(S("ListXml")))
                  ->Name(),
              S("FreeCertDict"));
    EXPECT_EQ(c->call(S("GetCertificateList"), {{S("ListName"), S("NoSuchDict")}}).serverResult, 2);
}
