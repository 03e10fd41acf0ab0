/*
 * Tests the record checks. CheckRecordFields is given an XSDSchema, the schema tree, the record
 * and a reference year, and returns FieldProblem entries in walk order. Each entry carries a path,
 * a message, a caption, the compact XML of the element and whether it was declared. CheckRecordXml
 * checks a whole record against the schema root. CheckElementAgainstDeclaration checks an element
 * against one given declaration. FormatFieldProblem renders an entry as text.
 */
#include "schema/recordcheck.h"

#include "fixtures.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Flattens problems into "path | message" lines, so a whole result can be compared or printed in
// one expectation.
QStringList Lines(const QList<FieldProblem>& problems) {
    QStringList lines;
    for (const FieldProblem& p : problems)
        lines << p.path + QStringLiteral(" | ") + p.message;
    return lines;
}

TEST(RecordCheck, EveryKindOfProblemInWalkOrder) {
    auto xsd = test::Parse(test::kFormXsd);
    // Every element here draws exactly one kind of problem, except Short, which fails both the
    // pattern of its base type and its own maxLength. Address, with its required Kind and a City
    // value, and Tail are valid.
    auto record = test::Parse(
        "<Form><Name xsi:nil=\"true\"/><Code>12a</Code><Kind>C3</Kind><BornDate>2015-01-01</BornDate>"
        "<Stamp>2009-02-28</Stamp><Short>12345</Short><Broken>1</Broken><Extra>1</Extra>"
        "<Address Kind=\"x\"><City>Тверь</City></Address><Tail>t</Tail></Form>");
    const XSDSchema schema(*xsd);
    // 2019 is the reference year. BornDate 2015-01-01 gives an age of about 4, below the minimum
    // of 14 in the message, so it is reported.
    const QList<FieldProblem> problems = CheckRecordFields(schema, xsd.get(), *record, 2019);
    const QStringList lines = Lines(problems);
    ASSERT_EQ(lines.size(), 9) << lines.join(u'\n').toStdString();
    // A pattern failure uses the pattern's documentation as its message, as for Code and Short. An
    // enumeration miss names the rejected value. The base-type pattern is reported before the
    // local maxLength.
    EXPECT_EQ(lines[0], QStringLiteral("Name | Это поле обязательно для заполнения"));
    EXPECT_EQ(lines[1], QStringLiteral("Code | Три цифры"));
    EXPECT_EQ(lines[2], QStringLiteral("Kind | Значение элемента C3 отсутствует в списке допустимых"));
    EXPECT_EQ(lines[3],
              QStringLiteral("BornDate | Предполагается, что заёмщик должен иметь возраст от 14 до 142 лет"));
    EXPECT_EQ(lines[4],
              QStringLiteral("Stamp | Формат даты/времени должен соответствовать стандарту W3C XML Schema: "
                             "\"YYYY-MM-DDThh:mn:ss\""));
    EXPECT_EQ(lines[5], QStringLiteral("Short | Три цифры"));
    EXPECT_EQ(lines[6], QStringLiteral("Short | Длина поля в символах не должна превышать 4"));
    EXPECT_TRUE(lines[7].startsWith(QStringLiteral("Broken | ")) && lines[7].contains(QStringLiteral("[0-9")))
        << lines[7].toStdString();
    EXPECT_EQ(lines[8], QStringLiteral("Extra | Описание элемента отсутствует в схеме XML"));

    // caption comes from the element's documentation, and xml is the element written compactly,
    // with its nil attribute.
    EXPECT_EQ(problems[0].caption, QStringLiteral("Имя"));
    EXPECT_EQ(problems[0].xml, QStringLiteral("<Name xsi:nil=\"true\"/>"));
    // A declared problem starts with the caption, which is empty for Code because Code has no
    // documentation, followed by the XML. An undeclared one starts with the XML. Both end with a
    // blank CRLF line.
    EXPECT_EQ(FormatFieldProblem(problems[1]),
              QStringLiteral("Элемент: ; код XML: <Code>12a</Code>\r\nТри цифры\r\n\r\n"));
    EXPECT_FALSE(problems[8].declared);
    EXPECT_EQ(
        FormatFieldProblem(problems[8]),
        QStringLiteral("Код XML: <Extra>1</Extra>\r\nОписание элемента отсутствует в схеме XML\r\n\r\n"));
}

