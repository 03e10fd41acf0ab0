// The inspector driven as an operator would: keys, clicks, typing, over a form template with the
// form-only features (tests/ui/inspectorfixtures.h). Rows of the record, collapsed:
//   0 Фамилия, 1 Имя, 2 Дата рождения, 3 Дата смерти, 4 Время обращения, 5 Резидент, 6 Гражданство,
//   7 Регион, 8 Город, 9 Пол, 10 Примечание, 11 Доход (+), 12 Телефон, 13 Документ (+),
//   14 Адрес регистрации (+), 15 Кредит (+), 16 Кредит (+)
#include "inspectorfixtures.h"
#include "ui/xmlinspector.h"

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Writes a QString between double quotes as its UTF-8 text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

// The row indexes of the two credit groups in the collapsed record, as listed at the top of the
// file.
constexpr int kCredit1 = 15;
constexpr int kCredit2 = 16;
// The row count of the collapsed record. Expanding one credit adds five rows, and expanding every
// group adds fourteen.
constexpr int kTopRows = 17;

// The fixture parses the schema and the record from the fixture texts and binds the inspector to
// the Person declaration. Its dictionary handler answers only for "Countries"; any other name gets
// null, which the missing-dictionary test depends on. Errors are collected instead of being shown.
class Inspector : public ::testing::Test {
protected:
    void SetUp() override {
        xsd = TXMLNode::FromText(QString::fromUtf8(test::kInspectorXsd));
        record = TXMLNode::FromText(QString::fromUtf8(test::kInspectorRecord));
        decl = xsd->Children().FindNamedWithAttr(u"xs:element", u"name", u"Person");
        ASSERT_NE(decl, nullptr);
        countries = test::MakeCountries();
        insp = std::make_unique<TXMLInspector>();
        insp->resize(600, 400);
        insp->ShowError = [this](const QString& m) { errors << m; };
        insp->Context().OnGetDictionary = [this](const QString& name) -> TXMLDictionary* {
            return name == QLatin1String("Countries") ? countries.get() : nullptr;
        };
        // The schema is set before the node. Setting a node on an inspector without a schema
        // throws, as the last test shows.
        insp->SetSchema(decl);
        insp->show();
        insp->SetNode(record.get());
        settle();
    }

    // Processes pending events so that deferred layout and editor updates have happened before
    // anything is checked.
    static void settle() { QCoreApplication::processEvents(); }

    QLineEdit* edit() const { return insp->Editors().edit(); }
    int rh() const { return insp->RowHeight(); }
    // Points just left of the divider, at the vertical middle of the row as it lies below TopRow.
    // For example, row 4 with TopRow 0 and a row height of 20 gives (Middle − 5, 90).
    QPoint captionPoint(int row) const {
        return {insp->Middle() - 5, (row - insp->TopRow()) * rh() + rh() / 2};
    }
    // Points 20 pixels right of the divider, which lies inside the value cell of the row.
    QPoint valuePoint(int row) const {
        return {insp->Middle() + 20, (row - insp->TopRow()) * rh() + rh() / 2};
    }
    QString caption(int row) const { return insp->Row(row) ? insp->Row(row)->GetCaption() : QString(); }
    // Returns null for rows whose editor is not a schema editor.
    TXMLNode* nodeOf(int row) const {
        auto* e = dynamic_cast<TXSDSchemaEditor*>(insp->Row(row));
        return e ? e->Node() : nullptr;
    }
    // A default point, (0,0), means "use the caption point", so a click at exactly the top-left
    // corner cannot be asked for.
    void click(int row, QPoint at = {}) {
        QTest::mouseClick(insp->viewport(), Qt::LeftButton, {}, at.isNull() ? captionPoint(row) : at);
        settle();
    }
    // Types characters into the edit as key presses (QTest's own cannot send Cyrillic).
    void keys(const QString& text) {
        for (QChar c : text) {
            // Digits carry their key code as well as their text. Every other character is sent
            // with key code 0 and only its text.
            const int code = c.isDigit() ? Qt::Key_0 + c.digitValue() : 0;
            QKeyEvent press(QEvent::KeyPress, code, {}, QString(c));
            QApplication::sendEvent(edit(), &press);
            QKeyEvent release(QEvent::KeyRelease, code, {}, QString(c));
            QApplication::sendEvent(edit(), &release);
        }
    }
    // Replaces the edit's text as typed keys.
    void type(const QString& text) {
        // Selecting everything first makes the typed text replace the old value. For empty text,
        // Delete clears the selection instead.
        edit()->selectAll();
        if (text.isEmpty())
            QTest::keyClick(edit(), Qt::Key_Delete);
        else
            keys(text);
    }
    void key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers m = {}) {
        QTest::keyClick(w, k, m);
        settle();
    }
    // The widest caption a row of the current rows asks for.
    int widestCaption() const {
        const QFontMetrics fm(insp->font());
        int widest = 0;
        for (int i = 0; i < insp->RowCount(); ++i)
            widest = std::max(widest, fm.horizontalAdvance(caption(i)) + insp->RowLevel(i) * 10 + 20);
        return widest;
    }

    // The fixture owns the record, and the inspector is only given a pointer to it; one test frees
    // the record from inside a handler.
    std::unique_ptr<TXMLNode> xsd, record;
    const TXMLNode* decl = nullptr;
    std::unique_ptr<TXMLDictionary> countries;
    std::unique_ptr<TXMLInspector> insp;
    QStringList errors;
};

