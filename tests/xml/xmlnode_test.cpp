// Node operations, the path language, searches and copies.
#include "xml/xmlnode.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

// Parse failures throw EXMLError out of the test.
std::unique_ptr<TXMLNode> parse(const QString& text) {
    return TXMLNode::FromText(text);
}

// Two Items sit directly under Doc and a third sits under Other, so paths can tell direct children
// from deep matches.
const QString kDoc = u"<Doc>"
                     u"<Item id=\"1\"><Name>A</Name></Item>"
                     u"<Item id=\"2\"><Name>B</Name></Item>"
                     u"<Other><Item id=\"3\"><Name>C</Name><Code>c</Code></Item></Other>"
                     u"</Doc>"_s;

} // namespace

TEST(XmlNode, NamedConstructionTrimsAndRefusesNamelessAttributes) {
    // The name is trimmed of spaces and tabs. An attribute with a blank name throws both from the
    // constructor and from AddChild.
    TXMLNode n(u"  Name \t"_s);
    EXPECT_EQ(n.Name(), u"Name"_s);
    EXPECT_EQ(n.Parent(), nullptr);
    try {
        TXMLNode a(u"  "_s, nullptr, XMLNodeKind::Attribute, u"v"_s);
        FAIL() << "no failure";
    } catch (const EXMLError& e) {
        EXPECT_EQ(e.message(), u"Attribute/Node name cannot be empty"_s);
    }
    EXPECT_THROW(n.Attributes().AddChild(u""_s, u"v"_s, XMLNodeKind::Attribute), EXMLError);
    // Elements and text may be nameless.
    EXPECT_NO_THROW(n.Children().AddChild(u""_s, u"t"_s, XMLNodeKind::Text));
}

TEST(XmlNode, Attributes) {
    TXMLNode n(u"e"_s);
    // Setting an existing attribute changes its value in place, so x keeps its place before y. An
    // empty value removes the attribute, and a missing attribute reads as a null string.
    n.SetAttr(u"x"_s, u"1"_s);
    n.SetAttr(u"y"_s, u"2"_s);
    n.SetAttr(u"x"_s, u"3"_s);
    EXPECT_EQ(n.WriteCompact(), u"<e x=\"3\" y=\"2\"/>"_s);
    EXPECT_EQ(n.GetAttr(u"missing"), QString());
    n.SetAttr(u"x"_s, QString());
    EXPECT_FALSE(n.HasAttr(u"x"));
    EXPECT_EQ(n.WriteCompact(), u"<e y=\"2\"/>"_s);
    EXPECT_EQ(n.GetAttrNode(u"y")->Parent(), &n);
    EXPECT_EQ(n.GetAttrNode(u"y")->Kind(), XMLNodeKind::Attribute);
}

TEST(XmlNode, GetTextAndSetTextByKind) {
    auto r = parse(u"<r><!--c--><a/><![CDATA[cd]]>tail</r>"_s);
    // GetText skips the comment and the element and reads the first text or CDATA child, here the
    // CDATA before "tail"; SetText writes into that same child, so it stays CDATA.
    EXPECT_EQ(r->GetText(), u"cd"_s); // the first text or CDATA child
    r->SetText(u"new"_s);
    EXPECT_EQ(r->WriteCompact(), u"<r><!--c--><a/><![CDATA[new]]>tail</r>"_s);

    TXMLNode* a = r->Child(1);
    EXPECT_EQ(a->GetText(), QString());
    // An element with no text child gets a new one, escaped on writing.
    a->SetText(u"x<y"_s);
    EXPECT_EQ(a->WriteCompact(), u"<a>x&lt;y</a>"_s);

    TXMLNode* comment = r->Child(0);
    // SetText on a comment changes nothing.
    comment->SetText(u"ignored"_s);
    EXPECT_EQ(comment->GetText(), u"c"_s);

    TXMLNode* text = r->Child(3);
    text->SetText(u"t2"_s);
    EXPECT_EQ(text->GetText(), u"t2"_s);

    TXMLNode empty(u"e"_s);
    // Even an empty value makes a text child, so the element writes as a start tag and an end tag
    // rather than "<e/>".
    empty.SetText(QString()); // still gets a text child
    EXPECT_EQ(empty.ChildCount(), 1);
    EXPECT_EQ(empty.WriteCompact(), u"<e></e>"_s);
}

