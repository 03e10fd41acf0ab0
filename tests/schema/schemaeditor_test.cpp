/*
 * Tests the schema-driven row editors against one shared form schema. FormRows parses that schema
 * once, loads a record and hands both to a SchemaRowTree, then finds rows by declaration name.
 * Through those rows the tests check captions, flags, display values, value lists, expansion and
 * insertion order against nodes of the parsed record. SetValueTest runs a table of typed inputs
 * that are either stored in a given form or refused with a message, leaving the record unchanged.
 * The last tests install inspector handlers and a dictionary provider to see how they alter
 * refusals, stored values and what is shown.
 */
#include "schema/schemaeditor.h"
#include "schema/schemarows.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace qv {
namespace {

class FormRows : public ::testing::Test {
protected:
    // Every test starts from the default record, and tests that need another one call Load again.
    void SetUp() override { Load(test::kFormRecord); }

    // Re-parses the record and rebuilds the tree's rows from the Form declaration against the new
    // node, so any row looked up after a Load refers to the new record.
    void Load(const char* recordText) {
        record = test::Parse(recordText);
        tree.SetData(FormDecl(), record.get());
    }
    // Searches only the schema's direct children, so it finds the global Form element and not a
    // nested one of the same name.
    const TXMLNode* FormDecl() const {
        return xsd->Children().FindNamedWithAttr(u"xs:element", u"name", u"Form");
    }

    // Scans only the top rows, skipping any editor that is not a TXSDSchemaEditor. On a miss it
    // records a non-fatal failure and returns nullptr, so callers that go on to use the row must
    // ASSERT_NE first.
    TXSDSchemaEditor* Row(const QString& name, int occurrence = 0) {
        for (int i = 0; i < tree.TopCount(); ++i) {
            auto* e = dynamic_cast<TXSDSchemaEditor*>(tree.Top(i)->Editor());
            // The post-decrement compares before counting down, so occurrence counts only rows
            // with a matching name. For example, with occurrence 2 the first Phone sees 2, the
            // second sees 1 and the third sees 0 and is returned.
            if (e && e->Info().name == name && occurrence-- == 0) return e;
        }
        ADD_FAILURE() << "no row " << name.toStdString();
        return nullptr;
    }
    // Makes a literal like Row("Name") pick this overload and always take the first occurrence.
    TXSDSchemaEditor* Row(const char* name) { return Row(QString::fromUtf8(name)); }

    // Uses static_cast, so it assumes every top row's editor is a TXSDSchemaEditor, unlike Row,
    // which checks with dynamic_cast.
    QStringList TopNames() {
        QStringList names;
        for (int i = 0; i < tree.TopCount(); ++i)
            names << static_cast<TXSDSchemaEditor*>(tree.Top(i)->Editor())->Info().name;
        return names;
    }