TEST(RecordCheck, DatesTimesAndPlausibility) {
    auto xsd = test::Parse(R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
      <xs:element name="Doc"><xs:complexType><xs:sequence>
        <xs:element name="DocIssueDate" type="xs:date"/>
        <xs:element name="BornDate" type="xs:date"/>
        <xs:element name="T" type="xs:time"/>
        <xs:element name="Title"><xs:simpleType><xs:restriction base="xs:string"><xs:maxLength value="3"/>
        </xs:restriction></xs:simpleType></xs:element>
      </xs:sequence></xs:complexType></xs:element></xs:schema>)");
    // With reference year 2019, the first case is valid: 23:59:59 is accepted and "Ёжи" counts as
    // three characters. Issue year 2020 is later than 2019. Born in 1870 is 149 years, over the
    // 142 limit. A dotted date and 24:00:00 break the W3C formats, and "Ёжик" has four characters.
    const XSDSchema schema(*xsd);
    const struct {
        const char* record;
        int problems;
        const char* firstMessage;
    } cases[] = {
        {"<Doc><DocIssueDate>2019-05-01</DocIssueDate><BornDate>1970-01-01</BornDate><T>23:59:59</T>"
         "<Title>Ёжи</Title></Doc>",
         0, ""},
        {"<Doc><DocIssueDate>2020-01-01</DocIssueDate></Doc>", 1,
         "Предполагается, что документ, удостоверяющий личность заёмщика, должен быть выдан не ранее "
         "текущего года "
         "и не более 142 лет назад"},
        {"<Doc><BornDate>1870-01-01</BornDate></Doc>", 1,
         "Предполагается, что заёмщик должен иметь возраст от 14 до 142 лет"},
        {"<Doc><BornDate>28.02.2009</BornDate></Doc>", 1,
         "Формат даты должен соответствовать стандарту W3C XML Schema: \"YYYY-MM-DD\""},
        {"<Doc><T>24:00:00</T></Doc>", 1,
         "Формат времени должен соответствовать стандарту W3C XML Schema: \"hh:mn:ss\""},
        {"<Doc><Title>Ёжик</Title></Doc>", 1, "Длина поля в символах не должна превышать 3"},
    };
    for (const auto& c : cases) {
        auto record = test::Parse(c.record);
        const QList<FieldProblem> problems = CheckRecordFields(schema, xsd.get(), *record, 2019);
        // Records that lack required elements still give exactly the listed count, so absent
        // elements are not reported by CheckRecordFields.
        ASSERT_EQ(problems.size(), c.problems) << c.record << "\n"
                                               << Lines(problems).join(u'\n').toStdString();
        if (c.problems) {
            EXPECT_EQ(problems[0].message, QString::fromUtf8(c.firstMessage)) << c.record;
        }
    }
}

TEST(RecordCheck, WholeRecordAgainstSchemaRoot) {
    auto xsd = test::Parse(test::kFormXsd);
    auto good = test::Parse(test::kFormRecord);
    // Without Broken, whose pattern cannot be used, the full record has no problems.
    good->Children().Remove(good->Children().FindChild(u"Broken"));
    EXPECT_TRUE(CheckRecordXml(*xsd, *good).isEmpty())
        << Lines(CheckRecordXml(*xsd, *good)).join(u'\n').toStdString();
    // The check only reads the record.
    auto record = test::Parse(test::kFormRecord);
    // The compact text before and after must match, so the check neither normalises nor adds nil
    // marks.
    const QString before = record->WriteCompact();
    EXPECT_EQ(CheckRecordXml(*xsd, *record).size(), 1);
    EXPECT_EQ(record->WriteCompact(), before);

    // Against the record's own declaration, and against a nested one.
    const TXMLNode* formDecl = xsd->Children().FindNamedWithAttr(u"xs:element", u"name", u"Form");
    // A declaration found anywhere in the tree can be the root of a check. Paths are then relative
    // to the checked element: City rather than Address/City.
    EXPECT_EQ(CheckElementAgainstDeclaration(*formDecl, *good).size(), 0);
    const TXMLNode* addressDecl = formDecl->FindDeep(u"xs:element", u"name", u"Address");
    // City is nil although it is nillable="false", and Zip is not declared. Kind satisfies the
    // required attribute.
    auto address = test::Parse("<Address Kind=\"k\"><City xsi:nil=\"true\"/><Zip>1</Zip></Address>");
    const QList<FieldProblem> problems = CheckElementAgainstDeclaration(*addressDecl, *address);
    EXPECT_EQ(Lines(problems),
              QStringList({QStringLiteral("City | Это поле обязательно для заполнения"),
                           QStringLiteral("Zip | Описание элемента отсутствует в схеме XML")}));
}

} // namespace
} // namespace qv
