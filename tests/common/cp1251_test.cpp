#include "common/cp1251.h"
#include "common/errors.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(Cp1251, EveryByteRoundTrips) {
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString text = cp1251::decode(all);
    ASSERT_EQ(text.size(), 256);
    EXPECT_EQ(cp1251::encode(text), all);
}

TEST(Cp1251, KnownCharacters) {
    struct Case {
        char16_t ch;
        int code;
    } cases[] = {
        {u'A', 0x41}, {u'А', 0xC0}, {u'я', 0xFF}, {u'Ё', 0xA8}, {u'ё', 0xB8},   {u'№', 0xB9},
        {u'«', 0xAB}, {u'»', 0xBB}, {u'—', 0x97}, {u'€', 0x88}, {0x00A0, 0xA0}, {0x0098, 0x98},
        {u'é', -1},   {u'中', -1},  {0x2200, -1}, {0xFFFF, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp1251::code(QChar(c.ch)), c.code) << int(c.ch);
        if (c.code >= 0) {
            EXPECT_EQ(cp1251::toUnicode(static_cast<unsigned char>(c.code)), QChar(c.ch));
        }
    }
}

TEST(Cp1251, RefusesUnencodableWithPosition) {
    const QString text = QStringLiteral("Иванов Zoë");
    EXPECT_EQ(cp1251::firstUnencodable(text), 9);
    try {
        cp1251::encode(text);
        FAIL() << "encode accepted a character Windows-1251 cannot hold";
    } catch (const EQrtError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("U+00EB"))) << e.what();
        EXPECT_TRUE(e.message().contains(QStringLiteral("позиции 10"))) << e.what();
    }
    // A character outside the BMP is refused as a whole, never as two replacement bytes.
    EXPECT_THROW(cp1251::encode(QString::fromUtf8("a\xF0\x9F\x98\x80")), EQrtError);
}

TEST(Cp1251, CompareFollowsByteOrder) {
    // UTF-16 order would put Ё (U+0401) before А (U+0410); Windows-1251 puts it (0xA8) before.
    // Both agree there; they differ for ё (0xB8 < 0xC0 'А', but U+0451 > U+0410).
    EXPECT_LT(cp1251::compare(u"ё", u"А"), 0);
    EXPECT_GT(QStringView(u"ё").compare(QStringView(u"А")), 0);
    EXPECT_LT(cp1251::compare(u"B", u"a"), 0);
    EXPECT_EQ(cp1251::compare(u"абв", u"абв"), 0);
    EXPECT_LT(cp1251::compare(u"аб", u"абв"), 0);
    EXPECT_LT(cp1251::compare(u"я", u"é"), 0); // unencodable sorts last
}
