/*
 * Tests SchemaRowList, the flat list of visible rows in display order over a SchemaRowTree.
 * Toggling a row splices its children in or out, and a path locates a row again after a rebuild.
 * ExpandAll is compared with a row-by-row walk, and shown values are cached until the inspector's
 * generation moves. Each Form owns its schema, record, inspector and list, while Describe and
 * ExpectMatchesTree render the list as one string and check it against the tree. Group summaries
 * are checked for cutting at a character limit, building few editors and never changing the
 * record, and dates and numbers are stored under a Russian default locale.
 */
#include "schema/schemarowlist.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QStringList>

#include <functional>

namespace qv {
namespace {

// Two credits with nested payments, between two plain rows.
const char* kCreditsXsd = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="Rec">
    <xs:complexType><xs:sequence>
      <xs:element name="Title" type="xs:string" minOccurs="0"/>
      <xs:element name="Credit" minOccurs="0" maxOccurs="unbounded">
        <xs:annotation><xs:documentation>Кредит</xs:documentation></xs:annotation>
        <xs:complexType>
          <xs:sequence>
            <xs:element name="Sum" type="xs:string"/>
            <xs:element name="Pay" minOccurs="0" maxOccurs="unbounded">
              <xs:complexType><xs:sequence>
                <xs:element name="Date" type="xs:date" minOccurs="0"/>
                <xs:element name="Paid" type="xs:boolean" minOccurs="0"/>
              </xs:sequence></xs:complexType>
            </xs:element>
          </xs:sequence>
          <xs:attribute name="Num" type="xs:string"/>
        </xs:complexType>
      </xs:element>
      <xs:element name="Tail" type="xs:string" minOccurs="0"/>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)";

// Holds two credits: the first with one payment, the second with two payments, one holding only a
// date and one only a Paid flag. Num tells the credits apart in the path tests.
const char* kCreditsRecord =
    "<Rec><Title>T</Title>"
    "<Credit Num=\"1\"><Sum>10</Sum><Pay><Date>2009-01-01</Date><Paid>true</Paid></Pay>"
    "</Credit>"
    "<Credit Num=\"2\"><Sum>20</Sum><Pay><Date>2009-02-01</Date></Pay>"
    "<Pay><Paid>false</Paid></Pay></Credit>"
    "<Tail>z</Tail></Rec>";

// Rows whose expansion fails (a `ref` to nothing) at once or after a first row, and a group whose
// expansion inserts a missing required element.
const char* kFaultyXsd = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="Root">
    <xs:complexType><xs:sequence>
      <xs:element name="Lead" type="xs:string" minOccurs="0"/>
      <xs:element name="Empty" minOccurs="0">
        <xs:complexType><xs:sequence><xs:element ref="Missing"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="Half" minOccurs="0">
        <xs:complexType><xs:sequence>
          <xs:element name="A" type="xs:string"/>
          <xs:element ref="Missing"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="Void" minOccurs="0">
        <xs:complexType><xs:sequence><xs:element ref="Missing"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="Fill" minOccurs="0">
        <xs:complexType><xs:sequence>
          <xs:element name="X" type="xs:string"/>
          <xs:element name="Inner" minOccurs="0">
            <xs:complexType><xs:sequence>
              <xs:element name="P" type="xs:string"/>
              <xs:element name="Q" type="xs:string"/>
            </xs:sequence></xs:complexType>
          </xs:element>
        </xs:sequence></xs:complexType>
      </xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)";

// Fill holds Inner but lacks the required X before it, so expanding Fill has to insert X.
const char* kFaultyRecord = "<Root><Lead>l</Lead><Empty><Missing/></Empty><Half><A>a</A><Missing/></Half>"
                            "<Void><Missing/></Void><Fill><Inner><Q>q</Q></Inner></Fill></Root>";

// Members are initialised in declaration order. The list is built with a reference to the
// inspector, so inspector must stay above list.
struct Form {
    Form(const char* xsdText, const char* recordText, const char* root)
        : xsd(test::Parse(xsdText)), record(test::Parse(recordText)) {
        // Only the schema's direct children are searched, and the rows are built at once, which
        // may already insert missing required elements into the record.
        decl = xsd->Children().FindNamedWithAttr(u"xs:element", u"name", QString::fromUtf8(root));
        list.SetData(decl, record.get());
    }
    std::unique_ptr<TXMLNode> xsd;
    std::unique_ptr<TXMLNode> record;
    const TXMLNode* decl = nullptr;
    XMLInspectorContext inspector;
    SchemaRowList list{inspector};
};

