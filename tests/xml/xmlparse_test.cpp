// Parsing and writing: the grammar, its failure messages, escaping and round trips.
#include "common/cp1251.h"
#include "xml/xmlnode.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

// Returns the EXMLError message from parsing text, or "<no failure>" so that a successful parse
// shows as a mismatch; other exception types escape and fail the test.
QString failureOf(const QString& text) {
    try {
        TXMLNode::FromText(text);
    } catch (const EXMLError& e) {
        return e.message();
    }
    return u"<no failure>"_s;
}

// Does the same for parsing bytes, which the tests produce with cp1251::encode.
QString failureOfBytes(const QByteArray& bytes) {
    try {
        TXMLNode::FromBytes(bytes);
    } catch (const EXMLError& e) {
        return e.message();
    }
    return u"<no failure>"_s;
}

} // namespace

TEST(XmlParse, ElementWithAttributeTextCommentAndCData) {
    const QString text = u"<a x=\"1\"><b>т&amp;к</b><!--c--><![CDATA[<z/>]]></a>"_s;
    // Both entry points must build the same tree. &amp; in text is unescaped, comment and CDATA
    // children carry fixed names with their raw content in Value, and compact writing gives the
    // input back exactly.
    for (bool fromBytes : {false, true}) {
        SCOPED_TRACE(fromBytes);
        const auto a = fromBytes ? TXMLNode::FromBytes(cp1251::encode(text)) : TXMLNode::FromText(text);
        EXPECT_EQ(a->Name(), u"a"_s);
        EXPECT_EQ(a->Kind(), XMLNodeKind::Element);
        ASSERT_EQ(a->Attributes().Count(), 1);
        EXPECT_EQ(a->GetAttr(u"x"), u"1"_s);
        ASSERT_EQ(a->ChildCount(), 3);
        EXPECT_EQ(a->Child(0)->Name(), u"b"_s);
        EXPECT_EQ(a->Child(0)->GetText(), u"т&к"_s);
        EXPECT_EQ(a->Child(1)->Kind(), XMLNodeKind::Comment);
        EXPECT_EQ(a->Child(1)->Name(), u"#comment"_s);
        EXPECT_EQ(a->Child(1)->Value(), u"c"_s);
        EXPECT_EQ(a->Child(2)->Kind(), XMLNodeKind::CData);
        EXPECT_EQ(a->Child(2)->Name(), u"#cdata-section"_s);
        EXPECT_EQ(a->Child(2)->Value(), u"<z/>"_s);
        EXPECT_EQ(a->Child(0)->Parent(), a.get());
        EXPECT_EQ(a->WriteCompact(), text);
    }
}

TEST(XmlParse, Failures) {
    // The leading number in a message is the 0-based position of the bad character: in "<a
    // x='1'/>" the quote is at 5, and in "< a/>" the blank is at 1. Attribute values need double
    // quotes. A document that does not start with an element, such as one with a leading blank, a
    // byte-order mark or only a comment, fails with "< expected". A tag order error names the open
    // element that the end tag fails to match.
    struct Case {
        const char16_t* text;
        const char16_t* message;
    } cases[] = {
        {u"<a x='1'/>", u"5 :Illegal symbol in XML:'"},
        {u"< a/>", u"1 :Illegal symbol in XML: "},
        {u"<a><b\u00e9/></a>", u"5 :Illegal symbol in XML:\u00e9"},
        {u"<a x=1/>", u"Attribute value expected"},
        {u"<a x=>", u"Attribute value expected"},
        {u"<a x=", u"Attribute value expected"},
        {u"<a x=\"1>", u"Unterminated attribute"},
        {u"<a x \"1\">", u"= expected:<a x \"1\">"},
        {u"<a", u"> expected"},
        {u"<a x=\"1\"", u"> expected"},
        {u"<a b=\"1\" !>", u"> expected"},
        {u"<a></b>", u"Tag order error. Tag: \"a\" code: <a></b>"},
        {u"<a><b></a></b>", u"Tag order error. Tag: \"b\" code: <a><b></a></b>"},
        {u" <a/>", u"< expected"},
        {u"\ufeff<a/>", u"< expected"},
        {u"a", u"< expected"},
        {u"<!--c-->", u"< expected"},
        {u"<?xml version=\"1.0\"?>text", u"< expected"},
        {u"<a><!--x</a>", u"Unclosed Comment in XML"},
        {u"<?xml version=\"1.0\"", u"Unclosed XML header"},
        {u"<?xml version \"1.0\"?><a/>", u"= expected"},
        {u"</a>", u"Tag name expected: </a>"},
        {u"<>", u"Tag name expected: <>"},
        {u"<", u"Tag name expected: <"},
        {u"<r><\"x\"/></r>", u"Tag name expected: <r><\"x\"/></r>"},
        {u"<a>", u"Unexpected end of XML: tag \"a\" is not closed"},
        {u"<a><b>text", u"Unexpected end of XML: tag \"b\" is not closed"},
    };
    for (const Case& c : cases) {
        const QString text = QStringView(c.text).toString(); // fromUtf16 would drop a byte-order mark
        EXPECT_EQ(failureOf(text), QString::fromUtf16(c.message)) << text.toStdString();
        // Only texts that Windows-1251 can hold are repeated as bytes; the é and byte-order-mark
        // cases are checked as text only.
        if (cp1251::canEncode(text)) {
            EXPECT_EQ(failureOfBytes(cp1251::encode(text)), QString::fromUtf16(c.message))
                << text.toStdString();
        }
    }
}