TEST_F(Inspector, ShowsTheRecordCollapsedWithTheFirstRowCurrent) {
    ASSERT_EQ(insp->RowCount(), kTopRows);
    EXPECT_EQ(insp->Current(), 0);
    EXPECT_EQ(caption(0), QStringLiteral("Фамилия"));
    // Row 12 comes from a reference, and its caption is taken from the declaration that the
    // reference names.
    EXPECT_EQ(caption(12), QStringLiteral("Телефон")); // the ref's declaration names it
    EXPECT_EQ(edit()->text(), QStringLiteral("Иванов"));
    for (int row : {11, 13, 14, kCredit1, kCredit2}) {
        EXPECT_TRUE(insp->RowExpandable(row)) << row;
        EXPECT_FALSE(insp->RowExpanded(row)) << row;
    }
    EXPECT_TRUE(errors.isEmpty());
}

// SetNode with the node already shown raises no OnNewNode event and keeps the current row.
TEST_F(Inspector, SettingTheSameNodeAgainDoesNothing) {
    int newNodes = 0;
    insp->OnNewNode = [&](TXMLInspector&, TXMLNode*, TXMLNode*) { ++newNodes; };
    insp->SetCurrent(5);
    insp->SetNode(record.get());
    EXPECT_EQ(newNodes, 0);
    EXPECT_EQ(insp->Current(), 5);
}

struct KeyCase {
    const char* name;
    int start;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int current;
    int rows;
};

