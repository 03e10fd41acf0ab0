// Stored schemas are read by the encoding they declare: a UTF-8 schema's Cyrillic patterns accept
// Cyrillic values, and the bureau's Windows-1251 schemas read as before.
#include "fixtures.h"

#include "common/cp1251.h"
#include "schema/schemarepository.h"
#include "schema/xsdschema.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A form whose name, caption and pattern are Cyrillic; `declaration` heads it (may be empty).
QString cityForm(const QString& declaration, const QString& extra = {}) {
    // The declaration is prepended as given, which lets a case add an XML declaration or leave it
    // out. `extra` fills %1 inside the documentation, so a case can add characters to the caption.
    // The Город pattern wants a capital Cyrillic letter followed by lowercase ones.
    return declaration +
           QStringLiteral(
               "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" version=\"1.0\">"
               "<xs:element name=\"Анкета\"><xs:annotation><xs:documentation>Анкета клиента%1"
               "</xs:documentation></xs:annotation><xs:complexType><xs:sequence>"
               "<xs:element name=\"Город\"><xs:simpleType><xs:restriction base=\"xs:string\">"
               "<xs:pattern value=\"[А-ЯЁ][а-яё]+\"/></xs:restriction></xs:simpleType></xs:element>"
               "</xs:sequence></xs:complexType></xs:element></xs:schema>")
               .arg(extra);
}

// Gives the UTF-8 cases a short way to turn a built form into bytes.
QByteArray utf8(const QString& text) {
    return text.toUtf8();
}

// Each test gets a repository in its own temporary directory; SetUp's assertions abort the test if
// it cannot connect or open its table.
class SchemaEncodingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        repo.Configure(dir.path(), QStringLiteral("IQRT_QV"));
        // Quiet errors keep refusals in the returned message, which the refusal test reads.
        repo.setQuietErrors(true);
        ASSERT_TRUE(repo.Connect());
        ASSERT_TRUE(repo.OpenTable());
    }
    QTemporaryDir dir;
    TSchemaRepository repo;
};

struct EncodingCase {
    const char* what;
    QByteArray bytes;
};