TEST(XmlParse, FailureSnippetsAreCutAroundThePosition) {
    // The piece of the document starts 21 characters before the position and is 200 long.
    const QString head = QString(300, u'x');
    const QString text = u"<r a=\""_s + head + u"\"><>"_s + QString(300, u'y');
    const QString message = failureOf(text);
    // at is the position of the ">" right after "<", the character where reading fails.
    const qsizetype at = text.indexOf(u"<>") + 1;
    EXPECT_EQ(message, u"Tag name expected: "_s + text.mid(at - 21, 200));

    const QString order = u"<r>"_s + QString(150, u'z') + u"</q>"_s + QString(300, u'w');
    // For a tag order error the window starts 101 characters before the end tag's name and is 200
    // long.
    const qsizetype name = order.indexOf(u"</q>") + 2;
    EXPECT_EQ(failureOf(order), u"Tag order error. Tag: \"r\" code: "_s + order.mid(name - 101, 200));

    const QString eq = u"<r "_s + QString(80, u'a') + u" b/>"_s + QString(100, u'c');
    // For "= expected" the window starts 51 characters before the b that follows the long name and
    // is 100 long.
    const qsizetype bad = eq.indexOf(u" b/>") + 1;
    EXPECT_EQ(failureOf(eq), u"= expected:"_s + eq.mid(bad - 51, 100));
}

TEST(XmlParse, DeclarationIsKeptOnTheTopElement) {
    // The declaration becomes a node on the root element, with its attributes. The CRLF after it
    // is dropped, and writing puts a blank before "?>".
    const auto r = TXMLNode::FromText(u"<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n<r/>"_s);
    EXPECT_EQ(r->Name(), u"r"_s);
    ASSERT_TRUE(r->HasDeclarations());
    ASSERT_EQ(r->DeclarationsOrNull()->Count(), 1);
    const TXMLNode* xml = r->DeclarationsOrNull()->Item(0);
    EXPECT_EQ(xml->Name(), u"xml"_s);
    ASSERT_EQ(xml->Attributes().Count(), 2);
    EXPECT_EQ(xml->GetAttr(u"encoding"), u"Windows-1251"_s);
    EXPECT_EQ(r->WriteCompact(), u"<?xml version=\"1.0\" encoding=\"Windows-1251\" ?><r/>"_s);
}