// Each case gives the start row, the key, the expected current row and the expected row count.
// PageDown from 0 goes to 11, the first group; PageUp from 5 finds no group above and goes to 0. A
// plain + or a letter on a group moves to the next row, while a letter on a field stays where it
// is.
TEST_F(Inspector, KeyTable) {
    const KeyCase cases[] = {
        {"Down", 0, Qt::Key_Down, {}, 1, kTopRows},
        {"Enter", 0, Qt::Key_Return, {}, 1, kTopRows},
        {"Up", 3, Qt::Key_Up, {}, 2, kTopRows},
        {"Up on the first row", 0, Qt::Key_Up, {}, 0, kTopRows},
        {"Down on the last row", kCredit2, Qt::Key_Down, {}, kCredit2, kTopRows},
        {"PageDown: next group", 0, Qt::Key_PageDown, {}, 11, kTopRows},
        {"PageDown: no group below", kCredit2, Qt::Key_PageDown, {}, kCredit2, kTopRows},
        {"PageUp: previous group", 12, Qt::Key_PageUp, {}, 11, kTopRows},
        {"PageUp: no group above", 5, Qt::Key_PageUp, {}, 0, kTopRows},
        {"Home", 5, Qt::Key_Home, {}, 0, kTopRows},
        {"End", 5, Qt::Key_End, {}, kCredit2, kTopRows},
        {"Ctrl+Home", 5, Qt::Key_Home, Qt::ControlModifier, 0, kTopRows},
        {"Ctrl+End", 5, Qt::Key_End, Qt::ControlModifier, kCredit2, kTopRows},
        {"Ctrl+Right expands", kCredit1, Qt::Key_Right, Qt::ControlModifier, kCredit1, kTopRows + 5},
        {"Right alone does not", kCredit1, Qt::Key_Right, {}, kCredit1, kTopRows},
        {"Ctrl+Left on a collapsed row", kCredit1, Qt::Key_Left, Qt::ControlModifier, kCredit1, kTopRows},
        {"numeric + expands", kCredit1, Qt::Key_Plus, Qt::KeypadModifier, kCredit1, kTopRows + 5},
        {"plain + does not", kCredit1, Qt::Key_Plus, {}, kCredit1 + 1, kTopRows},
        {"Space toggles", 14, Qt::Key_Space, {}, 14, kTopRows + 2},
        {"a letter on a group moves on", 11, Qt::Key_A, {}, 12, kTopRows},
        {"a letter on a field stays", 2, Qt::Key_A, {}, 2, kTopRows},
        {"Shift alone on a group stays", 11, Qt::Key_Shift, {}, 11, kTopRows},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting null first makes the next SetNode a real change. Setting the same node again
        // would do nothing and keep the previous case's expansion and current row.
        insp->SetNode(nullptr);
        insp->SetNode(record.get());
        ASSERT_TRUE(insp->SetCurrent(c.start));
        key(insp.get(), c.key, c.mods);
        EXPECT_EQ(insp->Current(), c.current);
        EXPECT_EQ(insp->RowCount(), c.rows);
    }
}

// The loop expands the first credit again each time, because the previous pass collapsed it.
// Either key is expected to collapse the group and keep it current.
TEST_F(Inspector, CtrlLeftAndNumericMinusCollapse) {
    for (auto [k, m] : {std::pair{Qt::Key_Left, Qt::KeyboardModifiers(Qt::ControlModifier)},
                        std::pair{Qt::Key_Minus, Qt::KeyboardModifiers(Qt::KeypadModifier)}}) {
        insp->SetCurrent(kCredit1);
        insp->Toggle();
        ASSERT_EQ(insp->RowCount(), kTopRows + 5);
        key(insp.get(), k, m);
        EXPECT_EQ(insp->RowCount(), kTopRows);
        EXPECT_EQ(insp->Current(), kCredit1);
    }
}

// Keys the line edit does not use itself are passed on: Down goes from 1 to 2, and PageDown goes
// from 2 to the group at 11.
TEST_F(Inspector, KeysPassedOnByTheEditorMove) {
    insp->SetCurrent(1);
    edit()->setFocus();
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(insp->Current(), 2);
    key(edit(), Qt::Key_PageDown);
    EXPECT_EQ(insp->Current(), 11);
}

TEST_F(Inspector, ClickSelectsAndTheBoxToggles) {
    click(4);
    EXPECT_EQ(insp->Current(), 4);
    // The +/- box of a top-level row sits at x 2..11.
    click(14, QPoint(6, 14 * rh() + rh() / 2));
    EXPECT_EQ(insp->Current(), 14);
    EXPECT_TRUE(insp->RowExpanded(14));
    click(14, QPoint(6, 14 * rh() + rh() / 2));
    EXPECT_FALSE(insp->RowExpanded(14));
    // A click on the caption of a group selects it without toggling; a double click toggles.
    click(13);
    EXPECT_FALSE(insp->RowExpanded(13));
    QTest::mouseDClick(insp->viewport(), Qt::LeftButton, {}, captionPoint(13));
    settle();
    EXPECT_TRUE(insp->RowExpanded(13));
}

TEST_F(Inspector, DraggingWithTheButtonHeldMovesTheSelection) {
    QTest::mousePress(insp->viewport(), Qt::LeftButton, {}, captionPoint(1));
    // A move carries NoButton as its button and LeftButton as the held buttons, the way a drag
    // move is delivered.
    QMouseEvent move(QEvent::MouseMove, QPointF(captionPoint(6)),
                     insp->viewport()->mapToGlobal(QPointF(captionPoint(6))), Qt::NoButton, Qt::LeftButton,
                     {});
    QApplication::sendEvent(insp->viewport(), &move);
    QTest::mouseRelease(insp->viewport(), Qt::LeftButton, {}, captionPoint(6));
    settle();
    EXPECT_EQ(insp->Current(), 6);
}