// One token per row: a dot per level, the caption, "+" for an expanded row, "-" for a collapsed one.
QString Describe(const SchemaRowList& list) {
    QStringList out;
    for (int i = 0; i < list.Count(); ++i) {
        QString t = QString(list.Level(i), u'.') + list.Row(i)->Editor()->GetCaption();
        // Only expandable rows get a mark, so leaves and attribute rows such as Num appear as bare
        // captions.
        if (list.Expandable(i)) t += list.Expanded(i) ? u'+' : u'-';
        out << t;
    }
    return out.join(u' ');
}

// The flat list is exactly the rows of the tree under expanded parents, in display order.
void ExpectMatchesTree(const SchemaRowList& list) {
    std::vector<const SchemaTreeRow*> visible;
    // A std::function lets the lambda call itself. A collapsed row must have no children, since
    // collapsing removes rather than hides them.
    std::function<void(const SchemaTreeRow*)> walk = [&](const SchemaTreeRow* row) {
        visible.push_back(row);
        if (row->Expanded())
            for (int k = 0; k < row->ChildCount(); ++k)
                walk(row->Child(k));
        else
            EXPECT_EQ(row->ChildCount(), 0);
    };
    for (int i = 0; i < list.Tree().TopCount(); ++i)
        walk(list.Tree().Top(i));
    // The list must have exactly the visible rows, in the same order, each at its parent's level
    // plus one, with top rows at level 0.
    ASSERT_EQ(static_cast<int>(visible.size()), list.Count());
    for (int i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(visible[static_cast<size_t>(i)], list.Row(i)) << "row " << i;
        const SchemaTreeRow* parent = list.Row(i)->Parent();
        EXPECT_EQ(list.Level(i), parent ? parent->Level() + 1 : 0);
    }
}

// Returns nullptr when the row's editor is not a schema editor.
TXSDSchemaEditor* EditorAt(const SchemaRowList& list, int index) {
    return dynamic_cast<TXSDSchemaEditor*>(list.Row(index)->Editor());
}

// ---- Toggling splices the children in and out.

TEST(SchemaRowList, ToggleSplicesChildren) {
    // Toggle returns the change in the number of visible rows. Expanding the second credit adds
    // Sum, two Pay rows and Num, which is 4.
    Form f(kCreditsXsd, kCreditsRecord, "Rec");
    EXPECT_EQ(Describe(f.list), QStringLiteral("Title Кредит- Кредит- Tail"));
    // Collapsing a credit at index 5 removes all six visible rows under it, the children of its
    // expanded Pay rows included. Indexes past the end, like 99 or 5 in a four-row list, change
    // nothing and return 0.
    const struct {
        int index;
        int change;
        const char* rows;
    } steps[] = {
        {2, 4, "Title Кредит- Кредит+ .Sum .Pay- .Pay- .Num Tail"},
        {4, 1, "Title Кредит- Кредит+ .Sum .Pay+ ..Date .Pay- .Num Tail"},
        {1, 3, "Title Кредит+ .Sum .Pay- .Num Кредит+ .Sum .Pay+ ..Date .Pay- .Num Tail"},
        {9, 1, "Title Кредит+ .Sum .Pay- .Num Кредит+ .Sum .Pay+ ..Date .Pay+ ..Paid .Num Tail"},
        {5, -6, "Title Кредит+ .Sum .Pay- .Num Кредит- Tail"},
        {0, 0, "Title Кредит+ .Sum .Pay- .Num Кредит- Tail"}, // not expandable
        {2, 0, "Title Кредит+ .Sum .Pay- .Num Кредит- Tail"}, // a leaf
        {99, 0, "Title Кредит+ .Sum .Pay- .Num Кредит- Tail"},
        {1, -3, "Title Кредит- Кредит- Tail"},
        {5, 0, "Title Кредит- Кредит- Tail"},
    };
    // After each step the list must match the tree, so no splice leaves stale or missing rows.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.rows);
        EXPECT_EQ(f.list.Toggle(s.index), s.change);
        EXPECT_EQ(Describe(f.list), QString::fromUtf8(s.rows));
        ExpectMatchesTree(f.list);
    }
    // The rows point at the record's nodes of their own credit.
    f.list.Toggle(2);
    EXPECT_EQ(EditorAt(f.list, 3)->Node()->GetText(), QStringLiteral("20"));
    EXPECT_EQ(EditorAt(f.list, 6)->StoredValue(), QStringLiteral("2"));
}