TEST(XmlParse, AcceptedShapes) {
    struct Case {
        const char16_t* text;
        const char16_t* compact; // WriteCompact of the result
    } cases[] = {
        // A comment ahead of the root element is dropped; the root element is read into the node.
        {u"<!-- head -->\r\n <r><x/></r>", u"<r><x/></r>"},
        {u"<?xml version=\"1.0\"?><!--c--><r/>", u"<?xml version=\"1.0\" ?><r/>"},
        // Blank-only text is dropped; other text keeps its blanks.
        {u"<r><a/>  \r\n<b/> a <c/></r>", u"<r><a/><b/> a <c/></r>"},
        // Blanks inside tags, no blank between attributes, "/>" and "/ >".
        {u"<r\tx = \"1\"y=\"2\" ><e / ></r>", u"<r x=\"1\" y=\"2\"><e/></r>"},
        // Only the first top element is read.
        {u"<r/><s/>garbage<<", u"<r/>"},
        // Only the four entities; everything else stays as it is.
        {u"<r a=\"&apos;&#65;&amp;lt;\">&nbsp;&gt;</r>",
         u"<r a=\"&amp;apos;&amp;#65;&amp;lt;\">&amp;nbsp;&gt;</r>"},
        // An end tag is compared over the element name's length; the next character is skipped.
        {u"<r><a></ab>tail</r>", u"<r><a/>&gt;tail</r>"},
        // Cyrillic names and the name characters $ % * - . : @ _.
        {u"<Запись $%*-.:@_=\"ё\"><ЯЖ/></Запись>", u"<Запись $%*-.:@_=\"ё\"><ЯЖ/></Запись>"},
        // A processing instruction inside content belongs to the node after it.
        {u"<r><?pi a=\"1\" #junk?><x/></r>", u"<r><?pi a=\"1\" ?><x/></r>"},
        // A top-level CDATA section without its end takes the rest of the text.
        {u"<![CDATA[a<b", u"<![CDATA[a<b]]>"},
        {u"<r><!--a-->  b</r>", u"<r><!--a-->b</r>"},
    };
    // Every shape is read both from text and from Windows-1251 bytes, and both must write the same
    // compact text.
    for (const Case& c : cases) {
        const QString text = QStringView(c.text).toString(); // fromUtf16 would drop a byte-order mark
        const auto node = TXMLNode::FromText(text);
        EXPECT_EQ(node->WriteCompact(), QString::fromUtf16(c.compact)) << text.toStdString();
        const auto fromBytes = TXMLNode::FromBytes(cp1251::encode(text));
        EXPECT_EQ(fromBytes->WriteCompact(), QString::fromUtf16(c.compact)) << text.toStdString();
    }
}

TEST(XmlParse, NulInsideTheDocumentEndsIt) {
    // A NUL ends the input: after a complete root it hides the trailing "<<", and inside an open
    // element it leaves that element unclosed.
    const QString text = u"<r/>"_s + QChar(u'\0') + u"<<"_s;
    EXPECT_EQ(TXMLNode::FromText(text)->WriteCompact(), u"<r/>"_s);
    const QString cut = u"<r>a"_s + QChar(u'\0') + u"</r>"_s;
    EXPECT_EQ(failureOf(cut), u"Unexpected end of XML: tag \"r\" is not closed"_s);
}

TEST(XmlParse, EmptyAndDoctype) {
    // Empty input gives a nameless element with no children rather than a failure.
    const auto empty = TXMLNode::FromText(u""_s);
    EXPECT_EQ(empty->Kind(), XMLNodeKind::Element);
    EXPECT_TRUE(empty->Name().isEmpty());
    EXPECT_EQ(empty->ChildCount(), 0);

    // A document type declaration leaves the node empty.
    const auto doctype = TXMLNode::FromText(u"<!DOCTYPE r><r/>"_s);
    EXPECT_TRUE(doctype->Name().isEmpty());
    EXPECT_EQ(doctype->ChildCount(), 0);
}

TEST(XmlParse, TextKeepsBlanksAndIsUnescaped) {
    // Text that is not blank-only keeps its leading and trailing blanks; the text child has no
    // name, and writing escapes the quotes again as &quot;.
    const auto r = TXMLNode::FromText(u"<r> a &lt;b&gt; &quot;c&quot; </r>"_s);
    ASSERT_EQ(r->ChildCount(), 1);
    EXPECT_EQ(r->Child(0)->Kind(), XMLNodeKind::Text);
    EXPECT_TRUE(r->Child(0)->Name().isEmpty());
    EXPECT_EQ(r->GetText(), u" a <b> \"c\" "_s);
    EXPECT_EQ(r->WriteCompact(), u"<r> a &lt;b&gt; &quot;c&quot; </r>"_s);
}