TEST_F(Inspector, WheelScrollsTwoRows) {
    // The view is made eight rows high and every group is expanded, so there are more rows than
    // fit and the view can scroll. One notch (±120) is expected to move TopRow by two rows each
    // way.
    insp->resize(600, 8 * rh() + 2 * insp->frameWidth());
    insp->ExpandAll(0);
    settle();
    ASSERT_GT(insp->RowCount(), 20);
    const int top = insp->TopRow();
    QWheelEvent down(QPointF(10, 10), insp->viewport()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120),
                     Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(insp->viewport(), &down);
    EXPECT_EQ(insp->TopRow(), top + 2);
    QWheelEvent up(QPointF(10, 10), insp->viewport()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, 120),
                   Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(insp->viewport(), &up);
    EXPECT_EQ(insp->TopRow(), top);
}

TEST_F(Inspector, DividerDragStopsThirtyTwoPixelsFromEitherEdge) {
    const int y = rh() / 2;
    const int width = insp->viewport()->width();
    // A drag past the right edge stops at width − 32, a drag past the left edge stops at 32, and a
    // drag to 200 stays at 200. The release point is clamped so it stays inside the viewport.
    for (auto [to, expected] :
         {std::pair{width + 500, width - 32}, std::pair{-50, 32}, std::pair{200, 200}}) {
        const int from = insp->Middle();
        QTest::mousePress(insp->viewport(), Qt::LeftButton, {}, QPoint(from, y));
        QMouseEvent move(QEvent::MouseMove, QPointF(to, y), insp->viewport()->mapToGlobal(QPointF(to, y)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(insp->viewport(), &move);
        QTest::mouseRelease(insp->viewport(), Qt::LeftButton, {}, QPoint(std::clamp(to, 0, width - 1), y));
        EXPECT_EQ(insp->Middle(), expected) << to;
    }
    EXPECT_EQ(insp->Current(), 0) << "a divider drag selects nothing";
}

TEST_F(Inspector, MiddleFollowsTheWidestCaption) {
    insp->resize(1200, 400);
    // Setting null and then the node again forces a rebuild, which sets Middle again from the
    // captions of the current rows.
    insp->SetNode(nullptr);
    insp->SetNode(record.get());
    EXPECT_EQ(insp->Middle(), widestCaption());
    insp->ExpandAll(0);
    EXPECT_EQ(insp->Middle(), widestCaption());
    // A narrow control caps it at half its width.
    insp->resize(150, 400);
    insp->SetNode(nullptr);
    insp->SetNode(record.get());
    EXPECT_LE(insp->Middle(), 75);
}

TEST_F(Inspector, ARefusedValueKeepsTheRowAndShowsTheStoredValue) {
    insp->SetCurrent(kCredit1);
    insp->Toggle();
    // The third row after the first credit's group is its sum field.
    const int sum = kCredit1 + 2;
    ASSERT_EQ(caption(sum), QStringLiteral("Сумма"));
    insp->SetCurrent(sum);
    edit()->setFocus();
    type(QStringLiteral("1-2"));
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(insp->Current(), sum);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("1-2")));
    // After a refused value, the edit shows the stored value again and is no longer marked as
    // modified.
    EXPECT_EQ(edit()->text(), QStringLiteral("100000"));
    EXPECT_FALSE(insp->Editors().isModified());
    EXPECT_EQ(nodeOf(sum)->GetText(), QStringLiteral("100000"));

    // The same through a click on another row: the click does not move either.
    type(QStringLiteral("7-"));
    // A click on another row is refused in the same way, and the second error shows the value was
    // checked again.
    click(2);
    EXPECT_EQ(insp->Current(), sum);
    EXPECT_EQ(errors.size(), 2) << errors.join(u'|').toStdString();

    // The next good value moves on.
    type(QStringLiteral("5"));
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(insp->Current(), sum + 1);
    EXPECT_EQ(nodeOf(sum)->GetText(), QStringLiteral("5"));
    EXPECT_EQ(errors.size(), 2) << errors.join(u'|').toStdString();
}