// Expanding Half builds A and then fails on the ref to Missing. The row already built stays and
// the error is kept in LastExpandError instead of being thrown.
TEST(SchemaRowList, FailingExpansionKeepsTheRowsBuiltBeforeIt) {
    Form f(kFaultyXsd, kFaultyRecord, "Root");
    const QString missing = QStringLiteral("Error in XSD Schema: referenced type Missing not found");
    ASSERT_EQ(Describe(f.list), QStringLiteral("Lead Empty- Half- Void- Fill-"));

    EXPECT_EQ(f.list.Toggle(2), 1);
    EXPECT_EQ(f.list.LastExpandError(), missing);
    EXPECT_EQ(Describe(f.list), QStringLiteral("Lead Empty- Half+ .A Void- Fill-"));
    EXPECT_EQ(EditorAt(f.list, 3)->Node()->GetText(), QStringLiteral("a"));

    // Empty fails before building any row, yet it counts as expanded with no children.
    EXPECT_EQ(f.list.Toggle(1), 0); // fails before any row: marked expanded, nothing added
    EXPECT_EQ(f.list.LastExpandError(), missing);
    EXPECT_TRUE(f.list.Expanded(1));

    // Fill adds X, which it inserts because it is required before the present Inner, and Inner: 2
    // rows.
    EXPECT_EQ(f.list.Toggle(5), 2); // a good expansion forgets the message
    EXPECT_EQ(f.list.LastExpandError(), QString());
    ExpectMatchesTree(f.list);

    // The summary of a collapsed group that cannot be built is shown empty, not thrown at the view.
    f.list.Toggle(2);
    // DisplayValue catches the summary's failure and returns an empty string.
    EXPECT_EQ(f.list.DisplayValue(2), QString());
}

// ---- Finding a row again after a rebuild.

TEST(SchemaRowList, PathsRoundTripOverEveryRow) {
    // Expanding everything gives 15 rows, so every row of both credits has its path checked.
    Form f(kCreditsXsd, kCreditsRecord, "Rec");
    f.list.ExpandAll(0);
    ASSERT_EQ(f.list.Count(), 15);
    for (int i = 0; i < f.list.Count(); ++i) {
        // The path must lead back to the same index in the list it came from.
        const RowPath path = f.list.PathOf(i);
        EXPECT_EQ(f.list.FindPath(path), i);
        // After a rebuild (everything collapsed) the same node is found, its parents expanded.
        const TXMLNode* node = EditorAt(f.list, i)->Node();
        // The second list shares the inspector and record but starts collapsed, so FindPath must
        // expand the parents on the way to reach the row.
        SchemaRowList again(f.inspector);
        again.SetData(f.decl, f.record.get());
        const int found = again.FindPath(path);
        ASSERT_GE(found, 0);
        EXPECT_EQ(EditorAt(again, found)->Node(), node) << "row " << i;
        EXPECT_EQ(again.PathOf(found), path);
        ExpectMatchesTree(again);
    }
}

// Each step is a caption and the row's occurrence among its siblings with the same caption. The
// second credit and its second Pay are therefore occurrence 1.
TEST(SchemaRowList, PathStepsCarryOccurrences) {
    Form f(kCreditsXsd, kCreditsRecord, "Rec");
    f.list.Toggle(2);
    f.list.Toggle(5);
    // Title Кредит- Кредит+ .Sum .Pay- .Pay+ ..Paid .Num Tail
    EXPECT_EQ(
        f.list.PathOf(6),
        (RowPath{{QStringLiteral("Кредит"), 1}, {QStringLiteral("Pay"), 1}, {QStringLiteral("Paid"), 0}}));
    // A top row's path has a single step.
    EXPECT_EQ(f.list.PathOf(8), (RowPath{{QStringLiteral("Tail"), 0}}));
    // An index out of range gives an empty path.
    EXPECT_EQ(f.list.PathOf(-1), RowPath{});
}