TEST(XmlParse, EscapingMatchesTheFourReplacePasses) {
    // Reference: the four passes done one after the other.
    auto unescape4 = [](QString s) {
        // The passes run in a fixed order, and the functions must match them quirks included:
        // unescaping "&amp;gt;" finds no "&gt;" in the first pass and turns "&amp;" into "&" only
        // in the last, giving "&gt;", not ">". Escaping replaces "&" first, so the entities it
        // adds are not escaped again.
        return s.replace(u"&gt;"_s, u">"_s)
            .replace(u"&lt;"_s, u"<"_s)
            .replace(u"&quot;"_s, u"\""_s)
            .replace(u"&amp;"_s, u"&"_s);
    };
    auto escape4 = [](QString s) {
        return s.replace(u"&"_s, u"&amp;"_s)
            .replace(u"\""_s, u"&quot;"_s)
            .replace(u"<"_s, u"&lt;"_s)
            .replace(u">"_s, u"&gt;"_s);
    };
    const char16_t* samples[] = {u"",           u"plain",
                                 u"&amp;gt;",   u"&&gt;lt;",
                                 u"&amp;amp;",  u"&quot&quot;;",
                                 u"&lt;&gt",    u"a&b<c>d\"e'f",
                                 u"&am&amp;p;", u"&gt;&lt;&quot;&amp;&apos;&#1;",
                                 u"&&&;;;"};
    for (const char16_t* s : samples) {
        const QString text = QString::fromUtf16(s);
        EXPECT_EQ(XmlUnescape(text), unescape4(text)) << text.toStdString();
        EXPECT_EQ(XmlEscape(text), escape4(text)) << text.toStdString();
    }
    // Every short text over the interesting characters.
    const QString alphabet = u"&gt;lqamp\"<"_s;
    // Each n spells a string with its digits in base alphabet.size(), least significant first: n =
    // 12 has the digits 1, 1 and gives "gg", and n = 0 gives the empty string.
    QString text;
    for (int n = 0; n < 200000; ++n) {
        text.clear();
        for (int k = n; k > 0; k /= alphabet.size())
            text += alphabet[k % alphabet.size()];
        ASSERT_EQ(XmlUnescape(text), unescape4(text)) << text.toStdString();
        ASSERT_EQ(XmlEscape(text), escape4(text)) << text.toStdString();
    }
}

TEST(XmlParse, DeepNestingUpToTheBoundWorks) {
    const int depth = kXmlMaxDepth;
    QString text;
    for (int i = 0; i < depth; ++i)
        text += u"<a>"_s;
    text += u"x"_s;
    for (int i = 0; i < depth; ++i)
        text += u"</a>"_s;
    // Exactly kXmlMaxDepth nested elements parse.
    auto doc = TXMLNode::FromText(text);
    EXPECT_EQ(doc->WriteCompact(), text);
    const TXMLNode* n = doc.get();
    // The root counts as level 1, and the walk follows the single element child down to the
    // innermost a, which holds the text.
    int levels = 1;
    while (n->ChildCount() == 1 && n->Child(0)->IsElement()) {
        n = n->Child(0);
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(n->GetText(), u"x"_s);
    // Copies, searches, pretty text and destruction of such a tree need no deep recursion.
    auto copy = std::make_unique<TXMLNode>(u"a"_s);
    // CopyFrom, FindDeep, WritePretty and SelectDeep each run over the full depth here.
    copy->CopyFrom(*doc);
    EXPECT_EQ(copy->WriteCompact(), text);
    EXPECT_EQ(doc->FindDeep(u"b", u"", u""), nullptr);
    const QString pretty = doc->WritePretty(u"  "_s);
    // Pretty text reads back to the same compact form, because its added whitespace is dropped as
    // blank-only text.
    EXPECT_EQ(TXMLNode::FromText(pretty)->WriteCompact(), text);
    EXPECT_LT(pretty.size(), 100 * text.size()); // indentation stops growing on very deep trees
    EXPECT_EQ(doc->SelectDeep(u"nothing"), nullptr);
}

TEST(XmlParse, NestingBeyondTheBoundFailsCleanly) {
    // Both one level past the bound and a far deeper input fail with the same message.
    for (int depth : {kXmlMaxDepth + 1, 200000}) {
        QByteArray bytes = QByteArray("<a>").repeated(depth);
        EXPECT_EQ(failureOfBytes(bytes), u"XML nesting deeper than 10000 levels"_s) << depth;
    }
    // Unclosed empty-element chains are not nesting.
    QByteArray flat = QByteArray("<r>") + QByteArray("<a/>").repeated(300000) + QByteArray("</r>");
    // Empty elements close at once and add no depth, so 300000 siblings stay one level below the
    // root.
    EXPECT_EQ(TXMLNode::FromBytes(flat)->ChildCount(), 300000);
}

TEST(XmlParse, FromFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"r.xml"_s);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(cp1251::encode(u"<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<Запись>Ёж</Запись>"_s));
    f.close();
    // FromFile reads the file's bytes as Windows-1251; a missing file throws EQrtError, not
    // EXMLError.
    const auto doc = TXMLNode::FromFile(path);
    EXPECT_EQ(doc->Name(), u"Запись"_s);
    EXPECT_EQ(doc->GetText(), u"Ёж"_s);
    EXPECT_THROW(TXMLNode::FromFile(dir.filePath(u"missing.xml"_s)), EQrtError);
}