TEST_F(Inspector, OnChangingSeesTheTypedValueAndMayChangeOrRefuseIt) {
    QStringList seen;
    // The handler sees the typed text. Clearing canChange declines the value, and assigning to
    // value changes what is stored.
    insp->OnChanging = [&](TXMLInspector&, TXMLPropEditor&, bool& canChange, QString& value) {
        seen << value;
        if (value == QStringLiteral("нельзя")) canChange = false;
        if (value == QStringLiteral("петров")) value = QStringLiteral("Петров");
    };
    int changes = 0;
    insp->OnChange = [&](TXMLInspector&, TXMLPropEditor&) { ++changes; };
    edit()->setFocus();
    type(QStringLiteral("нельзя"));
    key(edit(), Qt::Key_Down);
    // A declined value still lets the current row move on, unlike a value that fails its check.
    // The node keeps its text, and OnChange is not called.
    EXPECT_EQ(insp->Current(), 1) << "a value the owner declines is no failure";
    EXPECT_EQ(nodeOf(0)->GetText(), QStringLiteral("Иванов"));
    EXPECT_EQ(changes, 0);
    insp->SetCurrent(0);
    type(QStringLiteral("петров"));
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(nodeOf(0)->GetText(), QStringLiteral("Петров"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("нельзя"), QStringLiteral("петров")}));
}

TEST_F(Inspector, ARebuildComesBackToTheSameOccurrence) {
    insp->SetCurrent(kCredit2);
    // The second credit is expanded first so that kCredit1 keeps its index. After the first credit
    // adds five rows, the second credit's sum is at 16 + 5 + 2 = 23.
    insp->Toggle();
    insp->SetCurrent(kCredit1);
    insp->Toggle();
    const int sum2 = kCredit2 + 5 + 2;
    ASSERT_EQ(caption(sum2), QStringLiteral("Сумма"));
    insp->SetCurrent(sum2);
    insp->Rebuild();
    settle();
    ASSERT_GE(insp->Current(), 0);
    EXPECT_EQ(caption(insp->Current()), QStringLiteral("Сумма"));
    EXPECT_EQ(nodeOf(insp->Current())->GetText(), QStringLiteral("250000")) << "the second credit's sum";

    // The path's first caption gone (another record): the first row.
    auto other = TXMLNode::FromText(QStringLiteral("<Person><LastName>Б</LastName><FirstName>В</FirstName>"
                                                   "<BirthDate>2000-01-01</BirthDate></Person>"));
    insp->SetNode(other.get());
    settle();
    EXPECT_EQ(insp->Current(), 0);
}

