// Value dictionaries.
#include "xml/xmldictionary.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

// Builds an Item with ItemId and an ItemName of "x", and puts the display text into the name
// attribute; DisplayName returns that attribute, not ItemName.
std::unique_ptr<TXMLNode> item(const QString& id, const QString& name) {
    auto n = TXMLNode::FromText(u"<Item><ItemId>"_s + id + u"</ItemId><ItemName>x</ItemName></Item>"_s);
    n->SetAttr(u"name"_s, name);
    return n;
}

} // namespace

TEST(XmlDictionary, KeysInTextOrder) {
    // Keys keep text order, so "036" sorts first with its leading zero; Item and Key throw outside
    // 0..Count-1 instead of returning null.
    TXMLDictionary dict;
    dict.Add(u"643"_s, item(u"643"_s, u"Россия"_s));
    dict.Add(u"036"_s, item(u"036"_s, u"Австралия"_s));
    dict.Add(u"840"_s, item(u"840"_s, u"США"_s));
    ASSERT_EQ(dict.Count(), 3);
    EXPECT_EQ(dict.Key(0), u"036"_s);
    EXPECT_EQ(dict.Key(1), u"643"_s);
    EXPECT_EQ(dict.Key(2), u"840"_s);
    EXPECT_EQ(dict.DisplayName(1), u"Россия"_s);
    EXPECT_EQ(dict.Item(2)->GetPathText(u"ItemId"), u"840"_s);
    EXPECT_EQ(dict.IndexOf(u"840"), 2);
    EXPECT_EQ(dict.Find(u"036"), dict.Item(0));
    EXPECT_EQ(dict.Find(u"000"), nullptr);
    EXPECT_THROW(dict.Item(3), EQrtError);
    EXPECT_THROW(dict.Key(-1), EQrtError);
}

TEST(XmlDictionary, KeysAreComparedExactly) {
    // Keys match case-sensitively: only "Ab" finds the entry.
    TXMLDictionary dict;
    dict.Add(u"Ab"_s, item(u"Ab"_s, u"n"_s));
    EXPECT_EQ(dict.IndexOf(u"ab"), -1);
    EXPECT_EQ(dict.IndexOf(u"AB"), -1);
    EXPECT_EQ(dict.IndexOf(u"Ab"), 0);
}

TEST(XmlDictionary, AddReplaceDelete) {
    TXMLDictionary dict;
    dict.Add(u"1"_s, item(u"1"_s, u"one"_s));
    // The same key again: one entry, now with the new element.
    EXPECT_EQ(dict.Add(u"1"_s, item(u"1"_s, u"uno"_s)), 0);
    // Adding a known key returns its index 0 and keeps one entry, which now shows "uno".
    EXPECT_EQ(dict.Count(), 1);
    EXPECT_EQ(dict.DisplayName(0), u"uno"_s);

    // Replacing with the stored element changes nothing.
    TXMLNode* stored = dict.Item(0);
    // Replacing with the element already stored must not free it; it stays in place.
    EXPECT_TRUE(dict.Replace(u"1", stored));
    EXPECT_EQ(dict.Item(0), stored);
    EXPECT_EQ(dict.DisplayName(0), u"uno"_s);

    auto other = item(u"1"_s, u"eins"_s);
    // On success Replace takes the released pointer over; for an unknown key it returns false, and
    // the element stays owned by stray's unique_ptr.
    EXPECT_TRUE(dict.Replace(u"1", other.release()));
    EXPECT_EQ(dict.DisplayName(0), u"eins"_s);

    auto stray = item(u"2"_s, u"two"_s);
    EXPECT_FALSE(dict.Replace(u"2", stray.get())); // unknown key: the caller keeps the element
    EXPECT_EQ(dict.Count(), 1);

    try {
        // Delete of an unknown key throws with the key in the message.
        dict.Delete(u"999");
        FAIL() << "no failure";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), u"ID 999 not found in dictionary"_s);
    }
    dict.Delete(u"1");
    EXPECT_EQ(dict.Count(), 0);
}