TEST(XmlWrite, PrettyRecordLayout) {
    const auto rec = TXMLNode::FromText(
        u"<Rec a=\"1\"><RecordInfo><ID>5</ID><Empty/></RecordInfo><Name>Иван &amp; Ко</Name></Rec>"_s);
    const QString expected = u"<Rec a=\"1\">\r\n"
                             u"  <RecordInfo>\r\n"
                             u"    <ID>5</ID>\r\n"
                             u"    <Empty/>\r\n"
                             u"  </RecordInfo>\r\n"
                             u"  <Name>Иван &amp; Ко</Name>\r\n"
                             u"</Rec>\r\n"_s;
    // Pretty writing indents by the given unit per level, ends lines with CRLF and keeps an
    // element that holds only text on one line.
    EXPECT_EQ(rec->WritePretty(u"  "_s), expected);
    // StoredDocumentText puts a fixed declaration naming Windows-1251 before the pretty text;
    // StoredDocumentBytes begins with the same header and layout, encoded in Windows-1251.
    EXPECT_EQ(StoredDocumentText(*rec),
              u"<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n"_s + expected);
    const QByteArray bytes = StoredDocumentBytes(*rec);
    EXPECT_TRUE(bytes.startsWith("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<Rec a=\"1\">\r\n"));
    EXPECT_TRUE(bytes.contains("\xC8\xE2\xE0\xED")); // "Иван" in Windows-1251
    // The stored form reads back into the same tree.
    EXPECT_EQ(TXMLNode::FromBytes(bytes)->WriteCompact(),
              u"<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>"_s + rec->WriteCompact());
}

TEST(XmlWrite, PrettyMixedContentAndOtherKinds) {
    const auto r = TXMLNode::FromText(u"<r><!--c--><a>t<b/></a><![CDATA[x]]></r>"_s);
    // Comment and CDATA children are written without indentation and without a following line
    // break, so the next tag continues on their line; after text, <b/> follows on the same line
    // with its indentation.
    EXPECT_EQ(r->WritePretty(u"  "_s), u"<r>\r\n<!--c-->  <a>t    <b/>\r\n  </a>\r\n<![CDATA[x]]></r>\r\n"_s);
    // A comment written alone gets no line break at the end.
    EXPECT_EQ(r->Child(0)->WritePretty(), u"<!--c-->"_s);
}

TEST(XmlWrite, CharactersOutsideWindows1251AreRefusedWhenStored) {
    TXMLNode r(u"r"_s);
    // Storing throws EQrtError for a character that Windows-1251 cannot hold.
    r.SetText(u"中"_s);
    EXPECT_THROW(StoredDocumentBytes(r), EQrtError);
}

TEST(XmlWrite, RoundTripOfAStoredRecord) {
    const QByteArray stored = "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n"
                              "<CreditRecord schema=\"QRT\" version=\"3.1\">\r\n"
                              "  <RecordInfo SubjectInnerId=\"77\">\r\n"
                              "    <CreateTime>2019-05-07T10:00:00</CreateTime>\r\n"
                              "  </RecordInfo>\r\n"
                              "  <VisualPart>\r\n"
                              "    <NPName>\xC8\xE2\xE0\xED\xEE\xE2 &amp; \xA8\xE6</NPName>\r\n"
                              "    <Empty/>\r\n"
                              "  </VisualPart>\r\n"
                              "</CreditRecord>\r\n";
    // The stored text already uses two-space indentation and CRLF, the layout that
    // StoredDocumentBytes writes, so the bytes can come back unchanged.
    const auto doc = TXMLNode::FromBytes(stored);
    EXPECT_EQ(doc->GetPathText(u"VisualPart/NPName"), u"Иванов & Ёж"_s);
    // Stored bytes are reproduced exactly (the header comes back from the writer, not the declaration).
    EXPECT_EQ(StoredDocumentBytes(*doc), stored);
}