// Each case starts from a fresh, fully collapsed Form, so the list afterwards shows which parents
// FindPath expanded on its way.
TEST(SchemaRowList, FindPathFallsBack) {
    const QString credit = QStringLiteral("Кредит");
    const struct {
        const char* name;
        RowPath path;
        const char* nodeText; // text of the found row's node (its own text for a leaf)
        const char* rows;     // the list afterwards
    } cases[] = {
        {"second credit's second payment",
         {{credit, 1}, {QStringLiteral("Pay"), 1}, {QStringLiteral("Paid"), 0}},
         "false",
         "Title Кредит- Кредит+ .Sum .Pay- .Pay+ ..Paid .Num Tail"},
        {"a gone occurrence takes the last one",
         {{credit, 5}, {QStringLiteral("Sum"), 0}},
         "20",
         "Title Кредит- Кредит+ .Sum .Pay- .Pay- .Num Tail"},
        {"a missing caption ends with the previous match",
         {{credit, 0}, {QStringLiteral("Nope"), 0}, {QStringLiteral("Sum"), 0}},
         nullptr,
         "Title Кредит+ .Sum .Pay- .Num Кредит- Tail"},
        {"the last step is not expanded", {{credit, 1}}, nullptr, "Title Кредит- Кредит- Tail"},
        {"nothing below a leaf",
         {{QStringLiteral("Title"), 0}, {QStringLiteral("Sum"), 0}},
         "T",
         "Title Кредит- Кредит- Tail"},
        {"the first step is not found", {{QStringLiteral("Nope"), 0}}, "T", "Title Кредит- Кредит- Tail"},
        {"an empty path", {}, "T", "Title Кредит- Кредит- Tail"},
    };
    // Every case must find some row: a failed step falls back rather than returning -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Form f(kCreditsXsd, kCreditsRecord, "Rec");
        const int found = f.list.FindPath(c.path);
        ASSERT_GE(found, 0);
        EXPECT_EQ(Describe(f.list), QString::fromUtf8(c.rows));
        if (c.nodeText) {
            EXPECT_EQ(EditorAt(f.list, found)->Node()->GetText(), QString::fromUtf8(c.nodeText));
        } else {
            // A credit row: the number attribute tells which.
            const QString num = c.path[0].occurrence == 0 ? QStringLiteral("1") : QStringLiteral("2");
            EXPECT_EQ(EditorAt(f.list, found)->Node()->GetAttr(u"Num"), num);
        }
    }
    // An empty list has no row to fall back on, so FindPath returns -1.
    Form f(kCreditsXsd, kCreditsRecord, "Rec");
    f.list.Clear();
    EXPECT_EQ(f.list.FindPath({{credit, 0}}), -1);
}

// ---- Expand-all in one pass against the row-by-row walk.

// The walk of the inspector: visit rows from `start`, toggle each, keep the direction of the first
// toggle that changed the count and undo toggles that went the other way.
int WalkExpandAll(SchemaRowList& list, int start) {
    // Count is read again on every pass, so the children spliced in after row i are visited next.
    // That walk therefore reaches the leaves.
    const int startLevel = list.Level(start);
    int direction = 0;
    for (int i = start; i < list.Count(); ++i) {
        // Starting inside the list, the walk stops at the first later row at or above the start's
        // level. From row 0 no bound applies and all top rows are walked.
        if (start > 0 && i > start && list.Level(i) <= startLevel) break;
        const int change = list.Toggle(i);
        if (change == 0) continue;
        const int sign = change > 0 ? 1 : -1;
        if (direction == 0)
            direction = sign;
        else if (sign != direction)
            list.Toggle(i);
    }
    return list.Count();
}

// Each case sets up a start state by toggling rows, may then edit the record, and checks ExpandAll
// from one index against the row-by-row walk.
struct ExpandCase {
    const char* name;
    const char* xsd;
    const char* record;
    const char* root;
    std::vector<int> toggles; // the state before, made by toggling these rows in turn
    int start;
    void (*edit)(TXMLNode& record) = nullptr; // a change of the record after the toggles
};

// The suite is parameterised by ExpandCase.
class ExpandAllTest : public ::testing::TestWithParam<ExpandCase> {};

// The same start state is built twice, once for ExpandAll and once for the row-by-row walk.
TEST_P(ExpandAllTest, EndsAsTheRowByRowWalk) {
    const ExpandCase& c = GetParam();
    // Two separate Forms from the same texts, so insertions made by one pass cannot affect the
    // other.
    Form bulk(c.xsd, c.record, c.root);
    Form walk(c.xsd, c.record, c.root);
    for (int i : c.toggles) {
        bulk.list.Toggle(i);
        walk.list.Toggle(i);
    }
    // The edit is made after the rows were built, so ExpandAll must follow the record and not the
    // rows it already has.
    if (c.edit) {
        c.edit(*bulk.record);
        c.edit(*walk.record);
    }
    ASSERT_EQ(Describe(bulk.list), Describe(walk.list));
    const QString before = Describe(bulk.list);
    const int expected = WalkExpandAll(walk.list, c.start);
    // ExpandAll must return the row count the walk ends with.
    EXPECT_EQ(bulk.list.ExpandAll(c.start), expected);
    EXPECT_EQ(Describe(bulk.list), Describe(walk.list)) << "before: " << before.toStdString();
    // Comparing the records also checks that both passes inserted the same missing elements.
    EXPECT_EQ(bulk.record->WriteCompact(), walk.record->WriteCompact());
    ExpectMatchesTree(bulk.list);
}