// Each case builds its own repository in a fresh directory, so every case stores exactly one
// schema and Rows() can be checked for size 1.
TEST_F(SchemaEncodingTest, ACyrillicPatternAcceptsCyrillicValuesWhateverTheSchemasEncoding) {
    const QString declUtf8 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    const EncodingCase cases[] = {
        {"UTF-8 declared", utf8(cityForm(declUtf8))},
        {"utf-8 in small letters",
         utf8(cityForm(QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n")))},
        {"UTF-8 byte-order mark, no declaration", "\xEF\xBB\xBF" + utf8(cityForm({}))},
        {"Windows-1251 declared",
         cp1251::encode(cityForm(QStringLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n")))},
        {"no declaration (Windows-1251)", cp1251::encode(cityForm({}))},
        {"UTF-16 with its mark",
         [] {
             // WriteBom puts the UTF-16 little-endian byte-order mark in front of the text.
             QStringEncoder enc(QStringConverter::Utf16LE, QStringEncoder::Flag::WriteBom);
             return QByteArray(
                 enc.encode(cityForm(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"))));
         }()},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir caseDir;
        TSchemaRepository r;
        r.Configure(caseDir.path(), QStringLiteral("IQRT_QV"));
        ASSERT_TRUE(r.Connect());
        ASSERT_TRUE(r.OpenTable());
        QString error;
        ASSERT_TRUE(r.AddSchema(c.bytes, error)) << error.toStdString();
        ASSERT_EQ(r.Rows().size(), 1);
        // A Cyrillic name read back intact shows the schema's bytes were decoded by the right
        // encoding.
        EXPECT_EQ(r.Rows()[0].name, QStringLiteral("Анкета"));

        QByteArray text;
        // The version "1.0" comes from the version attribute of the built xs:schema.
        ASSERT_TRUE(r.GetSchemaText(QStringLiteral("Анкета"), QStringLiteral("1.0"), text));
        const std::unique_ptr<TXMLNode> root = TXMLNode::FromBytes(text);
        const XSDSchema schema(*root);
        const TXMLNode* city = schema.FindDeclBelow(root.get(), false, QStringLiteral("Город"));
        ASSERT_NE(city, nullptr);
        const XSDDeclInfo& info = schema.Info(city);
        // Ё must be allowed because the class lists it explicitly. "москва" fails because the
        // first letter must be a capital, and "Moscow" fails because it is not Cyrillic.
        EXPECT_TRUE(schema.PatternMatches(info, u"Москва"));
        EXPECT_TRUE(schema.PatternMatches(info, u"Ёлкино"));
        EXPECT_FALSE(schema.PatternMatches(info, u"Moscow"));
        EXPECT_FALSE(schema.PatternMatches(info, u"москва"));

        // The browser's viewer and the template chooser read the same text.
        ASSERT_TRUE(r.SetCurrent(r.Rows()[0].id));
        // The text for the viewer is decoded as Windows-1251 and must not mention UTF, so no
        // declaration naming UTF-8 or UTF-16 is left in it.
        const QString shown = cp1251::decode(r.CurrentSchemaText());
        EXPECT_TRUE(shown.contains(QStringLiteral("Анкета клиента"))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QStringLiteral("UTF"), Qt::CaseInsensitive)) << shown.toStdString();
        QStringList captions;
        // The filter "кета" is part of the caption "Анкета клиента", which is the only template
        // expected.
        r.EnumerateTemplates([&](const TemplateInfo& t) { captions << t.caption; }, QStringLiteral("кета"));
        EXPECT_EQ(captions, QStringList{QStringLiteral("Анкета клиента")});
    }
}

// Covers three refusals: bytes that do not fit the declared UTF-8, an encoding name that is not
// known, and a caption character Windows-1251 cannot hold.
TEST_F(SchemaEncodingTest, ASchemaThatCannotBeReadInItsEncodingIsRefusedAndNotStored) {
    struct Refusal {
        const char* what;
        QByteArray bytes;
        QString message;
    } cases[] = {
        {"Windows-1251 bytes declared UTF-8",
         cp1251::encode(cityForm(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))),
         QStringLiteral("Текст схемы не соответствует её кодировке UTF-8")},
        {"an encoding nobody knows",
         utf8(cityForm(QStringLiteral("<?xml version=\"1.0\" encoding=\"x-no-such-code\"?>"))),
         QStringLiteral("Неизвестная кодировка схемы: x-no-such-code")},
        {"a character Windows-1251 lacks",
         utf8(cityForm(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), QStringLiteral(" 漢"))),
         QStringLiteral("кодировке Windows-1251")},
    };
    // All cases share one repository, so after them its empty row list shows that none of the
    // refused schemas was stored.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        EXPECT_FALSE(repo.AddSchema(c.bytes, error));
        EXPECT_TRUE(error.contains(c.message)) << error.toStdString();
    }
    EXPECT_TRUE(repo.Rows().isEmpty());
}

// Reads a stored Windows-1251 schema from the test data directory and expects the same bytes back.
TEST_F(SchemaEncodingTest, TheBureausWindows1251SchemaIsReadBackAsStored) {
    QFile file(QStringLiteral(QV_TEST_SOURCE_DIR "/data/schemas/iqrt.xsd"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QString error;
    ASSERT_TRUE(repo.AddSchema(stored, error)) << error.toStdString();
    const QString version = repo.LatestVersion(QStringLiteral("IQRT_QV"));
    ASSERT_FALSE(version.isEmpty());
    QByteArray text;
    ASSERT_TRUE(repo.GetSchemaText(QStringLiteral("IQRT_QV"), version, text));
    // Byte equality means a schema stored in Windows-1251 is not re-encoded on the way in or out.
    EXPECT_EQ(text, stored);
    QStringList captions;
    // With the filter "Record", the template captions read from this schema must include the two
    // checked below.
    repo.EnumerateTemplates([&](const TemplateInfo& t) { captions << t.caption; }, QStringLiteral("Record"));
    EXPECT_TRUE(captions.contains(QStringLiteral("Физическое лицо"))) << captions.join(u'|').toStdString();
    EXPECT_TRUE(captions.contains(QStringLiteral("Юридическое лицо")));
}

} // namespace
} // namespace qv