TEST(XmlNode, ListOperations) {
    auto r = parse(u"<r><a k=\"1\"/><b/><a k=\"\"/><a/><c k=\"2\"/></r>"_s);
    TXMLNodeList& kids = r->Children();
    EXPECT_EQ(kids.FindChild(u"b"), r->Child(1));
    EXPECT_EQ(kids.FindChild(u"z"), nullptr);
    EXPECT_EQ(kids.FindNamedWithAttr(u"a", u"k", u"1"), r->Child(0));
    // An empty expected value matches a missing or empty attribute: FindNamedWithAttr stops at the
    // a with k="", and FindChildByAttr at b, which has no k.
    EXPECT_EQ(kids.FindNamedWithAttr(u"a", u"k", u""), r->Child(2)); // missing or empty
    EXPECT_EQ(kids.FindNamedWithAttr(u"c", u"k", u"1"), nullptr);
    EXPECT_EQ(r->FindChildByAttr(u"k", u"2"), r->Child(4));
    EXPECT_EQ(r->FindChildByAttr(u"k", u""), r->Child(1));

    TXMLNode* added = kids.AddChild(u"d"_s, u"v"_s, XMLNodeKind::Element);
    EXPECT_EQ(added->Parent(), r.get());
    EXPECT_EQ(kids.Last(), added);
    // Remove returns false for a node that is not in the list, such as the parent itself.
    EXPECT_TRUE(kids.Remove(r->Child(1)));
    EXPECT_FALSE(kids.Remove(r.get()));
    EXPECT_EQ(r->WriteCompact(), u"<r><a k=\"1\"/><a k=\"\"/><a/><c k=\"2\"/><d/></r>"_s);
    // RemoveByName drops every child of that name; with true it drops every child whose name
    // differs, leaving only d.
    kids.RemoveByName(u"a");
    EXPECT_EQ(r->WriteCompact(), u"<r><c k=\"2\"/><d/></r>"_s);
    kids.RemoveByName(u"d", true);
    EXPECT_EQ(r->WriteCompact(), u"<r><d/></r>"_s);

    // Take detaches the child, clears its parent and hands over ownership; Insert sets the parent
    // again. Child out of range returns null rather than throwing.
    auto taken = kids.Take(r->Child(0));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Parent(), nullptr);
    EXPECT_EQ(r->ChildCount(), 0);
    kids.Insert(0, std::move(taken));
    EXPECT_EQ(r->Child(0)->Parent(), r.get());
    kids.Clear();
    EXPECT_EQ(r->ChildCount(), 0);
    EXPECT_EQ(r->Child(0), nullptr);
    EXPECT_EQ(r->Child(-1), nullptr);
}

TEST(XmlNode, RootPathAndPrefix) {
    auto rec = parse(u"<x:Rec><RecordInfo><ServerNumber>5</ServerNumber></RecordInfo></x:Rec>"_s);
    TXMLNode* number = rec->SelectNode(u"RecordInfo/ServerNumber");
    ASSERT_TRUE(number);
    // PathFromRoot leaves out the root's name, except for the root itself. SchemaPrefix is the
    // prefix of the root's name with its colon, and it is empty when the root has none.
    EXPECT_EQ(number->PathFromRoot(), u"RecordInfo/ServerNumber"_s);
    EXPECT_EQ(number->RootNode(), rec.get());
    EXPECT_EQ(number->SchemaPrefix(), u"x:"_s);
    EXPECT_EQ(rec->PathFromRoot(), u"x:Rec"_s);
    EXPECT_EQ(parse(u"<schema/>"_s)->SchemaPrefix(), QString());
}