// Credits: Title Кредит- Кредит- Tail; expanded: 0 Title, 1 Кредит, 2 Sum, 3 Pay, 4 Date, 5 Paid, 6 Num...
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandAllTest,
    ::testing::Values(
        ExpandCase{"all collapsed", kCreditsXsd, kCreditsRecord, "Rec", {}, 0},
        ExpandCase{"first group expanded: collapse", kCreditsXsd, kCreditsRecord, "Rec", {1, 3}, 0},
        ExpandCase{
            "first collapsed, a later one expanded: rebuilt", kCreditsXsd, kCreditsRecord, "Rec", {2, 4}, 0},
        ExpandCase{"from the second credit", kCreditsXsd, kCreditsRecord, "Rec", {}, 2},
        ExpandCase{"from the second credit, expanded", kCreditsXsd, kCreditsRecord, "Rec", {2, 5}, 2},
        ExpandCase{"from a nested row", kCreditsXsd, kCreditsRecord, "Rec", {1, 2}, 3},
        ExpandCase{"from a nested expanded row", kCreditsXsd, kCreditsRecord, "Rec", {1, 2, 3}, 3},
        ExpandCase{"from a leaf", kCreditsXsd, kCreditsRecord, "Rec", {1}, 2},
        ExpandCase{"all expanded then collapse", kCreditsXsd, kCreditsRecord, "Rec", {1, 3, 6, 8, 9}, 0},
        ExpandCase{"failures and insertions", kFaultyXsd, kFaultyRecord, "Root", {}, 0},
        ExpandCase{"failures, collapse", kFaultyXsd, kFaultyRecord, "Root", {2}, 0},
        ExpandCase{"an empty expanded row before the first group", kFaultyXsd, kFaultyRecord, "Root", {1}, 0},
        ExpandCase{"an empty expanded row after the first group", kFaultyXsd, kFaultyRecord, "Root", {3}, 0},
        ExpandCase{"insertion from a row", kFaultyXsd, kFaultyRecord, "Root", {}, 4},
        ExpandCase{"an expanded row is built anew",
                   kCreditsXsd,
                   kCreditsRecord,
                   "Rec",
                   {2},
                   0,
                   [](TXMLNode& record) {
                       // A payment added to the second credit after its rows were built.
                       TXMLNode* credit = record.Child(2);
                       // Child 2 of Rec is the second credit, so the new Pay is appended after its
                       // existing children while that credit is expanded.
                       credit->Children().Insert(credit->ChildCount(),
                                                 test::Parse("<Pay><Paid>true</Paid></Pay>"));
                   }},
        ExpandCase{"corner form", test::kFormXsd, test::kFormRecord, "Form", {}, 0},
        ExpandCase{"corner form, a later group expanded", test::kFormXsd, test::kFormRecord, "Form", {14}, 0},
        ExpandCase{"corner form, collapse", test::kFormXsd, test::kFormRecord, "Form", {13, 15}, 0}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes "_". The unsigned char cast keeps isalnum defined for bytes above 127.
        std::string n;
        for (const char* p = info.param.name; *p; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// From all collapsed, ExpandAll expands everything down to the leaves: 15 rows.
TEST(SchemaRowList, ExpandAllReachesTheLeaves) {
    Form f(kCreditsXsd, kCreditsRecord, "Rec");
    EXPECT_EQ(f.list.ExpandAll(0), 15);
    EXPECT_EQ(
        Describe(f.list),
        QStringLiteral("Title Кредит+ .Sum .Pay+ ..Date ..Paid .Num Кредит+ .Sum .Pay+ ..Date .Pay+ ..Paid "
                       ".Num Tail"));
    // The first toggle from here collapses, so the second call takes that direction and collapses
    // back to the four top rows.
    EXPECT_EQ(f.list.ExpandAll(0), 4);
    EXPECT_EQ(Describe(f.list), QStringLiteral("Title Кредит- Кредит- Tail"));
}

// ---- Shown values and their cache.

TEST(SchemaRowList, ShownValuesFollowTheRecordsGeneration) {
    // An expanded row shows no value. A collapsed Pay summarises its children, with false shown as
    // "нет".
    Form f(kCreditsXsd, kCreditsRecord, "Rec");
    f.list.Toggle(1);                             // Title Кредит+ .Sum .Pay- .Num Кредит- Tail
    EXPECT_EQ(f.list.DisplayValue(1), QString()); // expanded
    // "да" is how the boolean true is shown in a summary.
    EXPECT_EQ(f.list.DisplayValue(3), QStringLiteral("(01.01.2009, да)"));
    EXPECT_EQ(f.list.DisplayValue(5), QStringLiteral("(20, (01.02.2009), (нет), 2)"));

    // A change behind the list's back is not seen until the record is marked changed.
    TXMLNode* sum2 = EditorAt(f.list, 5)->Node()->Children().FindChild(u"Sum");
    sum2->SetText(QStringLiteral("21"));
    EXPECT_EQ(f.list.DisplayValue(5), QStringLiteral("(20, (01.02.2009), (нет), 2)"));
    // The cached value survives direct changes to the record until touch() moves the generation.
    f.inspector.touch();
    EXPECT_EQ(f.list.DisplayValue(5), QStringLiteral("(21, (01.02.2009), (нет), 2)"));

    // A stored value moves the generation: a handler that copies it elsewhere shows at once.
    f.inspector.OnChangeValue = [&](TXSDSchemaEditor& e) { sum2->SetText(e.StoredValue()); };
    const quint64 generation = f.inspector.generation();
    EditorAt(f.list, 2)->SetValue(QStringLiteral("77"));
    EXPECT_GT(f.inspector.generation(), generation);
    EXPECT_EQ(f.list.DisplayValue(2), QStringLiteral("77"));
    EXPECT_EQ(f.list.DisplayValue(5), QStringLiteral("(77, (01.02.2009), (нет), 2)"));

    // A refused value stores nothing and keeps the generation.
    f.list.Toggle(3); // .Pay+ ..Date ..Paid
    const quint64 afterStore = f.inspector.generation();
    // A refused date stores nothing, so the generation stays and the old date is still shown.
    EXPECT_THROW(EditorAt(f.list, 4)->SetValue(QStringLiteral("31.13.2009")), EQrtError);
    EXPECT_EQ(f.inspector.generation(), afterStore);
    EXPECT_EQ(f.list.DisplayValue(4), QStringLiteral("01.01.2009"));
}

// Row 0 is Name, whose caption turns red once its value is cleared through the editor.
TEST(SchemaRowList, WarningColourFollowsTheValue) {
    Form f(test::kFormXsd, test::kFormRecord, "Form");
    ASSERT_EQ(f.list.Row(0)->Editor()->GetCaption(), QStringLiteral("Имя"));
    EXPECT_EQ(f.list.CaptionColor(0), kNoColour);
    EditorAt(f.list, 0)->SetValue(QString());
    EXPECT_EQ(f.list.CaptionColor(0), kColourRed);
    EXPECT_EQ(f.list.DisplayValue(0), QString());
}

// The constructor's first build may already have inserted the element, so each case clears the
// list, re-parses the record and builds again while watching the generation and the text.
TEST(SchemaRowList, GenerationMovesWhenRowBuildingInsertsAnElement) {
    const struct {
        const char* record;
        bool inserts;
    } cases[] = {
        {"<Form><Name>x</Name><Kind>A1</Kind><Tail>t</Tail></Form>", true}, // Code is missing before Kind
        {"<Form><Name>x</Name><Code>123</Code><Tail>t</Tail></Form>", false},
        {"<Form><Name>x</Name></Form>", false}, // missing at the end: not created
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        Form f(test::kFormXsd, c.record, "Form");
        // The list is cleared first, so it holds no rows into the record the next line replaces.
        f.list.Clear();
        f.record = test::Parse(c.record); // as it was before the rows were first built
        const quint64 before = f.inspector.generation();
        const QString text = f.record->WriteCompact();
        f.list.SetData(f.decl, f.record.get());
        // The generation moves exactly when the record's text changes, that is only when an
        // element was inserted.
        EXPECT_EQ(f.inspector.generation() > before, c.inserts);
        EXPECT_EQ(f.record->WriteCompact() != text, c.inserts);
    }
}

// ---- Summaries of collapsed groups.

// Groups of plain items; items carry a dictionary id so that every child editor made is counted.
const char* kGroupsXsd = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="Box">
    <xs:complexType><xs:sequence>
      <xs:element name="Group" minOccurs="0" maxOccurs="unbounded">
        <xs:complexType><xs:sequence>
          <xs:element name="Item" id="_Count" type="xs:string" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element name="Sub" minOccurs="0">
            <xs:complexType><xs:sequence>
              <xs:element name="First" type="xs:string"/>
              <xs:element name="Opt" type="xs:string" minOccurs="0"/>
              <xs:element name="Last" type="xs:string"/>
            </xs:sequence></xs:complexType>
          </xs:element>
        </xs:sequence></xs:complexType>
      </xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)";

// Builds n Item elements that all hold the same value.
QString Items(int n, const char* value = "abcd") {
    QString s;
    for (int i = 0; i < n; ++i)
        s += QStringLiteral("<Item>%1</Item>").arg(QString::fromUtf8(value));
    return s;
}

// `limit` is passed to Summary, and `summary` is what the first group must show.
struct SummaryCase {
    const char* name;
    QString groups; // the Box's content
    // In the flat cases this counts the characters between the outer parentheses, excluding the
    // ellipsis.
    qsizetype limit;
    const char* summary; // of the first group
};

// "abcd, abcd, abcd" is 16 characters, so it fits at 16. At 15 the third value is cut to "abc…".
// At 10 the cut falls just after the second value, giving "abcd, abcd…".
TEST(GroupSummary, StopsAtTheLimitAndSharesItWithNestedGroups) {
    const SummaryCase cases[] = {
        {"fits", QStringLiteral("<Group>") + Items(3) + QStringLiteral("</Group>"), 16, "(abcd, abcd, abcd)"},
        {"one over", QStringLiteral("<Group>") + Items(3) + QStringLiteral("</Group>"), 15,
         "(abcd, abcd, abc…)"},
        {"cut after a whole value", QStringLiteral("<Group>") + Items(3) + QStringLiteral("</Group>"), 10,
         "(abcd, abcd…)"},
        {"nested fits",
         QStringLiteral("<Group><Item>a</Item><Sub><First>f</First><Last>l</Last></Sub></Group>"), 100,
         "(a, (f, l))"},
        {"nested cut",
         QStringLiteral("<Group><Item>a</Item><Sub><First>ffff</First><Last>l</Last></Sub></Group>"), 10,
         "(a, (ffff…)…)"},
        {"no room for a nested group",
         QStringLiteral("<Group><Item>abcdefg</Item><Sub><First>f</First><Last>l</Last></Sub></Group>"), 10,
         "(abcdefg…)"},
    };
    // Each case builds a new Form from a Box record around the case's groups.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray record = (QStringLiteral("<Box>") + c.groups + QStringLiteral("</Box>")).toUtf8();
        Form f(kGroupsXsd, record.constData(), "Box");
        EXPECT_EQ(EditorAt(f.list, 0)->Summary(c.limit), QString::fromUtf8(c.summary));
    }
}