    // Members are initialised in declaration order, so the schema is parsed before SetUp runs. The
    // inspector must stay declared above tree, which is built with a reference to it.
    std::unique_ptr<TXMLNode> xsd = test::Parse(test::kFormXsd);
    std::unique_ptr<TXMLNode> record;
    XMLInspectorContext inspector;
    SchemaRowTree tree{inspector};
};

// Top rows follow the schema's declaration order and end with the attribute row version. A caption
// comes from the declaration's documentation and falls back to the name, as for Tail.
TEST_F(FormRows, RowsFollowTheSchemaAndShareTheTrees) {
    EXPECT_EQ(
        TopNames().join(u','),
        QStringLiteral("Name,Code,Kind,Local,Currency,BornDate,Stamp,Active,Count,Ratio,Short,Broken,Phone,"
                       "Amount,Address,Contact,Site,Note,Tail,version"));
    // Rows point into the record, never at copies.
    EXPECT_EQ(Row("Name")->Node(), record->Children().FindChild(u"Name"));
    EXPECT_EQ(Row("Name")->GetCaption(), QStringLiteral("Имя"));
    EXPECT_EQ(Row("Tail")->GetCaption(), QStringLiteral("Tail"));
    // An attribute row's node is the element that carries the attribute, here the record root
    // itself.
    EXPECT_EQ(Row("version")->Node(), record.get());
    // A `ref` row shows the global declaration and keeps the occurrence that referred to it.
    TXSDSchemaEditor* phone = Row("Phone");
    EXPECT_EQ(phone->Declaration(), xsd->Children().FindNamedWithAttr(u"xs:element", u"name", u"Phone"));
    ASSERT_NE(phone->ReferencingDeclaration(), nullptr);
    EXPECT_EQ(phone->ReferencingDeclaration()->GetAttr(u"maxOccurs"), QStringLiteral("3"));
    EXPECT_EQ(phone->GetCaption(), QStringLiteral("Телефон"));
    EXPECT_EQ(phone->SchemaPrefix(), QStringLiteral("xs:"));
}

// Each row's attribute flags must equal exactly the listed combination, so a flag that appears
// unexpectedly fails as well as one that is missing.
TEST_F(FormRows, FlagsByKindOfDeclaration) {
    const struct {
        const char* row;
        XMLPropAttrs flags;
    } cases[] = {
        {"Name", 0},
        {"Code", 0},
        {"Kind", paValueList},
        {"Local", paValueList},
        {"Currency", paValueList},
        {"BornDate", 0},
        {"Active", paValueList},
        {"Amount", paHasChildren}, // simple content extended by an attribute: expandable, editable
        {"Address", paHasChildren | paReadOnlyValue},
        {"Contact", 0}, // a choice without a sequence is a plain value row
        {"Site", paButtonEdit},
        {"Note", paReadOnlyValue},
    };
    // The ASSERT stops the test at the first missing row, because Row itself only records a
    // failure and returns nullptr.
    for (const auto& c : cases) {
        TXSDSchemaEditor* e = Row(c.row);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetAttributes(), c.flags) << c.row;
    }
    // An integer type allows digits and a minus sign, and a float type also allows the dot and
    // exponent letters. A string type gets an empty set.
    EXPECT_EQ(Row("Count")->GetValidChars(), QStringLiteral("-0123456789"));
    EXPECT_EQ(Row("Ratio")->GetValidChars(), QStringLiteral("-0123456789.eE"));
    EXPECT_EQ(Row("Name")->GetValidChars(), QString());
    // The limit of 5 agrees with the SetValue case below that refuses the six-letter "Иваныч".
    EXPECT_EQ(Row("Name")->GetMaxLength(), 5);
    EXPECT_EQ(Row("Code")->GetMaxLength(), 255); // named types are not consulted for the editor's limit
    EXPECT_TRUE(Row("Active")->IsBoolean());
    EXPECT_FALSE(Row("Name")->IsBoolean());
}

// Dates are shown as DD.MM.YYYY and date-times add the time. A collapsed group lists its children
// in parentheses, showing a boolean as "да".
TEST_F(FormRows, DisplayValues) {
    EXPECT_EQ(Row("BornDate")->GetDisplayValue(), QStringLiteral("28.02.2009"));
    EXPECT_EQ(Row("Stamp")->GetDisplayValue(), QStringLiteral("28.02.2009 13:45:00"));
    EXPECT_EQ(Row("version")->GetDisplayValue(), QStringLiteral("1"));
    // Children A, empty, TRUE (a boolean) and the attribute B.
    EXPECT_EQ(Row("Address")->GetDisplayValue(), QStringLiteral("(A, , да, B)"));

    // Text that is not in the stored ISO form is shown empty rather than passed through.
    Row("BornDate")->Node()->SetText(QStringLiteral("28.02.2009")); // not the stored form
    EXPECT_EQ(Row("BornDate")->GetDisplayValue(), QString());
    Row("Stamp")->Node()->SetText(QStringLiteral("2009-02-28")); // no "T": shown as stored
    EXPECT_EQ(Row("Stamp")->GetDisplayValue(), QStringLiteral("2009-02-28"));

    // When every child of Address is empty the summary is "(нет данных)". When Address has no
    // children at all, as in the next Load, it is shown empty.
    Load("<Form><Name>x</Name><Code>1</Code><Address><City/><Street/></Address><Contact/><Tail>t</Tail></"
         "Form>");
    EXPECT_EQ(Row("Address")->GetDisplayValue(), QStringLiteral("(нет данных)"));
    Load("<Form><Name>x</Name><Code>1</Code><Address/><Tail>t</Tail></Form>");
    EXPECT_EQ(Row("Address")->GetDisplayValue(), QString());
}

