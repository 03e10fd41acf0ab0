/*
 * Tests the normalisation helpers. NormaliseValue is checked alone against a table of value/type
 * pairs. WalkRecord is tested over the Form fixture for its visiting order, for which nodes count
 * as fields, and for the declaration, type and documentation it hands each one. NormaliseField is
 * tested as a WalkRecord callback that edits the record in place. Smaller cases cover
 * RenderFieldLine, SanitiseFileName and HexWithColons, which are called directly.
 */
#include "schema/normalise.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace qv {
namespace {

// One row of the table: the raw text, the type name passed as the second argument (empty means no
// type), and the expected canonical spelling.
struct NormaliseCase {
    const char* value;
    const char* type;
    const char* expected;
};

class NormaliseValueTest : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseValueTest, CanonicalSpelling) {
    const NormaliseCase& c = GetParam();
    EXPECT_EQ(NormaliseValue(QString::fromUtf8(c.value), QString::fromUtf8(c.type)),
              QString::fromUtf8(c.expected))
        << c.value << " as " << c.type;
}

// With no type, text is upper-cased. Runs of spaces shrink to one, and guillemets, single quotes
// and doubled quotes become one pair of straight double quotes with no spaces inside. Only "True"
// is upper-cased, while "false" and "true" keep their case. Amount types group thousands with
// spaces and use a comma with two decimals, so "1234,5" becomes "1 234,50". The decimal types keep
// the digits they were given. A blank date mask or "-" becomes empty. Identifier types drop the
// separators.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormaliseValueTest,
    ::testing::Values(NormaliseCase{"«ромашка» ооо", "", "\"РОМАШКА\" ООО"},
                      NormaliseCase{"ооо «ромашка»", "", "ООО \"РОМАШКА\""},
                      NormaliseCase{"ооо« ромашка »", "", "ООО \"РОМАШКА\""},
                      NormaliseCase{"ооо 'ромашка'", "", "ООО \"РОМАШКА\""},
                      NormaliseCase{"ооо \"\"ромашка\"\"", "", "ООО \"РОМАШКА\""},
                      NormaliseCase{"  a   b  ", "", "A B"}, NormaliseCase{"True", "", "TRUE"},
                      NormaliseCase{"true", "xsd:date", "true"}, NormaliseCase{"false", "", "false"},
                      NormaliseCase{"1234567.5", "CurrencyAmountType", "1 234 567,50"},
                      NormaliseCase{"1234,5", "CurrencyAmountType", "1 234,50"},
                      NormaliseCase{"-1234", "SDelimitedIntegerType", "-1 234"},
                      NormaliseCase{"-123", "SDelimitedIntegerType", "-123"},
                      NormaliseCase{"12 345", "DelimitedIntegerType", "12 345"},
                      NormaliseCase{"1000000", "DelimitedIntegerType", "1 000 000"},
                      NormaliseCase{"12345.678", "DelimitedDecimalType", "12 345,678"},
                      NormaliseCase{"1`000", "SDelimitedDecimalType", "1 000"},
                      NormaliseCase{"  .  .    ", "xsd:date", ""}, NormaliseCase{"-", "xsd:date", ""},
                      NormaliseCase{"2009-02-28", "xsd:date", "2009-02-28"},
                      NormaliseCase{"28. 02. 2009", "xsd:date", "28.02.2009"},
                      NormaliseCase{"ab-12/3:4;5|6\\7", "StrictIdentifier", "AB1234567"},
                      NormaliseCase{"123-456-789 01", "InsuranceNumType", "12345678901"}));

// One callback invocation recorded by Walk: the node name, the type and documentation passed with
// it, and whether a declaration was found.
struct Visit {
    QString name;
    QString type;
    QString documentation;
    bool declared;
};

class WalkTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order. schema is built from *xsd, so xsd must stay
    // declared above it.
    std::unique_ptr<TXMLNode> xsd = test::Parse(test::kFormXsd);
    XSDSchema schema{*xsd};
    std::unique_ptr<TXMLNode> record = test::Parse(test::kFormRecord);

    // Calls WalkRecord with a callback that records every visit in order. The fourth string
    // argument is ignored. withAttributes decides whether attribute nodes are visited too.
    std::vector<Visit> Walk(TXMLNode& node, bool withAttributes) {
        std::vector<Visit> visits;
        WalkRecord(
            &schema, xsd.get(), node,
            [&](TXMLNode& n, const TXMLNode* decl, const QString& type, const QString&, const QString& doc) {
                visits.push_back({n.Name(), type, doc, decl != nullptr});
            },
            withAttributes);
        return visits;
    }
};

TEST_F(WalkTest, VisitsEveryLeafWithItsDeclaration) {
    const std::vector<Visit> visits = Walk(*record, true);
    QStringList names;
    for (const Visit& v : visits)
        names << v.name;
    // An element's attributes come before its children. Address and Contact are never visited
    // themselves, but Address's Kind, its children and Contact's Fax are. Amount's Currency
    // attribute comes just before Amount, at index 14 of the list.
    EXPECT_EQ(
        names.join(u','),
        QStringLiteral("version,Name,Code,Kind,Local,Currency,BornDate,Stamp,Active,Count,Ratio,Short,Broken,"
                       "Phone,Currency,Amount,Kind,City,Street,Verified,Fax,Site,Note,Tail"));
    // Attributes are looked up below the parent's context, so the attribute of a named complex type
    // (Amount's Currency) has no declaration; everything else has one.
    for (size_t i = 0; i < visits.size(); ++i)
        EXPECT_EQ(visits[i].declared, i != 14) << visits[i].name.toStdString();
    // Returns the first visit with that name and dereferences without an end check, so the name
    // must be present. For the repeated names Currency and Kind, this finds the element, not the
    // attribute.
    auto find = [&](const QString& name) {
        return *std::find_if(visits.begin(), visits.end(), [&](const Visit& v) { return v.name == name; });
    };
    EXPECT_EQ(find(QStringLiteral("Code")).type, QStringLiteral("CodeType"));
    EXPECT_EQ(find(QStringLiteral("Name")).documentation, QStringLiteral("Имя"));
    // A `ref` is found through the global declaration.
    EXPECT_EQ(find(QStringLiteral("Phone")).documentation, QStringLiteral("Телефон"));
}

// An empty Address, whose complex type is inline, yields no visit. Amount has the named type
// AmountType with simple content, so it is still a field. Unknown is visited without a
// declaration. With withAttributes false, no attribute is visited.
TEST_F(WalkTest, EmptyInlineComplexElementIsNoFieldButNamedComplexTypeIs) {
    auto rec = test::Parse("<Form><Address/><Amount/><Unknown>1</Unknown></Form>");
    const std::vector<Visit> visits = Walk(*rec, false);
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_EQ(visits[0].name, QStringLiteral("Amount"));
    EXPECT_EQ(visits[1].name, QStringLiteral("Unknown"));
    EXPECT_FALSE(visits[1].declared);
}

// After one pass, Name is upper-cased and lowercase "true" stays as it was. The empty Street gets
// xsi:nil="true", and the filled City gets no nil attribute.
TEST_F(WalkTest, NormaliseFieldTidiesValuesAndMarksNil) {
    WalkRecord(&schema, xsd.get(), *record, NormaliseField, true);
    EXPECT_EQ(record->GetPathText(u"Name"), QStringLiteral("ПЁТР"));
    EXPECT_EQ(record->GetPathText(u"Active"), QStringLiteral("true"));
    const TXMLNode* street = record->SelectNode(u"Address/Street");
    ASSERT_NE(street, nullptr);
    EXPECT_EQ(street->GetAttr(u"xsi:nil"), QStringLiteral("true"));
    EXPECT_FALSE(record->SelectNode(u"Address/City")->HasAttr(u"xsi:nil"));

    // Filling the field removes the mark again.
    record->SelectNode(u"Address/Street")->SetText(QStringLiteral("ленина"));
    // street still points at the same node, so this second pass over the edited record shows that
    // the nil mark is removed once text is present, and that the new text is upper-cased.
    WalkRecord(&schema, xsd.get(), *record, NormaliseField, true);
    EXPECT_FALSE(street->HasAttr(u"xsi:nil"));
    EXPECT_EQ(street->GetText(), QStringLiteral("ЛЕНИНА"));
}