// The first group has 5000 items of eight letters. The second has a Sub whose First holds 3000
// x's, which is cut both inside the nested group and in the outer one.
TEST(GroupSummary, LargeGroupsAreCappedAndBuildFewEditors) {
    const QByteArray record = (QStringLiteral("<Box><Group>") + Items(5000, "abcdefgh") +
                               QStringLiteral("</Group><Group><Sub><First>") + QString(3000, u'x') +
                               QStringLiteral("</First><Last/></Sub></Group></Box>"))
                                  .toUtf8();
    Form f(kGroupsXsd, record.constData(), "Box");
    int editors = 0;
    // Installed after the rows were built, so the count covers only the editors made while
    // summarising.
    f.inspector.OnGetDictionary = [&](const QString&) -> TXMLDictionary* {
        ++editors;
        return nullptr;
    };
    const QString first = f.list.DisplayValue(0);
    EXPECT_TRUE(first.startsWith(QStringLiteral("(abcdefgh, abcdefgh, "))) << first.toStdString();
    EXPECT_TRUE(first.endsWith(QStringLiteral("…)")));
    // The three extra characters allow for the outer parentheses and the ellipsis.
    EXPECT_LE(first.size(), TXSDSchemaEditor::kSummaryLimit + 3);
    EXPECT_LT(editors, 200); // about a thousand characters of ten each, not five thousand rows

    // The second group's only content is Sub, so the summary opens "((" and ends with two cuts,
    // "…)…)".
    const QString second = f.list.DisplayValue(1);
    EXPECT_TRUE(second.startsWith(QStringLiteral("((xxx"))) << second.left(20).toStdString();
    EXPECT_TRUE(second.endsWith(QStringLiteral("…)…)")));
    EXPECT_LE(second.size(), TXSDSchemaEditor::kSummaryLimit + 3);
}