TEST_F(Inspector, ExpandAllFiresTheSelectionHandlerOnceAndGoesBothWays) {
    // The input form fills today's date into an empty date field when it becomes current.
    int selections = 0;
    insp->OnSelectNode = [&](TXMLInspector&, TXMLPropEditor& e) {
        ++selections;
        auto& x = static_cast<TXSDSchemaEditor&>(e);
        // This copies what the input form does, so the test can see whether any date field became
        // current during the walk.
        if (x.Info().isDate && x.StoredValue().isEmpty())
            x.SetValue(QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
    };
    insp->ExpandAll(0);
    // Expanding everything moves through many rows but calls the selection handler only once, and
    // the current row stays at 0.
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(insp->Current(), 0);
    EXPECT_EQ(record->Children().FindChild(u"DeathDate")->GetText(), QString())
        << "no date filled on the way";
    for (int i = 0; i < insp->RowCount(); ++i)
        if (insp->RowExpandable(i)) {
            EXPECT_TRUE(insp->RowExpanded(i)) << i;
        }
    // The groups at 11 and 13 add one row each, the group at 14 adds two, and each credit adds
    // five: 17 + 14 = 31.
    EXPECT_EQ(insp->RowCount(), kTopRows + 1 + 1 + 2 + 5 + 5);

    // The first group of the range is expanded now: the walk collapses.
    insp->ExpandAll(0);
    EXPECT_EQ(insp->RowCount(), kTopRows);
    EXPECT_EQ(selections, 2);

    // From a later row only its own rows are walked.
    insp->ExpandAll(kCredit1);
    EXPECT_EQ(insp->Current(), kCredit1);
    EXPECT_TRUE(insp->RowExpanded(kCredit1));
    // With the first credit expanded, kCredit1 + 6 is the second credit. A walk started at
    // kCredit1 is expected to leave it collapsed, and row 14 above it as well.
    EXPECT_FALSE(insp->RowExpanded(kCredit1 + 6));
    EXPECT_FALSE(insp->RowExpanded(14));
}

TEST_F(Inspector, ExpandingScrollsDownJustEnoughButNeverPastTheExpandedRow) {
    struct Case {
        int visibleRows;
        int top; // TopRow after expanding the first credit's five rows
    } cases[] = {{8, kCredit1 + 5 - 8 + 1}, {4, kCredit1}, {30, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.visibleRows);
        insp->resize(600, c.visibleRows * rh() + 2 * insp->frameWidth());
        insp->SetNode(nullptr);
        insp->SetNode(record.get());
        // VisibleRows cannot exceed the row count, so thirty rows of space report 17.
        ASSERT_EQ(insp->VisibleRows(), std::min(c.visibleRows, kTopRows));
        insp->SetCurrent(kCredit1);
        insp->Toggle();
        EXPECT_EQ(insp->TopRow(), c.top);
    }
}

TEST_F(Inspector, HintsShowValuesTheCellCannotHold) {
    const int lastName = 0, note = 10;
    EXPECT_EQ(insp->HintAt(valuePoint(lastName)), QString()) << "a short value needs no hint";
    EXPECT_EQ(insp->HintAt(captionPoint(lastName)), QString()) << "captions have none";
    const QString longName = QString(60, u'Ж');
    nodeOf(lastName)->SetText(longName);
    // The node's text was changed outside the inspector, and the context is touched before the
    // hint is asked for again.
    insp->Context().touch();
    EXPECT_EQ(insp->HintAt(valuePoint(lastName)), longName);
    EXPECT_EQ(insp->HintAt(valuePoint(note)), QStringLiteral("первая строка\nвторая строка"))
        << "line breaks always get a hint";
    // An OnHint handler replaces the computed hint with whatever it sets.
    insp->OnHint = [](TXMLInspector&, TXMLPropEditor&, QString& hint) { hint = QStringLiteral("X"); };
    EXPECT_EQ(insp->HintAt(valuePoint(note)), QStringLiteral("X"));
}

TEST_F(Inspector, AMultiLineValueIsNeverStoredAsItsDottedText) {
    const int note = 10;
    insp->SetCurrent(note);
    // In the one-line edit, line breaks are shown as dots.
    EXPECT_EQ(edit()->text(), QStringLiteral("первая строка.вторая строка"));
    edit()->setFocus();
    keys(QStringLiteral("x"));
    key(edit(), Qt::Key_Down);
    // Typing into the dotted text and moving away must not write the dots back; the node keeps its
    // line breaks.
    EXPECT_EQ(nodeOf(note)->GetText(), QStringLiteral("первая строка\nвторая строка"));

    insp->SetCurrent(note);
    // The editor's button opens the multi-line popup. Its OK button stores the lines as they were
    // typed.
    QTest::mouseClick(insp->Editors().button(), Qt::LeftButton);
    settle();
    QWidget* popup = insp->Editors().multiLineEditor();
    ASSERT_TRUE(popup && popup->isVisible());
    auto* text = popup->findChild<QPlainTextEdit*>(QStringLiteral("multiLineText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), QStringLiteral("первая строка\nвторая строка"));
    text->setPlainText(QStringLiteral("одна\nдве\nтри"));
    QTest::mouseClick(popup->findChild<QPushButton*>(QStringLiteral("multiLineOk")), Qt::LeftButton);
    settle();
    EXPECT_EQ(nodeOf(note)->GetText(), QStringLiteral("одна\nдве\nтри"));
    EXPECT_EQ(edit()->text(), QStringLiteral("одна.две.три"));
}

TEST_F(Inspector, ACheckBoxClickTakesTheSamePathAsATypedValue) {
    const int resident = 5;
    QString refusedValue;
    insp->OnChanging = [&](TXMLInspector&, TXMLPropEditor& e, bool&, QString& value) {
        if (e.GetCaption() != QStringLiteral("Резидент")) return;
        refusedValue = value;
        // An exception thrown by the handler reaches ShowError as its message, and the value is
        // not stored.
        throw EQrtError(QStringLiteral("Поле только для чтения"));
    };
    insp->SetCurrent(resident);
    QCheckBox* box = insp->Editors().check();
    ASSERT_TRUE(box->isVisible());
    EXPECT_TRUE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton);
    settle();
    EXPECT_EQ(refusedValue, QStringLiteral("false"));
    EXPECT_EQ(errors, QStringList{QStringLiteral("Поле только для чтения")});
    EXPECT_EQ(nodeOf(resident)->GetText(), QStringLiteral("true"));
    // With the handler removed, the same click takes the normal path and stores "false".
    EXPECT_TRUE(box->isChecked()) << "the box shows the stored value again";

    insp->OnChanging = nullptr;
    QTest::mouseClick(box, Qt::LeftButton);
    settle();
    EXPECT_EQ(nodeOf(resident)->GetText(), QStringLiteral("false"));
}

TEST_F(Inspector, AnOptionalDateCanBeClearedARequiredOneCannot) {
    insp->SetCurrent(kCredit1);
    insp->Toggle();
    // Opening date is the fifth row of a credit and is optional. An empty value is stored and the
    // current row moves on without an error.
    const int openDate = kCredit1 + 4;
    ASSERT_EQ(caption(openDate), QStringLiteral("Дата открытия"));
    insp->SetCurrent(openDate);
    edit()->setFocus();
    type(QString());
    key(edit(), Qt::Key_Down);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
    EXPECT_EQ(nodeOf(openDate)->GetText(), QString());
    EXPECT_EQ(insp->Current(), openDate + 1);

    const int birth = 2;
    insp->SetCurrent(birth);
    type(QString());
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(insp->Current(), birth);
    ASSERT_EQ(errors.size(), 1);
    // The required birth date refuses an empty value with a message that names the expected
    // format, and the stored value stays as it was.
    EXPECT_TRUE(errors[0].contains(QStringLiteral("ДД.ММ.ГГГГ")));
    EXPECT_EQ(nodeOf(birth)->GetText(), QStringLiteral("1970-05-17"));
}

TEST_F(Inspector, ADateIsTypedThroughItsMask) {
    const int birth = 2;
    insp->SetCurrent(birth);
    // The value is trimmed before comparing because a masked edit may pad its text.
    EXPECT_EQ(edit()->text().trimmed(), QStringLiteral("17.05.1970"));
    edit()->setFocus();
    edit()->selectAll();
    QTest::keyClicks(edit(), QStringLiteral("01021980"));
    key(edit(), Qt::Key_Down);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
    // The day, month and year typed through the mask as 01.02.1980 are stored in year-month-day
    // form.
    EXPECT_EQ(nodeOf(birth)->GetText(), QStringLiteral("1980-02-01"));
}

TEST_F(Inspector, ATimeMaskFromTheOwnerIsUsed) {
    // The owner sets a mask only for the type named ITime. The inspector is expected to convert it
    // with qtInputMask.
    insp->OnGetMaskEvent = [](TXMLInspector&, TXMLPropEditor& e, QString& mask) {
        if (static_cast<TXSDSchemaEditor&>(e).Info().name == QLatin1String("ITime"))
            mask = QStringLiteral("!99:99;1;_");
    };
    const int time = 4;
    insp->SetCurrent(time);
    EXPECT_EQ(edit()->inputMask(), InplaceEditors::qtInputMask(QStringLiteral("!99:99;1;_")));
    edit()->setFocus();
    edit()->selectAll();
    QTest::keyClicks(edit(), QStringLiteral("0930"));
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(nodeOf(time)->GetText(), QStringLiteral("09:30"));
    // Nothing typed into the mask stores nothing.
    insp->SetCurrent(time);
    // An empty mask stores an empty value, not the mask's separators.
    type(QString());
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(nodeOf(time)->GetText(), QString());
}

TEST_F(Inspector, AFailingCycleIsShown) {
    const int region = 7; // a dictionary field whose dictionary is missing
    insp->SetCurrent(region);
    // A double click on a dictionary field asks for its dictionary. The fixture's handler returns
    // null for "Regions", and the failure is reported through ShowError.
    QTest::mouseDClick(edit(), Qt::LeftButton);
    settle();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0], QStringLiteral("Cannot find dictionary \"Regions\""));
}