TEST(XmlNode, PathLanguage) {
    // Indexes count from 0 among the children of the step's name, or among all children when the
    // name is empty, and [last()] takes the last. [Key=Value] allows quotes and a path as key, and
    // * matches any name. "." and empty steps stay put, ".." at the root finds nothing, "//"
    // searches the whole tree, and an empty path returns the node itself.
    auto doc = parse(kDoc);
    struct Case {
        const char16_t* path;
        const char16_t* text; // GetText of the result; nullptr: no node
    } cases[] = {
        {u"Item/Name", u"A"},
        {u"Item[0]/Name", u"A"},
        {u"Item[1]/Name", u"B"},
        {u"Item[2]", nullptr},
        {u"[2]/Item/Name", u"C"}, // an empty name counts all children
        {u"Item[last()]/@id", u"2"},
        {u"[last()]/Item/@id", u"3"},
        {u"Nope[last()]", nullptr},
        {u"Item[Name=B]/@id", u"2"},
        {u"Item[Name=\"B\"]/@id", u"2"},
        {u"*[@id=2]/Name", u"B"},
        {u"[@id=1]/Name", u"A"},
        {u"Other/Item[Code=c]/Name", u"C"},
        {u"Item[Name=Z]", nullptr},
        {u"Item[abc]/Name", nullptr}, // no effect: stays at Doc, which has no Name
        {u"Item[]/Name", nullptr},
        {u"[Item/Code=c]/Item/Name", u"C"}, // a key may be a path
        {u"Item/../Other/Item/Name", u"C"},
        {u"./Item/./Name", u"A"},
        {u"Item/Name/", u"A"},
        {u"Item//Name", u"A"},
        {u"//Code", u"c"},
        {u".//Name", u"A"},
        {u"//Other/Item/@id", u"3"},
        {u"Missing", nullptr},
        {u"Item/@missing", nullptr},
        {u"..", nullptr},
        {u"", u""}, // the node itself (an element without text)
    };
    for (const Case& c : cases) {
        const QString path = QString::fromUtf16(c.path);
        const TXMLNode* n = doc->SelectNode(path);
        // SelectNode and GetPathText must agree, and a missing node reads as a null string.
        if (!c.text) {
            EXPECT_EQ(n, nullptr) << path.toStdString();
            EXPECT_EQ(doc->GetPathText(path), QString()) << path.toStdString();
        } else {
            ASSERT_NE(n, nullptr) << path.toStdString();
            EXPECT_EQ(n->GetText(), QString::fromUtf16(c.text)) << path.toStdString();
            EXPECT_EQ(doc->GetPathText(path), QString::fromUtf16(c.text)) << path.toStdString();
        }
    }
    // "//" searches from the top whichever node it is used at.
    TXMLNode* deep = doc->SelectNode(u"Other/Item/Name");
    EXPECT_EQ(deep->GetPathText(u"//Code"), u"c"_s);
    // ".." from Name returns to its Item, whose id is 3.
    EXPECT_EQ(deep->GetPathText(u"../@id"), u"3"_s);
}

TEST(XmlNode, PathAttributeStepReturnsTheAttributeNode) {
    auto rec = parse(u"<Rec><RecordInfo SubjectInnerId=\"42\"/></Rec>"_s);
    // Unlike the setting form used further down, plain selection of an attribute step yields the
    // attribute node itself.
    TXMLNode* a = rec->SelectNode(u"RecordInfo/@SubjectInnerId");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Kind(), XMLNodeKind::Attribute);
    EXPECT_EQ(a->GetText(), u"42"_s);
}

TEST(XmlNode, SettingByPath) {
    auto rec = parse(u"<Rec/>"_s);
    // SetPathText creates each missing element on the path; the second call finds the existing
    // ServerNumber and changes it instead of adding another.
    rec->SetPathText(u"RecordInfo/ServerNumber", u"5"_s);
    EXPECT_EQ(rec->WriteCompact(), u"<Rec><RecordInfo><ServerNumber>5</ServerNumber></RecordInfo></Rec>"_s);
    rec->SetPathText(u"RecordInfo/ServerNumber", u"6"_s);
    EXPECT_EQ(rec->GetPathText(u"RecordInfo/ServerNumber"), u"6"_s);

    // An attribute step sets (or with an empty value removes) the attribute on the node reached.
    TXMLNode* info = rec->SelectNode(u"RecordInfo/@SubjectInnerId", true, false, u"7"_s);
    // With a value, the attribute step returns the element reached, not the attribute node.
    EXPECT_EQ(info, rec->Child(0));
    EXPECT_EQ(rec->GetPathText(u"RecordInfo/@SubjectInnerId"), u"7"_s);
    rec->SelectNode(u"RecordInfo/@SubjectInnerId", true, false, QString());
    EXPECT_FALSE(info->HasAttr(u"SubjectInnerId"));

    // Setting without creating leaves missing elements missing.
    EXPECT_EQ(rec->SelectNode(u"Missing/X", true, false, u"1"_s), nullptr);
    EXPECT_EQ(rec->ChildCount(), 1);
    // Indexed steps never create.
    EXPECT_EQ(rec->SelectNode(u"RecordInfo[3]", true, true, u"1"_s), nullptr);
}

TEST(XmlNode, SelectDeep) {
    auto doc = parse(kDoc);
    // Nothing at the node itself: the first match below, in document order.
    TXMLNode* first = doc->SelectDeep(u"Name");
    // SelectDeep searches depth-first in document order, so the Name of the first Item is found; a
    // path of several steps, such as Item/Code, also matches below.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetText(), u"A"_s);
    EXPECT_EQ(doc->SelectDeep(u"Code")->GetText(), u"c"_s);
    EXPECT_EQ(doc->SelectDeep(u"Item/Code")->GetText(), u"c"_s);
    EXPECT_EQ(doc->SelectDeep(u"Nothing"), nullptr);

    // Setting reaches every match and returns the last one.
    TXMLNode* last = doc->SelectDeep(u"Name", true, u"Z"_s);
    // Z is written into all three Name elements, and the one under Other, last in document order,
    // is returned; "//Name" through SelectNode behaves the same.
    ASSERT_TRUE(last);
    EXPECT_EQ(last, doc->SelectNode(u"Other/Item/Name"));
    EXPECT_EQ(doc->WriteCompact().count(u"<Name>Z</Name>"_s), 3);
    EXPECT_EQ(doc->SelectNode(u"//Name", true, false, u"Y"_s), last);
    EXPECT_EQ(doc->WriteCompact().count(u"<Name>Y</Name>"_s), 3);
}