// Sub lacks the required First before Opt. Summaries read the record as it is, so both the text
// and the generation must stay the same.
TEST(GroupSummary, ReadsTheRecordWithoutChangingIt) {
    // Sub misses its required First before Opt: expanding would create it, summarising must not.
    const char* record = "<Box><Group><Item>i</Item><Sub><Opt>o</Opt><Last>l</Last></Sub></Group>"
                         "<Group><Sub><Opt>p</Opt><Last>m</Last></Sub></Group></Box>";
    Form f(kGroupsXsd, record, "Box");
    const QString before = f.record->WriteCompact();
    const quint64 generation = f.inspector.generation();
    // The summary shows what is there, (o, l), without an empty entry for the missing First.
    EXPECT_EQ(f.list.DisplayValue(0), QStringLiteral("(i, (o, l))"));
    EXPECT_EQ(f.list.CaptionColor(1), kNoColour);
    EXPECT_EQ(f.list.DisplayValue(1), QStringLiteral("((p, m))"));
    EXPECT_EQ(EditorAt(f.list, 0)->GetDisplayValue(), QStringLiteral("(i, (o, l))"));
    EXPECT_EQ(f.record->WriteCompact(), before);
    EXPECT_EQ(f.inspector.generation(), generation);

    // Expanding is what creates the element.
    f.list.Toggle(0);
    f.list.Toggle(2);
    EXPECT_NE(f.record->WriteCompact(), before);
    EXPECT_GT(f.inspector.generation(), generation);
}