// The caption colour is computed from the current node text on each call, so emptying the node
// directly is enough to turn it red.
TEST_F(FormRows, RequiredRowsWarnWhenEmpty) {
    EXPECT_EQ(Row("Name")->GetCaptionColor(), kNoColour);
    Row("Name")->Node()->SetText(QString());
    EXPECT_EQ(Row("Name")->GetCaptionColor(), kColourRed);
    EXPECT_EQ(Row("Kind")->GetCaptionColor(), kNoColour); // optional
}

// Kind and Local take their lists from enumerations, while a boolean row offers true and false.
TEST_F(FormRows, ValueListsAndCycling) {
    EXPECT_EQ(Row("Kind")->ValueList(), QStringList({QStringLiteral("A1"), QStringLiteral("B2")}));
    EXPECT_EQ(Row("Local")->ValueList(), QStringList({QStringLiteral("X"), QStringLiteral("Y")}));
    EXPECT_EQ(Row("Active")->ValueList(), QStringList({QStringLiteral("true"), QStringLiteral("false")}));

    // Starting from the stored "true", each CycleValue moves to the next entry of the list and
    // wraps from the last back to the first.
    TXSDSchemaEditor* active = Row("Active");
    active->CycleValue();
    EXPECT_EQ(active->Node()->GetText(), QStringLiteral("false"));
    active->CycleValue();
    EXPECT_EQ(active->Node()->GetText(), QStringLiteral("true"));
    // A value that is not in the list is followed by the first entry.
    active->Node()->SetText(QStringLiteral("maybe"));
    active->CycleValue();
    EXPECT_EQ(active->Node()->GetText(), QStringLiteral("true"));
}

// The row is found by its caption rather than by Row, so the search goes through the base editor
// interface.
TEST_F(FormRows, ExpandingBuildsChildRows) {
    SchemaTreeRow* address = nullptr;
    for (int i = 0; i < tree.TopCount(); ++i)
        if (tree.Top(i)->Editor()->GetCaption() == QStringLiteral("Адрес")) address = tree.Top(i);
    ASSERT_NE(address, nullptr);
    ASSERT_TRUE(address->Expandable());
    // Expand builds four child rows one level down, and Collapse removes them again rather than
    // hiding them.
    tree.Expand(address);
    ASSERT_EQ(address->ChildCount(), 4);
    EXPECT_EQ(address->Child(0)->Editor()->GetCaption(), QStringLiteral("City"));
    EXPECT_EQ(address->Child(3)->Editor()->GetCaption(), QStringLiteral("Kind"));
    EXPECT_EQ(address->Child(3)->Level(), 1);
    tree.Collapse(address);
    EXPECT_EQ(address->ChildCount(), 0);

    // 20 top rows, Amount's attribute row, Address's four rows.
    EXPECT_EQ(tree.ExpandAll(), 20 + 1 + 4);
}

