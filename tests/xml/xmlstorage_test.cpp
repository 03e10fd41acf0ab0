// How a parsed tree holds its parts: nodes in the document's arena, values sharing buffers, names by
// reference. Whatever a caller takes out of a document must stay valid and independent after the
// document is gone, and a parsed tree must behave like one built node by node.
#include "common/cp1251.h"
#include "xml/xmlnode.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

// A record-like document with Cyrillic text, entities, CDATA, a comment and the declaration.
const QByteArray kRecord = cp1251::encode(u"<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n"
                                          u"<Запись id=\"7\" note=\"a &amp; b\">\r\n"
                                          u"  <Имя>Иванов &lt;Иван&gt;</Имя>\r\n"
                                          u"  <Код><![CDATA[x<y]]></Код>\r\n"
                                          u"  <!--заметка-->\r\n"
                                          u"  <Пусто a=\"\"/>\r\n"
                                          u"</Запись>"_s);

struct Source {
    const char* label;
    std::unique_ptr<TXMLNode> (*parse)();
};

const Source kSources[] = {
    {"bytes", [] { return TXMLNode::FromBytes(kRecord); }},
    {"text", [] { return TXMLNode::FromText(cp1251::decode(kRecord)); }},
};

} // namespace

TEST(XmlStorage, PartsTakenOutOutliveTheDocument) {
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.label);
        auto doc = source.parse();
        const QString compact = doc->WriteCompact();
        QString name = doc->Child(0)->GetText();
        QString note = doc->GetAttr(u"note");
        std::unique_ptr<TXMLNode> code = doc->Children().Take(doc->Child(1));
        ASSERT_TRUE(code);
        EXPECT_EQ(code->Parent(), nullptr);
        std::unique_ptr<TXMLNode> comment = doc->Children().Take(doc->Child(1));
        auto copy = doc->Clone();
        doc.reset();
        EXPECT_EQ(name, u"Иванов <Иван>"_s);
        EXPECT_EQ(note, u"a & b"_s);
        EXPECT_EQ(code->Name(), u"Код"_s);
        EXPECT_EQ(code->GetText(), u"x<y"_s);
        EXPECT_EQ(code->Child(0)->Kind(), XMLNodeKind::CData);
        EXPECT_EQ(comment->Value(), u"заметка"_s);
        EXPECT_EQ(copy->GetAttr(u"id"), u"7"_s);
        EXPECT_TRUE(copy->HasDeclarations());
        // A node built elsewhere and one from the document live side by side in a new tree.
        TXMLNode holder(u"Новый"_s);
        holder.Children().Append(std::move(code));
        holder.Children().AddChild(u"Ещё"_s)->SetText(u"текст"_s);
        EXPECT_EQ(holder.WriteCompact(), u"<Новый><Код><![CDATA[x<y]]></Код><Ещё>текст</Ещё></Новый>"_s);
        EXPECT_FALSE(compact.isEmpty());
    }
}

TEST(XmlStorage, ValuesAreIndependentCopies) {
    auto doc = TXMLNode::FromBytes(kRecord);
    TXMLNode* name = doc->Child(0)->Child(0);
    const QString before = name->Value();
    QString changed = name->Value();
    changed += u" и сын"_s;
    changed[0] = u'Ж';
    EXPECT_EQ(name->Value(), before);
    EXPECT_EQ(doc->GetAttr(u"note"), u"a & b"_s);
    EXPECT_EQ(doc->Child(1)->GetText(), u"x<y"_s);
    // The text a value's data points at ends where the value does, as any QString's does.
    EXPECT_EQ(name->Value().utf16()[name->Value().size()], 0);
    const QString id = doc->GetAttr(u"id");
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(id.utf16())), u"7"_s);
    // An empty value is empty, not null, as the parser always gave it.
    const TXMLNode* empty = doc->Child(3)->GetAttrNode(u"a");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->Value().isEmpty());
    EXPECT_FALSE(empty->Value().isNull());
    // Setting a parsed node's value touches that node only.
    name->SetValue(u"другое"_s);
    EXPECT_EQ(doc->Child(0)->GetText(), u"другое"_s);
    EXPECT_EQ(before, u"Иванов <Иван>"_s);
}