// ---- Storing values: clearing dates, numbers whatever the locale.

const char* kValuesXsd = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="V">
    <xs:complexType><xs:sequence>
      <xs:element name="Opt" type="xs:date" minOccurs="0"/>
      <xs:element name="Req" type="xs:date" nillable="false"/>
      <xs:element name="Num" type="xs:decimal" minOccurs="0"/>
      <xs:element name="Real" type="xs:float" minOccurs="0"/>
    </xs:sequence>
    <xs:attribute name="When" type="xs:date"/>
    <xs:attribute name="Due" type="xs:date" use="required"/>
    </xs:complexType>
  </xs:element>
</xs:schema>)";

struct StoreCase {
    int row; // Opt, Req, Num, Real, When, Due
    const char* typed;
    const char* stored; // nullptr: refused
};

// Holds elements Opt, Req, Num, Real, then attributes When and Due, which is six rows in list
// order.
class StoreTest : public ::testing::TestWithParam<StoreCase> {
protected:
    // Restores the C locale so the Russian default does not leak into later tests.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

// Under a Russian locale the comma is the decimal separator, yet "1.5" is stored and "1,5" is
// refused.
TEST_P(StoreTest, UnderARussianLocale) {
    // The separator typed is "." whatever the operator's locale.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    const StoreCase& c = GetParam();
    Form f(kValuesXsd,
           "<V When=\"2001-01-01\" Due=\"2001-01-02\"><Opt>2001-01-03</Opt><Req>2001-01-04</Req><Num>1</Num>"
           "<Real>2</Real></V>",
           "V");
    ASSERT_EQ(f.list.Count(), 6);
    TXSDSchemaEditor* e = EditorAt(f.list, c.row);
    const QString before = f.record->WriteCompact();
    if (c.stored) {
        e->SetValue(QString::fromUtf8(c.typed));
        EXPECT_EQ(e->StoredValue(), QString::fromUtf8(c.stored));
    } else {
        EXPECT_THROW(e->SetValue(QString::fromUtf8(c.typed)), EQrtError);
        EXPECT_EQ(f.record->WriteCompact(), before);
    }
}

// An optional date or attribute may be cleared, but a required one may not. A single blank counts
// as a typed value and is refused as a date, and "1,000" is refused for a float.
INSTANTIATE_TEST_SUITE_P(Cases, StoreTest,
                         ::testing::Values(StoreCase{0, "", ""},      // an optional date is cleared
                                           StoreCase{4, "", ""},      // also as an attribute
                                           StoreCase{1, "", nullptr}, // a required one is refused
                                           StoreCase{5, "", nullptr},
                                           StoreCase{0, "28.02.2009", "2009-02-28"},
                                           StoreCase{0, " ", nullptr}, // blank is not empty
                                           StoreCase{2, "1.5", "1.5"}, StoreCase{2, "-12.25e3", "-12.25e3"},
                                           StoreCase{2, "1,5", nullptr}, StoreCase{3, "0.001", "0.001"},
                                           StoreCase{3, "1,000", nullptr}));

} // namespace
} // namespace qv