// Five Phone elements meet a ref limited to three occurrences, so only three Phone rows are built.
// The row with occurrence 2 holds the third phone.
TEST_F(FormRows, RepeatedRefKeepsItsMaximum) {
    Load(
        "<Form><Name>x</Name><Code>123</Code><Phone>1</Phone><Phone>2</Phone><Phone>3</Phone><Phone>4</Phone>"
        "<Phone>5</Phone><Tail>t</Tail></Form>");
    EXPECT_EQ(TopNames().count(QStringLiteral("Phone")), 3);
    EXPECT_EQ(Row(QStringLiteral("Phone"), 2)->Node()->GetText(), QStringLiteral("3"));
    // The two extra phones match nothing after them, and Tail is no longer reached.
    EXPECT_FALSE(TopNames().contains(QStringLiteral("Tail")));
}

// Code is required and missing before the present Kind, so row building inserts it at index 1:
// Name, Code, Kind, Tail makes four children, and the Code row points at the new node.
TEST_F(FormRows, MissingRequiredElementIsCreatedOnlyBeforeAPresentOne) {
    Load("<Form><Name>x</Name><Kind>A1</Kind><Tail>t</Tail></Form>");
    ASSERT_EQ(record->ChildCount(), 4);
    EXPECT_EQ(record->Child(1)->Name(), QStringLiteral("Code"));
    EXPECT_EQ(Row("Code")->Node(), record->Child(1));

    // With nothing present after the gap, no Code element is inserted and no Code row is built.
    Load("<Form><Name>x</Name></Form>");
    EXPECT_EQ(record->ChildCount(), 1);
    EXPECT_FALSE(TopNames().contains(QStringLiteral("Code")));
}

// The ref to Missing cannot be resolved, so SetData throws an EQrtError with the exact message
// checked here. A null declaration throws as well.
TEST_F(FormRows, UnresolvedRefFailsRowBuilding) {
    auto bad = test::Parse("<Bad><Missing/></Bad>");
    const TXMLNode* decl = xsd->Children().FindNamedWithAttr(u"xs:element", u"name", u"Bad");
    try {
        tree.SetData(decl, bad.get());
        ADD_FAILURE() << "no failure";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Error in XSD Schema: referenced type Missing not found"));
    }
    EXPECT_THROW(tree.SetData(nullptr, bad.get(), QStringLiteral("Inspector1")), EQrtError);
}

// Contact is a choice. Once its Fax branch is present, inserting Email returns nullptr and leaves
// the children untouched, while into an empty Contact the Email is added as a child.
TEST_F(FormRows, InsertBySchemaOrderHonoursChoices) {
    const XSDSchema& schema = inspector.SchemaOf(*xsd);
    const TXMLNode* contactDecl = xsd->FindDeep(u"xs:element", u"name", u"Contact");
    ASSERT_NE(contactDecl, nullptr);

    auto withFax = test::Parse("<Contact><Fax>1</Fax></Contact>");
    EXPECT_EQ(TXSDSchemaEditor::InsertBySchemaOrder(schema, contactDecl, withFax.get(),
                                                    std::make_unique<TXMLNode>(QStringLiteral("Email"))),
              nullptr);
    EXPECT_EQ(withFax->ChildCount(), 1);

    auto empty = test::Parse("<Contact/>");
    TXMLNode* added = TXSDSchemaEditor::InsertBySchemaOrder(
        schema, contactDecl, empty.get(), std::make_unique<TXMLNode>(QStringLiteral("Email")));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->Parent(), empty.get());

    // In a sequence the new node goes after the run of its own name.
    auto form = test::Parse("<Form><Name>x</Name><Phone>1</Phone><Tail>t</Tail></Form>");
    // Children are Name (0) and Phone (1). The new Phone goes after that run at index 2, ahead of
    // Tail.
    TXMLNode* phone = TXSDSchemaEditor::InsertBySchemaOrder(
        schema, FormDecl(), form.get(), std::make_unique<TXMLNode>(QStringLiteral("Phone")));
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(form->Children().IndexOf(phone), 2);
}