TEST_F(Inspector, ADictionaryFieldShowsNamesAndStoresKeys) {
    const int country = 6;
    insp->SetCurrent(country);
    EXPECT_EQ(edit()->text(), QStringLiteral("Россия"));
    edit()->setFocus();
    // The typed name is lowercase, yet it is matched to a dictionary entry, and the entry's key is
    // what gets stored.
    type(QStringLiteral("казахстан"));
    key(edit(), Qt::Key_Down);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
    EXPECT_EQ(nodeOf(country)->GetText(), QStringLiteral("398"));
}

TEST_F(Inspector, ACollapsedGroupShowsItsSummaryAndItFollowsEdits) {
    // In a 600-pixel cell the summary fits, so there is no hint. In a 250-pixel cell the summary
    // does not fit and is shown as the hint.
    ASSERT_EQ(insp->HintAt(valuePoint(kCredit1)).isEmpty(), true); // fits in a wide cell
    insp->resize(250, 400);
    const QString before = insp->HintAt(valuePoint(kCredit1));
    EXPECT_EQ(before, QStringLiteral("(КД-1, 100000, 12.5, 01.03.2019, нет)"));
    insp->SetCurrent(kCredit1);
    insp->Toggle();
    insp->SetCurrent(kCredit1 + 2);
    edit()->setFocus();
    type(QStringLiteral("7"));
    key(edit(), Qt::Key_Down);
    insp->SetCurrent(kCredit1);
    insp->Toggle();
    // After the sum is edited to 7 and the group is collapsed again, the summary shows the new
    // sum.
    EXPECT_EQ(insp->HintAt(valuePoint(kCredit1)), QStringLiteral("(КД-1, 7, 12.5, 01.03.2019, нет)"));
}

