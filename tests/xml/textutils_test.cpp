// Text helpers and date reading by format.
#include "common/errors.h"
#include "xml/textutils.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

// startsWith is case-sensitive, and an empty prefix matches only an empty text: ("abc", "") is
// false while ("", "") is true.
TEST(TextUtils, StartsWithTextBeforeInList) {
    struct Case {
        const char16_t* text;
        const char16_t* prefix;
        bool starts;
    } starts[] = {{u"abc", u"ab", true},  {u"abc", u"abc", true}, {u"ab", u"abc", false},
                  {u"Abc", u"ab", false}, {u"abc", u"", false},   {u"", u"", true},
                  {u"", u"a", false},     {u"Ёж", u"Ё", true}};
    for (const Case& c : starts)
        EXPECT_EQ(text::startsWith(QStringView(c.text), QStringView(c.prefix)), c.starts)
            << QString::fromUtf16(c.text).toStdString() << "/" << QString::fromUtf16(c.prefix).toStdString();

    // textBefore cuts at the first occurrence of the separator, which may be several characters
    // long; a missing separator and a separator at position 0 both give an empty string.
    EXPECT_EQ(text::textBefore(u"a=b=c", u"="), u"a"_s);
    EXPECT_EQ(text::textBefore(u"abc", u"="), QString());
    EXPECT_EQ(text::textBefore(u"=x", u"="), QString());
    EXPECT_EQ(text::textBefore(u"key::v", u"::"), u"key"_s);

    const QStringList list{u"one"_s, u"Two"_s};
    // inList compares exactly, so a difference in case finds nothing, and neither does the empty
    // string.
    EXPECT_TRUE(text::inList(u"Two", list));
    EXPECT_FALSE(text::inList(u"two", list));
    EXPECT_FALSE(text::inList(u"", list));
}

TEST(TextUtils, AppendWithSeparatorAndReplaceAll) {
    QString acc;
    // No separator goes before the first item, since the accumulator starts empty.
    text::appendWithSeparator(acc, u", ", u"a");
    text::appendWithSeparator(acc, u", ", u"b");
    EXPECT_EQ(acc, u"a, b"_s);

    // replaceAll scans left to right without overlap and never rescans what it inserted; an empty
    // pattern leaves the text as it is, and "&amp;lt;" loses only one level of escaping.
    struct Case {
        const char16_t *text, *what, *with, *result;
    } cases[] = {
        {u"aaa", u"aa", u"b", u"ba"}, // non-overlapping, left to right
        {u"abcabc", u"bc", u"", u"aa"},
        {u"ABC", u"b", u"x", u"ABC"}, // case-sensitive
        {u"a", u"", u"x", u"a"},
        {u"xax", u"x", u"xx", u"xxaxx"}, // no rescanning
        {u"&amp;lt;", u"&amp;", u"&", u"&lt;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::replaceAll(c.text, c.what, c.with), QString::fromUtf16(c.result))
            << QString::fromUtf16(c.text).toStdString();
}

TEST(TextUtils, CaseFoldingOfWindows1251Letters) {
    // Folding covers the letters that Windows-1251 holds, ё, ў, і and ґ among them; е and Ё stay
    // different letters, é is not folded, and texts of different length never match.
    EXPECT_TRUE(text::equalsIgnoreCaseCp1251(u"иван ёЖ abc ўіґ", u"ИВАН ЁЖ ABC ЎІҐ"));
    EXPECT_FALSE(text::equalsIgnoreCaseCp1251(u"е", u"Ё"));
    EXPECT_FALSE(text::equalsIgnoreCaseCp1251(u"é", u"É")); // not a Windows-1251 letter
    EXPECT_FALSE(text::equalsIgnoreCaseCp1251(u"ab", u"abc"));
}

TEST(TextUtils, ParseDateTime) {
    // Each format field takes as many characters as its letters and is trimmed, so "2019-5-07"
    // gives "5-" for mm and fails as an integer, and a field cut off by the end of the text reads
    // as empty. Text past the format, such as ".123+03:00", is ignored. A one-letter d takes one
    // or two digits. Two-digit years pivot: 49 becomes 2049, 50 becomes 1950. mmm matches
    // lower-case month abbreviations only. Values out of range, year 0, a short year and dates
    // missing from the calendar give "Invalid date/time".
    struct Case {
        const char16_t* text;
        const char16_t* format;
        const char16_t* result; // ISO form, or the failure's message
    } cases[] = {
        {u"2019-05-07", u"yyyy-mm-dd", u"2019-05-07T00:00:00"},
        {u"2019-05-07T10:20:30", u"yyyy-mm-ddThh:nn:ss", u"2019-05-07T10:20:30"},
        {u"2019-05-07T10:20:30.123+03:00", u"yyyy-mm-ddThh:nn:ss", u"2019-05-07T10:20:30"},
        {u"07.05.2019", u"dd.mm.yyyy", u"2019-05-07T00:00:00"},
        {u"2019- 5-07", u"yyyy-mm-dd", u"2019-05-07T00:00:00"}, // fields are trimmed
        {u"7.05.2019", u"d.mm.yyyy", u"2019-05-07T00:00:00"},
        {u"17.05.2019", u"d.mm.yyyy", u"2019-05-17T00:00:00"},
        {u"49-05-07", u"yy-mm-dd", u"2049-05-07T00:00:00"},
        {u"50-05-07", u"yy-mm-dd", u"1950-05-07T00:00:00"},
        {u"07-may-2019", u"dd-mmm-yyyy", u"2019-05-07T00:00:00"},
        {u"29.02.2020", u"dd.mm.yyyy", u"2020-02-29T00:00:00"},
        {u"07-May-2019", u"dd-mmm-yyyy", u"Invalid date/time"},
        {u"2019-02-30", u"yyyy-mm-dd", u"Invalid date/time"}, // in range, not in the calendar
        {u"2019-13-01", u"yyyy-mm-dd", u"Invalid date/time"},
        {u"2019-00-01", u"yyyy-mm-dd", u"Invalid date/time"},
        {u"2019-01-32", u"yyyy-mm-dd", u"Invalid date/time"},
        {u"0000-01-01", u"yyyy-mm-dd", u"Invalid date/time"},
        {u"201", u"yyyy", u"Invalid date/time"},
        {u"2019-05-07T24:00:00", u"yyyy-mm-ddThh:nn:ss", u"Invalid date/time"},
        {u"2019-05-07T23:60:00", u"yyyy-mm-ddThh:nn:ss", u"Invalid date/time"},
        {u"2019-05-07T23:00:60", u"yyyy-mm-ddThh:nn:ss", u"Invalid date/time"},
        {u"2019-05-07T-1:00:00", u"yyyy-mm-ddThh:nn:ss", u"Invalid date/time"},
        {u"2019-0a-07", u"yyyy-mm-dd", u"'0a' is not a valid integer value"},
        {u"2019-5-07", u"yyyy-mm-dd", u"'5-' is not a valid integer value"},
        {u"2019-05", u"yyyy-mm-dd", u"'' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        // The ISO text or the failure message goes into one string, so one table covers both
        // outcomes.
        QString got;
        try {
            got = text::parseDateTime(c.text, c.format).toString(Qt::ISODate);
        } catch (const EQrtError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, QString::fromUtf16(c.result)) << QString::fromUtf16(c.text).toStdString();
    }
}