// A TXMLNodeEditor works on a bare node without a schema. An element with children shows "<+>" and
// is expandable, can be opened with a button and cannot be edited in place.
TEST(XMLNodeEditor, BareNodeRows) {
    auto doc = test::Parse(R"(<a x="1"><b/>text</a>)");
    XMLInspectorContext inspector;
    TXMLNodeEditor root(doc.get(), &inspector);
    EXPECT_EQ(root.GetDisplayValue(), QStringLiteral("<+>"));
    EXPECT_EQ(root.GetAttributes(), paHasChildren | paButtonEdit | paReadOnlyValue);
    std::vector<std::unique_ptr<TXMLPropEditor>> rows;
    root.EnumChildren([&](std::unique_ptr<TXMLPropEditor> e) { rows.push_back(std::move(e)); });
    // The three child rows are, in order, the attribute x, the element b and one more. The first
    // is an editable sorted value list that writes straight to the attribute.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->GetAttributes(), paValueList | paSortedList);
    rows[0]->SetValue(QStringLiteral("2"));
    EXPECT_EQ(doc->GetAttr(u"x"), QStringLiteral("2"));
    // An element row is read-only, so SetValue leaves b without children.
    EXPECT_EQ(rows[1]->GetAttributes(), paButtonEdit | paReadOnlyValue);
    rows[1]->SetValue(QStringLiteral("ignored"));
    EXPECT_EQ(doc->Child(0)->ChildCount(), 0);
}

// ---- Storing typed values.

struct SetCase {
    // This is the declaration name, looked up with Row in the freshly loaded default record.
    const char* row;
    const char* typed;
    const char* stored;  // expected stored value, or nullptr when refused
    const char* message; // expected refusal message (without a handler)
};

// Each parameter runs in a new FormRows fixture, so cases cannot see each other's stored values.
class SetValueTest : public FormRows, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetValueTest, ConvertsChecksAndStores) {
    const SetCase& c = GetParam();
    TXSDSchemaEditor* e = Row(c.row);
    ASSERT_NE(e, nullptr);
    // The record is serialised beforehand so that a refusal can be checked to leave it unchanged.
    const QString before = record->WriteCompact();
    try {
        e->SetValue(QString::fromUtf8(c.typed));
        // An accepted input that the table expects to be refused fails here, before StoredValue is
        // compared.
        ASSERT_NE(c.stored, nullptr) << "accepted: " << c.typed;
        EXPECT_EQ(e->StoredValue(), QString::fromUtf8(c.stored));
    } catch (const EQrtError& err) {
        // A refused input that the table expects to be accepted fails here, and the refusal
        // message is printed.
        ASSERT_EQ(c.stored, nullptr) << "refused: " << err.message().toStdString();
        EXPECT_EQ(err.message(), QString::fromUtf8(c.message));
        EXPECT_EQ(record->WriteCompact(), before); // a refusal leaves the record untouched
    }
}

// Typed dates are stored as ISO. "b2" passes the Kind list that holds B2 and is kept as typed, and
// "TRUE" passes the boolean list. "да" is refused even though it is how booleans are shown, and
// the 11-digit Count is refused as not an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetValueTest,
    ::testing::Values(
        SetCase{"BornDate", "31.12.2009", "2009-12-31", nullptr},
        SetCase{"BornDate", "31.13.2009", nullptr,
                "Значение 31.13.2009 не подходит для этого поля\r\nДата должна соответствовать формату "
                "ДД.ММ.ГГГГ"},
        SetCase{"BornDate", "", "", nullptr}, // optional: may be cleared (a required one is refused)
        SetCase{"Kind", "b2", "b2", nullptr}, SetCase{"Kind", "C3", nullptr, "Значения C3 нет в списке"},
        SetCase{"Kind", "", "", nullptr},
        SetCase{"Local", "Москва", "Москва", nullptr}, // a local list accepts any text
        SetCase{"Active", "TRUE", "TRUE", nullptr},
        SetCase{"Active", "да", nullptr, "Значения да нет в списке"}, SetCase{"Code", "123", "123", nullptr},
        SetCase{"Code", "12a4", nullptr, "Значение 12a4 не подходит для этого поля\r\nТри цифры"},
        SetCase{"Short", "12", nullptr, "Значение 12 не подходит для этого поля\r\nТри цифры"}, // named base
        SetCase{"Short", "789", "789", nullptr}, SetCase{"Name", "Пётр", "Пётр", nullptr},
        SetCase{"Name", "Иваныч", nullptr,
                "Значение Иваныч не подходит для этого поля\r\nДлина поля в символах не должна превышать 5"},
        SetCase{"Count", "12x", nullptr, "'12x' is not a valid integer value"},
        SetCase{"Count", "99999999999", nullptr, "'99999999999' is not a valid integer value"},
        SetCase{"Count", "0", "0", nullptr},
        SetCase{"Count", ". .", ". .", nullptr}, // dots and blanks only: the type step is skipped
        SetCase{"Ratio", "abc", nullptr, "'abc' is not a valid floating point value"},
        SetCase{"version", "", "", nullptr}));