TEST(XmlStorage, ParsedListsGrowShrinkAndKnowTheirOwner) {
    auto doc = TXMLNode::FromText(u"<r a=\"1\" b=\"2\"><x/><y/><z/></r>"_s);
    TXMLNodeList& kids = doc->Children();
    EXPECT_EQ(kids.Owner(), doc.get());
    EXPECT_EQ(doc->Attributes().Owner(), doc.get());
    EXPECT_EQ(doc->Child(0)->Children().Owner(), doc->Child(0));
    // Appending and inserting move the parsed items to a block of their own, in order.
    kids.AddChild(u"w"_s);
    kids.Insert(0, std::make_unique<TXMLNode>(u"v"_s));
    kids.Insert(2, std::make_unique<TXMLNode>(u"xy"_s));
    doc->SetAttr(u"c"_s, u"3"_s);
    doc->SetAttr(u"a"_s, QString());
    EXPECT_EQ(doc->WriteCompact(), u"<r b=\"2\" c=\"3\"><v/><x/><xy/><y/><z/><w/></r>"_s);
    for (const auto& c : kids)
        EXPECT_EQ(c->Parent(), doc.get()) << c->Name().toStdString();
    kids.RemoveByName(u"xy");
    EXPECT_TRUE(kids.Remove(kids.Item(0)));
    EXPECT_EQ(kids.IndexOf(kids.Last()), 3);
    EXPECT_EQ(doc->WriteCompact(), u"<r b=\"2\" c=\"3\"><x/><y/><z/><w/></r>"_s);
    kids.Clear();
    EXPECT_TRUE(kids.IsEmpty());
    kids.AddChild(u"n"_s);
    EXPECT_EQ(doc->WriteCompact(), u"<r b=\"2\" c=\"3\"><n/></r>"_s);
    // The declarations' list belongs to its node as well.
    TXMLNode plain(u"p"_s);
    EXPECT_EQ(plain.DeclarationsOrNull(), nullptr);
    EXPECT_EQ(plain.Declarations().Owner(), &plain);
    EXPECT_EQ(plain.Declarations().AddChild(u"xml"_s)->Parent(), &plain);
    EXPECT_TRUE(plain.HasDeclarations());
}

TEST(XmlStorage, NamesOfAnyLengthAndRenaming) {
    // Past the shared table's length limit a name is the node's own.
    const QString longName = QString(300, u'Ж');
    const QString text = u"<"_s + longName + u" "_s + longName + u"=\"v\"/>"_s;
    auto doc = TXMLNode::FromText(text);
    EXPECT_EQ(doc->Name(), longName);
    EXPECT_EQ(doc->Attributes().First()->Name(), longName);
    auto copy = doc->Clone();
    doc->SetName(u"  короткое "_s);
    doc->Attributes().First()->SetName(longName + u"2"_s);
    EXPECT_EQ(doc->Name(), u"короткое"_s);
    EXPECT_EQ(copy->Name(), longName);
    EXPECT_EQ(copy->Attributes().First()->Name(), longName);
    EXPECT_EQ(doc->Attributes().First()->Name(), longName + u"2"_s);
    doc->SetName(QString());
    EXPECT_TRUE(doc->Name().isEmpty());
    // Two nodes with the same parsed name stay independent when one is renamed.
    auto pair = TXMLNode::FromText(u"<r><a/><a/></r>"_s);
    pair->Child(0)->SetName(u"b"_s);
    EXPECT_EQ(pair->WriteCompact(), u"<r><b/><a/></r>"_s);
}

TEST(XmlStorage, TreesPassBetweenThreads) {
    // Parsed in one thread, parts freed in others while the rest is freed here.
    std::vector<std::unique_ptr<TXMLNode>> docs;
    for (int i = 0; i < 8; ++i)
        docs.push_back(TXMLNode::FromBytes(kRecord));
    std::vector<std::unique_ptr<TXMLNode>> taken;
    for (auto& d : docs)
        taken.push_back(d->Children().Take(d->Child(0)));
    std::thread other([&taken] {
        for (auto& t : taken) {
            EXPECT_EQ(t->GetText(), u"Иванов <Иван>"_s);
            t.reset();
        }
    });
    for (auto& d : docs) {
        EXPECT_EQ(d->GetAttr(u"id"), u"7"_s);
        d.reset();
    }
    other.join();
    // And a document parsed in another thread is used and freed here.
    std::unique_ptr<TXMLNode> fromThread;
    std::thread parser([&fromThread] { fromThread = TXMLNode::FromBytes(kRecord); });
    parser.join();
    EXPECT_EQ(fromThread->Child(0)->Name(), u"Имя"_s);
    EXPECT_EQ(fromThread->Child(0)->GetText(), u"Иванов <Иван>"_s);
}

TEST(XmlStorage, FailedParsesLeaveNothingBehind) {
    // Failures at every stage of a document: inside attributes, between children, at the end. The
    // sanitizer build reports anything left or freed twice.
    const char* const cases[] = {
        "<r a=\"1\" b=\"2",         "<r a=\"1\"><x b=\"2\"><y/>", "<r><x>text</y></r>",
        "<r><x a=\"1\" b></x></r>", "<?xml version=\"1.0\"",      "<r><!-- open",
    };
    for (const char* c : cases)
        EXPECT_THROW(TXMLNode::FromBytes(QByteArray(c)), EXMLError) << c;
}
