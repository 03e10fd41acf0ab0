// Record skeletons built from an XSD element declaration.
#include "xml/xmlnode.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

// Fixture for building record skeletons from the test schema: SetUp parses record.xsd, declaration
// finds a top-level element declaration by its name attribute, and build turns that declaration
// into a skeleton written in compact form.
class XmlSchemaBuild : public ::testing::Test {
protected:
    void SetUp() override {
        const QString root = QStringLiteral(QV_TEST_SOURCE_DIR);
        // The schema is parsed again before each test, so a test that resets m_schema leaves the
        // others unaffected.
        m_schema = TXMLNode::FromFile(root + u"/tests/xml/data/record.xsd"_s);
    }
    const TXMLNode& declaration(QStringView name) const {
        // Matches a child named "xs:element" whose name attribute equals name, the form the
        // schema's own prefix (checked as "xs:" below) gives its declarations.
        const TXMLNode* d = m_schema->Children().FindNamedWithAttr(u"xs:element", u"name", name);
        EXPECT_NE(d, nullptr) << name.toString().toStdString();
        return *d;
    }
    QString build(QStringView name, bool optional, bool repeating, bool defaults) const {
        // The built tree is a temporary unique_ptr; WriteCompact returns its text before the tree
        // is freed at the end of the statement.
        return declaration(name).BuildFromSchemaElement(optional, repeating, defaults)->WriteCompact();
    }
    std::unique_ptr<TXMLNode> m_schema;
};

} // namespace

TEST_F(XmlSchemaBuild, RecordWithEachOptionSet) {
    EXPECT_EQ(m_schema->SchemaPrefix(), u"xs:"_s);
    // The three flags passed to BuildFromSchemaElement, and the compact text expected for them.
    struct Case {
        bool optional, repeating, defaults;
        const char16_t* compact;
    } cases[] = {
        {true, false, true,
         u"<Rec version=\"1.0\"><RecordInfo><CreateTime/></RecordInfo><Code>643</Code><Opt/><OptOne/><Five/>"
         u"<Person sex=\"M\"><Surname>Иванов</Surname></Person><Plain>7</Plain><First/>"
         u"<Inline kind=\"new\">mixed<Deep>1</Deep></Inline><OptSeq/><Ext/></Rec>"},
        {false, false, true,
         u"<Rec version=\"1.0\"><RecordInfo><CreateTime/></RecordInfo><Code>643</Code><Five/>"
         u"<Person sex=\"M\"><Surname>Иванов</Surname></Person><Plain>7</Plain><First/>"
         u"<Inline kind=\"new\">mixed<Deep>1</Deep></Inline><Ext/></Rec>"},
        {true, true, true,
         u"<Rec "
         u"version=\"1.0\"><RecordInfo><CreateTime/></RecordInfo><Code>643</Code><Opt/><OptOne/><Many/><Five/"
         u">"
         u"<Person sex=\"M\"><Surname>Иванов</Surname></Person><Plain>7</Plain><First/>"
         u"<Inline kind=\"new\">mixed<Deep>1</Deep></Inline><RepSeq/><OptSeq/><Ext/></Rec>"},
        {true, false, false,
         u"<Rec><RecordInfo><CreateTime/></RecordInfo><Code/><Opt/><OptOne/><Five/><Person><Surname/></"
         u"Person>"
         u"<Plain/><First/><Inline><Deep/></Inline><OptSeq/><Ext/></Rec>"},
    };
    // Comparing the cases shows what each flag does: optional adds Opt, OptOne and OptSeq, and
    // repeating adds Many and RepSeq. With defaults off, the attributes version, sex and kind
    // disappear, and Code, Surname, Plain and Deep lose their texts.
    for (const Case& c : cases)
        EXPECT_EQ(build(u"Rec", c.optional, c.repeating, c.defaults), QString::fromUtf16(c.compact))
            << c.optional << c.repeating << c.defaults;
}

TEST_F(XmlSchemaBuild, TypesAndChoices) {
    // A named complex type replaces the declaration as the source.
    EXPECT_EQ(build(u"Typed", false, false, true), u"<Typed sex=\"M\"><Surname>Иванов</Surname></Typed>"_s);
    // So does a simple type, which adds nothing.
    EXPECT_EQ(build(u"Simple", true, true, true), u"<Simple/>"_s);
    // Only the first alternative of a choice; a skipped alternative still counts as taken.
    EXPECT_EQ(build(u"Choice", true, false, true), u"<Choice><A/></Choice>"_s);
    EXPECT_EQ(build(u"Choice", false, false, true), u"<Choice/>"_s);
}

TEST_F(XmlSchemaBuild, RecursiveTypeStopsAtTheDepthLimit) {
    auto doc = declaration(u"Looping").BuildFromSchemaElement(true, true, true);
    EXPECT_EQ(doc->Name(), u"Looping"_s);
    int loops = 0;
    // Follows the first child down from the root until a node has none, counting every Loop level
    // below Looping.
    for (const TXMLNode* n = doc->Child(0); n; n = n->Child(0)) {
        EXPECT_EQ(n->Name(), u"Loop"_s);
        ++loops;
    }
    // Each level takes two steps of the walk (type, sequence); the walk stops below depth 25.
    EXPECT_EQ(loops, 12);
}

TEST_F(XmlSchemaBuild, SkeletonIsIndependentOfTheSchema) {
    auto doc = declaration(u"Rec").BuildFromSchemaElement(true, false, true);
    // The skeleton is a root of its own, attached neither to the declaration nor to the schema
    // tree.
    EXPECT_EQ(doc->Parent(), nullptr);
    EXPECT_EQ(doc->RootNode(), doc.get());
    // The schema tree is destroyed before the skeleton is read, so the skeleton's names and texts
    // must not depend on it.
    m_schema.reset();
    EXPECT_EQ(doc->GetPathText(u"Person/Surname"), u"Иванов"_s);
}