TEST_F(Inspector, TheRecordMayBeLetGoFromInsideAHandler) {
    auto other = TXMLNode::FromText(QString::fromUtf8(test::kInspectorRecord));
    // The owner reloads the record after every change, freeing the one shown.
    insp->OnChange = [&](TXMLInspector& self, TXMLPropEditor&) {
        self.SetNode(other.get());
        record.reset();
    };
    edit()->setFocus();
    type(QStringLiteral("Сидоров"));
    key(edit(), Qt::Key_Down);
    settle();
    EXPECT_EQ(insp->Data(), other.get());
    EXPECT_EQ(insp->RowCount(), kTopRows);
    EXPECT_EQ(caption(insp->Current()), QStringLiteral("Фамилия")) << "the path was kept";
    EXPECT_TRUE(errors.isEmpty());
    // The handler refers to a local of this test, so it is removed before the fixture's inspector
    // outlives that local.
    insp->OnChange = nullptr;
}

TEST_F(Inspector, AMissingSchemaFailsTheRebuild) {
    // This inspector has no schema, so the rebuild that SetNode starts throws an error that names
    // the inspector's object name.
    TXMLInspector bare;
    bare.setObjectName(QStringLiteral("QueryInspector"));
    auto node = TXMLNode::FromText(QStringLiteral("<Person/>"));
    try {
        bare.SetNode(node.get());
        FAIL() << "no failure";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No XSD schema assigned for QueryInspector"));
    }
}

TEST_F(Inspector, ReadOnlyKeepsValuesAsTheyAre) {
    insp->SetReadOnly(true);
    insp->SetCurrent(1);
    edit()->setFocus();
    // In read-only mode the typed characters are not stored. Down still moves the current row, and
    // the editor button stays hidden.
    QTest::keyClicks(edit(), QStringLiteral("zz"));
    key(insp.get(), Qt::Key_Down);
    EXPECT_EQ(insp->Current(), 2);
    EXPECT_EQ(nodeOf(1)->GetText(), QStringLiteral("Пётр"));
    EXPECT_FALSE(insp->Editors().button()->isVisible());
}

} // namespace
} // namespace qv