// Clearing the value removes the attribute from the element instead of leaving it empty.
TEST_F(FormRows, ClearedAttributeRowRemovesTheAttribute) {
    ASSERT_TRUE(record->HasAttr(u"version"));
    Row("version")->SetValue(QString());
    EXPECT_FALSE(record->HasAttr(u"version"));
}

// A pattern that cannot be compiled is reported as an error whose message includes the pattern
// text.
TEST_F(FormRows, UncompilablePatternIsReportedNotMatched) {
    try {
        Row("Broken")->SetValue(QStringLiteral("1"));
        ADD_FAILURE() << "accepted";
    } catch (const EQrtError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("[0-9"))) << e.message().toStdString();
    }
    // The row is expected to read "1" after the refusal.
    EXPECT_EQ(Row("Broken")->StoredValue(), QStringLiteral("1"));
}

// OnPatternError sees the pattern and its explanation and may replace the value; `use` decides
// whether that value is stored. A refusal it decides on raises an error with an empty message.
TEST_F(FormRows, HandlersDecideAndRefuseSilently) {
    QString seenPattern, seenExplanation;
    bool accept = false;
    // The handler always proposes "999", so the stored value shows whether that replacement was
    // taken.
    inspector.OnPatternError = [&](TXSDSchemaEditor&, const QString& pattern, const QString& explanation,
                                   QString& value, bool& use) {
        seenPattern = pattern;
        seenExplanation = explanation;
        value = QStringLiteral("999");
        use = accept;
    };
    int changes = 0;
    // OnChangeValue runs only after a value is stored. Its exception is not propagated, since the
    // accepted SetValue below is not wrapped in a try.
    inspector.OnChangeValue = [&](TXSDSchemaEditor&) {
        ++changes;
        throw EQrtError(QStringLiteral("ignored"));
    };

    try {
        Row("Code")->SetValue(QStringLiteral("12a4"));
        ADD_FAILURE() << "accepted";
    } catch (const EQrtError& e) {
        EXPECT_TRUE(e.message().isEmpty()); // silent: the owner has told the operator
    }
    // On refusal the record keeps "123" and no change is reported.
    EXPECT_EQ(seenPattern, QStringLiteral("[0-9]{3}"));
    EXPECT_EQ(seenExplanation, QStringLiteral("Три цифры"));
    EXPECT_EQ(Row("Code")->StoredValue(), QStringLiteral("123"));
    EXPECT_EQ(changes, 0);

    // Now the handler's "999" replaces the typed text and exactly one change is reported.
    accept = true;
    Row("Code")->SetValue(QStringLiteral("12a4"));
    EXPECT_EQ(Row("Code")->StoredValue(), QStringLiteral("999"));
    EXPECT_EQ(changes, 1);

    // An unreadable date accepted by the handler is stored empty.
    Row("BornDate")->SetValue(QStringLiteral("31.02.2009"));
    // For a date the handler gets no pattern and the date-format explanation instead.
    EXPECT_EQ(seenPattern, QString());
    EXPECT_EQ(seenExplanation, MsgDateFormat());
    EXPECT_EQ(Row("BornDate")->StoredValue(), QString());

    bool listAccept = false;
    // For an enumeration the list pointer passed is null, and the handler upper-cases the typed
    // value.
    inspector.OnNotInListError = [&](TXSDSchemaEditor&, const QStringList* list, QString& value, bool& use) {
        EXPECT_EQ(list, nullptr);
        value = value.toUpper();
        use = listAccept;
    };
    // Refused by the handler, SetValue throws ESilentRefusal and Kind keeps A1. Accepted, the
    // upper-cased "ZZ" is stored.
    EXPECT_THROW(Row("Kind")->SetValue(QStringLiteral("zz")), ESilentRefusal);
    EXPECT_EQ(Row("Kind")->StoredValue(), QStringLiteral("A1"));
    listAccept = true;
    Row("Kind")->SetValue(QStringLiteral("zz"));
    EXPECT_EQ(Row("Kind")->StoredValue(), QStringLiteral("ZZ"));
}

