// A downloaded value list made into the form's dictionary: items keyed by ItemId (found at any depth),
// shown by their normalised ItemName, and the messages of a list that cannot be used.
#include "common/cp1251.h"
#include "common/errors.h"
#include "logic/session.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Encodes the UTF-16 literal with cp1251::encode, matching the Windows-1251 declaration the first
// test's list carries.
QByteArray list(const char16_t* text) {
    return cp1251::encode(QStringView(text));
}

// parseValueList returns the dictionary and writes the root element name into its out parameter;
// ItemId and ItemName are found at any depth under an Item, and the comment node is not counted,
// which gives exactly two items.
TEST(ValueList, ItemsAreKeyedByTheirIdAndShownByTheirName) {
    QString name;
    const auto dictionary = parseValueList(
        list(u"<?xml version=\"1.0\" encoding=\"Windows-1251\"?><CountryDict>"
             u"<Item><ItemId>643</ItemId><ItemName>  Российская   Федерация </ItemName></Item>"
             u"<!-- a comment is no item -->"
             u"<Item><Code><ItemId>112</ItemId></Code><Names><ItemName>Беларусь</ItemName></Names></Item>"
             u"</CountryDict>"),
        name);
    EXPECT_EQ(name, QStringLiteral("CountryDict"));
    ASSERT_EQ(dictionary->Count(), 2);
    const int russia = dictionary->IndexOf(u"643");
    ASSERT_GE(russia, 0);
    EXPECT_EQ(dictionary->Key(russia), QStringLiteral("643"));
    // The display name is the ItemName trimmed, with inner runs of spaces collapsed and
    // upper-cased: "  Российская   Федерация " becomes "РОССИЙСКАЯ ФЕДЕРАЦИЯ".
    EXPECT_EQ(dictionary->DisplayName(russia), QStringLiteral("РОССИЙСКАЯ ФЕДЕРАЦИЯ"));
    // The item is kept whole (the form copies its children into the record).
    const TXMLNode* belarus = dictionary->Find(u"112");
    ASSERT_NE(belarus, nullptr);
    EXPECT_EQ(belarus->Name(), QStringLiteral("Item"));
    // The normalised name is also written onto the kept item as its "name" attribute.
    EXPECT_EQ(belarus->GetAttr(u"name"), QStringLiteral("БЕЛАРУСЬ"));
    EXPECT_EQ(dictionary->DisplayName(dictionary->IndexOf(u"112")), QStringLiteral("БЕЛАРУСЬ"));
}

// Each unusable list throws EQrtError whose text is its cause plus the common suffix; malformed
// and empty input share the XML-format cause, while a missing name or a missing id each have their
// own; ADD_FAILURE marks a list that was accepted.
TEST(ValueList, AListThatCannotBeUsedIsRefusedWithItsCause) {
    const struct {
        const char* what;
        const char16_t* xml;
        const char16_t* message;
    } cases[] = {
        {"not XML", u"<CountryDict><Item>",
         u"Неверный формат XML - Не удалось обработать загруженный словарь"},
        {"nothing", u"", u"Неверный формат XML - Не удалось обработать загруженный словарь"},
        {"no name", u"<CountryDict><Item><ItemId>643</ItemId></Item></CountryDict>",
         u"Нет имени элемента в словаре - Не удалось обработать загруженный словарь"},
        {"no id", u"<CountryDict><Item><ItemName>Россия</ItemName></Item></CountryDict>",
         u"Нет идентификатора элемента в словаре - Не удалось обработать загруженный словарь"},
    };
    for (const auto& c : cases) {
        QString name;
        try {
            parseValueList(list(c.xml), name);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const EQrtError& e) {
            EXPECT_EQ(errorText(e), QString::fromUtf16(c.message)) << c.what;
        }
    }
}

} // namespace