TEST(NormaliseField, InnAndInsuranceNumKeepDigitsOnly) {
    auto rec = test::Parse("<R><INN>77-01 234 567</INN><InsuranceNum>123-456-789 01</InsuranceNum>"
                           "<Other>77-01</Other></R>");
    // With no schema or xsd, NormaliseField still acts on element names. INN and InsuranceNum keep
    // only their digits, and Other, with the same input text, is left alone.
    WalkRecord(nullptr, nullptr, *rec, NormaliseField, true);
    EXPECT_EQ(rec->GetPathText(u"INN"), QStringLiteral("7701234567"));
    EXPECT_EQ(rec->GetPathText(u"InsuranceNum"), QStringLiteral("12345678901"));
    EXPECT_EQ(rec->GetPathText(u"Other"), QStringLiteral("77-01"));
}

TEST(RenderFieldLine, EmptyBooleanAndDates) {
    auto rec = test::Parse("<R><Active/><BirthDate/><IssueDate>2009-02-28</IssueDate><Flag>true</Flag></R>");
    // Each call appends "caption: [value]" and a CRLF. An empty boolean shows a row of ten dashes.
    // An empty date shows the dotted dash mask. An ISO date is shown as day.month.year, and true
    // is shown as the yes word.
    RenderFieldLine render(QStringLiteral("xs:"));
    render(*rec->Child(0), nullptr, QStringLiteral("xs:boolean"), {}, QStringLiteral("Активен"));
    render(*rec->Child(1), nullptr, QStringLiteral("xs:date"), {}, QStringLiteral("Дата рождения"));
    render(*rec->Child(2), nullptr, QStringLiteral("xs:date"), {}, QStringLiteral("Дата выдачи"));
    render(*rec->Child(3), nullptr, QStringLiteral("xs:boolean"), {}, QStringLiteral("Флаг"));
    EXPECT_EQ(render.Text(), QStringLiteral("Активен: [----------]\r\nДата рождения: [--.--.----]\r\n"
                                            "Дата выдачи: [28.02.2009]\r\nФлаг: [Да]\r\n"));
}

// Quotes, angle brackets, path separators, wildcards and control characters (tab included) are
// dropped. A colon becomes a hyphen, and CR and LF each become a space. Runs of dots shrink to
// one, and a name made only of dots becomes empty, so "../../etc/passwd" ends as ".etcpasswd".
TEST(SanitiseFileName, RemovesEverythingThatCouldLeaveTheFolder) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"ООО \"Ромашка\" <1>", "ООО Ромашка 1"},
        {"a:b", "a-b"},
        {"x\r\ny", "x  y"},
        {"../../etc/passwd", ".etcpasswd"},
        {"..", ""},
        {"...", ""},
        {"a\\b/c|d*e?f[g]", "abcdefg"},
        {"t\x01\x7fz\tq", "tzq"},
        {"report..2009.txt", "report.2009.txt"},
    };
    for (const auto& c : cases) {
        const QString out = SanitiseFileName(QString::fromUtf8(c.in));
        EXPECT_EQ(out, QString::fromUtf8(c.out)) << c.in;
        // Whatever the input, no separator and no ".." may survive.
        EXPECT_FALSE(out.contains(u'/') || out.contains(u'\\') || out.contains(QLatin1String("..")));
    }
}

// An empty array gives a null QString. Each byte becomes two upper-case hex digits, joined by
// colons, so a single byte has no colon.
TEST(HexWithColons, Bytes) {
    EXPECT_EQ(HexWithColons(QByteArray()), QString());
    EXPECT_EQ(HexWithColons(QByteArray::fromHex("00ff1a")), QStringLiteral("00:FF:1A"));
    EXPECT_EQ(HexWithColons(QByteArray(1, '\x7f')), QStringLiteral("7F"));
}

} // namespace
} // namespace qv