TEST(XmlNode, FindDeepLooksAtDirectChildrenFirst) {
    auto r = parse(u"<r><a><x id=\"1\"/><x id=\"4\"/></a><b><x id=\"3\"/></b><x id=\"2\"/></r>"_s);
    // Empty attribute arguments mean no attribute test. The direct child with id 2 wins over id 1,
    // which comes earlier in the document but one level deeper.
    EXPECT_EQ(r->FindDeep(u"x", u"", u"")->GetAttr(u"id"), u"2"_s); // a direct child wins
    EXPECT_EQ(r->FindDeep(u"x", u"id", u"2")->GetAttr(u"id"), u"2"_s);
    EXPECT_EQ(r->FindDeep(u"x", u"id", u"3")->GetAttr(u"id"), u"3"_s);
    EXPECT_EQ(r->FindDeep(u"x", u"id", u"9"), nullptr);
    // Direct children of a node before its grandchildren.
    auto order = parse(u"<r><a><b><x id=\"deep\"/></b><x id=\"near\"/></a></r>"_s);
    // An empty value needs the attribute to be missing or empty, and every x here has a non-empty
    // id. With k, neither x has the attribute, and near, a child of a, is checked before deep, a
    // grandchild of a.
    EXPECT_EQ(order->FindDeep(u"x", u"id", u""), nullptr);
    EXPECT_EQ(order->FindDeep(u"x", u"id", u"deep")->GetAttr(u"id"), u"deep"_s);
    EXPECT_EQ(order->FindDeep(u"x", u"k", u"")->GetAttr(u"id"), u"near"_s);
}

TEST(XmlNode, CopyFrom) {
    auto rec =
        parse(u"<?xml version=\"1.0\"?><Rec schema=\"S\" version=\"1\"><RecordInfo><ID>5</ID></RecordInfo>"
              u"<!--note--><VisualPart a=\"&amp;\"/></Rec>"_s);
    TXMLNode copy(rec->Name());
    copy.SetAttr(u"old"_s, u"x"_s);
    copy.Children().AddChild(u"Old"_s);
    // CopyFrom replaces the old attribute and the old child, copies the comment and escaped
    // values, and leaves the source's XML declaration out.
    copy.CopyFrom(*rec);
    EXPECT_EQ(copy.WriteCompact(), u"<Rec schema=\"S\" version=\"1\"><RecordInfo><ID>5</ID></RecordInfo>"
                                   u"<!--note--><VisualPart a=\"&amp;\"/></Rec>"_s);
    EXPECT_EQ(copy.Child(0)->Parent(), &copy);
    EXPECT_EQ(copy.Child(0)->Child(0)->Parent(), copy.Child(0));
    // The copy is independent of its source.
    rec->SetPathText(u"RecordInfo/ID", u"6"_s);
    // Changing the source afterwards does not reach the copy.
    EXPECT_EQ(copy.GetPathText(u"RecordInfo/ID"), u"5"_s);

    // Text children are copied too, and a node can be copied from itself or from its own child.
    auto mixed = parse(u"<m>t<a>u</a></m>"_s);
    TXMLNode m(u"m"_s);
    m.CopyFrom(*mixed);
    // Copying from itself leaves the node as it was. Copying from its own child keeps that child's
    // content, although the child itself is among the children being replaced.
    EXPECT_EQ(m.WriteCompact(), u"<m>t<a>u</a></m>"_s);
    m.CopyFrom(m);
    EXPECT_EQ(m.WriteCompact(), u"<m>t<a>u</a></m>"_s);
    m.CopyFrom(*m.Child(1));
    EXPECT_EQ(m.WriteCompact(), u"<m>u</m>"_s);
}

TEST(XmlNode, CloneKeepsDeclarationsAndKinds) {
    auto rec = parse(u"<?xml version=\"1.0\"?><r><![CDATA[x]]><!--c--></r>"_s);
    auto clone = rec->Clone();
    // Clone, unlike CopyFrom, keeps the declaration, and it keeps the CDATA and comment kinds; the
    // clone has no parent.
    EXPECT_EQ(clone->WriteCompact(), rec->WriteCompact());
    EXPECT_EQ(clone->Parent(), nullptr);
}