// Fills a dictionary of three items keyed by code, each with a name attribute, and serves it
// through OnGetDictionary while provide is true. Every requested name is recorded.
class DictionaryRows : public FormRows {
protected:
    void SetUp() override {
        auto add = [this](const char* key, const char* name) {
            auto item = std::make_unique<TXMLNode>(QStringLiteral("Item"));
            item->SetAttr(QStringLiteral("name"), QString::fromUtf8(name));
            currencies.Add(QString::fromUtf8(key), std::move(item));
        };
        add("643", "Рубль");
        add("840", "доллар");
        add("978", "Евро");
        // The provider is installed before FormRows::SetUp, so it is already in place when the
        // rows are first built by Load.
        inspector.OnGetDictionary = [this](const QString& name) -> TXMLDictionary* {
            requested << name;
            return provide ? &currencies : nullptr;
        };
        FormRows::SetUp();
    }
    TXMLDictionary currencies;
    QStringList requested;
    bool provide = true;
};

// The Currency row holds keys but shows the item names, so the fixture's value is shown as
// "Рубль", the name filed under 643.
TEST_F(DictionaryRows, KeysShownAsNamesAndNamesStoredAsKeys) {
    TXSDSchemaEditor* e = Row("Currency");
    EXPECT_EQ(e->Dictionary(), &currencies);
    EXPECT_TRUE(requested.contains(QStringLiteral("Currencies")));
    EXPECT_EQ(e->GetDisplayValue(), QStringLiteral("Рубль"));
    // The names come in alphabetical order regardless of letter case, not in the order they were
    // added.
    EXPECT_EQ(e->ValueList(),
              QStringList({QStringLiteral("доллар"), QStringLiteral("Евро"), QStringLiteral("Рубль")}));

    // A name typed in another letter case still matches Евро, and its key 978 is stored.
    e->SetValue(QStringLiteral("евро"));
    EXPECT_EQ(e->StoredValue(), QStringLiteral("978"));
    EXPECT_EQ(e->GetDisplayValue(), QStringLiteral("Евро"));
    try {
        e->SetValue(QStringLiteral("Фунт"));
        ADD_FAILURE() << "accepted";
    } catch (const EQrtError& err) {
        EXPECT_EQ(err.message(), QStringLiteral("Значения Фунт нет в списке"));
    }
    // A key that is not in the dictionary is shown empty.
    e->Node()->SetText(QStringLiteral("000"));
    EXPECT_EQ(e->GetDisplayValue(), QString()); // unknown key

    // Once the provider returns null, ValueList throws with the dictionary's name in the message.
    provide = false;
    try {
        e->ValueList();
        ADD_FAILURE() << "no failure";
    } catch (const EQrtError& err) {
        EXPECT_EQ(err.message(), QStringLiteral("Cannot find dictionary \"Currencies\""));
    }
}

} // namespace
} // namespace qv
