/*
 * Drives the in-place editors of a property inspector through Qt Test and GoogleTest, with
 * FakeHost standing in for the inspector and logging each callback so a test can compare the exact
 * order of commits, reloads, cycles and forwarded keys. The fixture builds a frame holding an
 * inspector widget and a separate line edit, creates InplaceEditors on the inspector with the fake
 * host, and links the host back so a commit can read the current text. Time comes from the
 * fixture's clock field through setClock, so timing rules are checked by adding to that number
 * rather than waiting. Each test places a row into one fixed cell, then sends keys, mouse events
 * or focus changes and checks the widgets and host.calls.
 */
#include "ui/inplaceeditors.h"
#include "ui/uicolors.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

using namespace qv;

namespace {

// Records what the editors ask of the inspector.
struct FakeHost : InplaceHost {
    // Set by the fixture right after construction; inplaceCommit reads editors->text(), so it must
    // be linked before any commit can happen.
    InplaceEditors* editors = nullptr;
    // Ordered log of every callback except inplaceValues and inplaceFullValue; commits appear as
    // "commit" or "commit+reload", and committed values carry a "value:" prefix.
    QStringList calls;
    // Key codes passed to inplaceKey, kept apart from calls so a test can ask which exact key
    // reached the inspector.
    QList<int> keys;
    // Filled only by inplaceCommit, never by inplaceCommitValue.
    QStringList committed; // the edit's text at each commit
    // Returned by inplaceValues as a list row's choices; both the dropdown and typing completion
    // read them.
    QStringList values;
    // Returned by inplaceFullValue; the multi-line popup is expected to open with this text.
    QString full;
    // When true, both commit callbacks return false, so the editors see the commit as rejected.
    bool refuse = false;
    std::function<void()> duringCommit; // runs once, inside the next commit

    void inplaceKey(QKeyEvent* event) override {
        keys << event->key();
        calls << QStringLiteral("key");
    }
    // The call is logged and the text recorded before the hook runs, so the log keeps the order of
    // entry even when the hook triggers more editor activity.
    bool inplaceCommit(bool reload) override {
        calls << (reload ? QStringLiteral("commit+reload") : QStringLiteral("commit"));
        committed << editors->text();
        // std::exchange empties duringCommit before step runs, so a commit re-entered from inside
        // step finds no hook and cannot run it twice.
        if (auto step = std::exchange(duringCommit, nullptr)) step();
        return !refuse;
    }
    bool inplaceCommitValue(const QString& value) override {
        calls << QStringLiteral("value:") + value;
        return !refuse;
    }
    void inplaceCycle() override { calls << QStringLiteral("cycle"); }
    void inplaceButton() override { calls << QStringLiteral("button"); }
    QStringList inplaceValues() override { return values; }
    void inplaceReload() override { calls << QStringLiteral("reload"); }
    QString inplaceFullValue() override { return full; }
};

// Types text as the keyboard would; also letters beyond ASCII, which QTest::keyClicks cannot.
void typeText(QWidget* widget, const QString& text) {
    // Each character becomes one click whose key code is the upper-cased code point and whose text
    // is the character itself; for example 'а' is sent with the key code of 'А' and the text "а",
    // so validators and completion see the real letter.
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
}

// Only kind and text are set; every other InplaceRow field keeps its default, and tests set flags
// such as readOnly or buttonEdit afterwards.
InplaceRow makeRow(InplaceKind kind, const QString& text = {}) {
    InplaceRow row;
    row.kind = kind;
    row.text = text;
    return row;
}

// Builds n values with a two-digit zero-padded index, e.g. n = 3 gives "Значение 01", "Значение
// 02", "Значение 03"; n = 0 gives an empty list.
QStringList numbered(int n) {
    QStringList values;
    for (int i = 1; i <= n; ++i)
        values << QStringLiteral("Значение %1").arg(i, 2, 10, QLatin1Char('0'));
    return values;
}

// Each test gets a fresh frame, inspector, spare line edit and editors; TearDown resets the
// editors explicitly before the fixture's members are destroyed.
class InplaceEditorsTest : public ::testing::Test {
protected:
    // The inspector must exist before InplaceEditors is built on it, and host.editors is linked
    // right after. The inspector takes strong focus so tests can move focus onto it, and other is
    // a focus target outside the inspector used to leave the edit. A fatal failure of the exposure
    // ASSERT here makes GoogleTest skip the test body.
    void SetUp() override {
        frame.resize(600, 400);
        inspector = new QWidget(&frame);
        inspector->setGeometry(0, 0, 400, 300);
        inspector->setFocusPolicy(Qt::StrongFocus);
        other = new QLineEdit(&frame);
        other->setGeometry(420, 10, 100, 20);
        editors = std::make_unique<InplaceEditors>(inspector, host);
        host.editors = editors.get();
        // The lambda captures this, so every time query reads the current clock field; tests move
        // time forward by adding to clock.
        editors->setClock([this] { return clock; });
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    }
    void TearDown() override { editors.reset(); }

    // Every test uses the same cell kCell, always passing true as the third argument.
    void place(const InplaceRow& row) { editors->place(kCell, row, true); }
    // Focus moves are delivered only to an active window, so focus-dependent tests call this
    // first; its ASSERT returns from this helper only, while still marking the test failed.
    void activate() {
        frame.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    }
    QLineEdit* edit() const { return editors->edit(); }
    QListWidget* list() const { return editors->list(); }
    // Expected height of one list row, the font's line height plus 2; e.g. a 16-pixel line gives
    // 18, so eight rows plus the 2-pixel frame give 146.
    int itemHeight() const { return QFontMetrics(inspector->font()).height() + 2; }
    // Mapped to global coordinates because the list is a popup whose geometry is compared in
    // screen coordinates.
    QRect buttonOnScreen() const {
        QWidget* b = editors->button();
        return {b->mapToGlobal(QPoint(0, 0)), b->size()};
    }

    // By QRect's rules right() is 150 + 200 - 1 = 349 and bottom() is 40 + 20 - 1 = 59.
    static constexpr QRect kCell{150, 40, 200, 20};
    FakeHost host;
    QWidget frame;
    QWidget* inspector = nullptr;
    QLineEdit* other = nullptr;
    std::unique_ptr<InplaceEditors> editors;
    // Milliseconds; tests only add to it, such as 10'000 between cases to leave any search or
    // double-click window behind.
    qint64 clock = 1'000'000;
};

} // namespace

// Each form-style mask must convert to the listed Qt input mask; the empty form stays empty rather
// than gaining ";_", a form's own blank such as '*' is kept, and a form with no blank part gets
// "_" appended, as "LL-00" shows.
TEST(InplaceMask, FormMasksBecomeQtMasks) {
    const struct {
        const char* form;
        const char* qt;
    } cases[] = {
        {"!99/99/0000;1;_", "00.00.9999;_"}, // date: optional day and month digits, required year
        {"!99:99;1;_", "00:00;_"},           // time
        {"", ""},
        {"000;0;*", "999;*"},       // own blank character
        {"LL-00", "AA-99;_"},       // letters; blank character by default
        {"Aa Cc", "Nn Xx;_"},       // alphanumerics and any characters
        {"\\9\\0-0", "\\9\\0-9;_"}, // the form's literals that Qt reads as mask characters stay literal
        {">L<l<>L", ">A<a!A;_"},    // case conversion
        {"00_00", "99 99;_"},       // the form's inserted blank
    };
    for (const auto& c : cases)
        EXPECT_EQ(InplaceEditors::qtInputMask(QString::fromUtf8(c.form)), QString::fromUtf8(c.qt)) << c.form;
}

// The low byte is red and the high byte blue: 16768443 is 0xFFDDBB, so red is 0xBB, green 0xDD and
// blue 0xFF.
TEST(InplaceColors, BgrNumbersTurnIntoColours) {
    EXPECT_EQ(colorFromBgr(16768443), QColor(0xBB, 0xDD, 0xFF)); // 0xFFDDBB
    EXPECT_EQ(colorFromBgr(0x0000FF), QColor(Qt::red));
    EXPECT_EQ(colorFromBgr(0xFF0000), QColor(Qt::blue));
}

// All rows are placed in turn over the same editors, so each case also shows that the previous
// row's button or check box does not linger. A read-only inspector hides the List button, a Date
// row shows none even with buttonEdit, and a Boolean row shows one only with buttonEdit.
TEST_F(InplaceEditorsTest, EditIsLightBlueAndButtonShowsForListAndButtonRows) {
    EXPECT_EQ(edit()->palette().color(QPalette::Base), colorFromBgr(16768443));
    // Read from the button's own style so the expected widths follow the platform's scroll bar
    // size.
    const int buttonWidth = editors->button()->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const struct {
        InplaceKind kind;
        bool buttonEdit;
        bool hostReadOnly;
        bool button;
    } cases[] = {
        {InplaceKind::None, false, false, false},  {InplaceKind::List, false, false, true},
        {InplaceKind::List, false, true, false},   {InplaceKind::Button, true, false, true},
        {InplaceKind::Date, true, false, false},   {InplaceKind::Boolean, false, false, false},
        {InplaceKind::Boolean, true, false, true}, {InplaceKind::MultiLine, false, false, true},
    };
    for (const auto& c : cases) {
        InplaceRow row = makeRow(c.kind, QStringLiteral("abc"));
        row.buttonEdit = c.buttonEdit;
        row.hostReadOnly = c.hostReadOnly;
        place(row);
        const int kind = int(c.kind);
        EXPECT_TRUE(edit()->isVisible()) << kind;
        EXPECT_EQ(editors->button()->isVisible(), c.button) << kind;
        // With a 16-pixel scroll bar extent, a row with a button leaves the edit 200 - 16 = 184
        // wide; without one it fills all 200.
        EXPECT_EQ(edit()->width(), kCell.width() - (c.button ? buttonWidth : 0)) << kind;
        if (c.button) {
            // With width 16 the button spans x = 349 - 16 + 1 = 334 through 349, flush with the
            // cell's right edge and exactly as tall as the cell.
            EXPECT_EQ(editors->button()->geometry(),
                      QRect(kCell.right() - buttonWidth + 1, kCell.top(), buttonWidth, kCell.height()))
                << kind;
        }
        EXPECT_EQ(editors->check()->isVisible(), c.kind == InplaceKind::Boolean) << kind;
    }
    editors->hideAll();
    EXPECT_FALSE(edit()->isVisible());
    EXPECT_FALSE(editors->button()->isVisible());
}

// The Date mask shows blanks, yet text() reports blank positions as spaces and the separators as
// '.'. Placing a row again resets the modified flag, and the unmasked row that follows must show
// "1/2" unchanged, proving the previous mask was cleared.
TEST_F(InplaceEditorsTest, MaskedTextKeepsBlankPositionsAsSpaces) {
    InplaceRow row = makeRow(InplaceKind::Date);
    row.mask = QStringLiteral("!99/99/0000;1;_");
    place(row);
    EXPECT_EQ(editors->text(), QStringLiteral("  .  .    "));
    // "0102" fills day and month; the four year positions are still blank, hence the trailing
    // spaces.
    typeText(edit(), QStringLiteral("0102"));
    EXPECT_EQ(editors->text(), QStringLiteral("01.02.    "));
    typeText(edit(), QStringLiteral("2009"));
    EXPECT_EQ(editors->text(), QStringLiteral("01.02.2009"));
    EXPECT_TRUE(editors->isModified());

    // The leading space stands for an empty day digit, which the mask's optional digit positions
    // accept.
    row.text = QStringLiteral(" 1.02.2009");
    place(row);
    EXPECT_EQ(editors->text(), QStringLiteral(" 1.02.2009"));
    EXPECT_FALSE(editors->isModified());
    // An unmasked row afterwards has its mask gone.
    place(makeRow(InplaceKind::None, QStringLiteral("1/2")));
    EXPECT_EQ(editors->text(), QStringLiteral("1/2"));
}

// A key counts as forwarded when its code lands in host.keys. An editable row forwards only Enter,
// Up, Down and the page keys. A read-only row also forwards arrows, letters, Space, keypad plus
// and Ctrl+Left, but keeps Escape, lone modifiers, Menu and Ctrl+C. A read-only inspector and a
// MultiLine row forward Space, while a Boolean row keeps it.
TEST_F(InplaceEditorsTest, KeysReachTheInspectorByRowKind) {
    const struct {
        const char* name;
        InplaceKind kind;
        bool readOnly;
        bool hostReadOnly;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* text;
        bool toHost;
    } cases[] = {
        {"enter", InplaceKind::None, false, false, Qt::Key_Return, {}, "\r", true},
        {"keypad enter", InplaceKind::None, false, false, Qt::Key_Enter, Qt::KeypadModifier, "\r", true},
        {"up", InplaceKind::None, false, false, Qt::Key_Up, {}, "", true},
        {"down", InplaceKind::None, false, false, Qt::Key_Down, {}, "", true},
        {"page up", InplaceKind::None, false, false, Qt::Key_PageUp, {}, "", true},
        {"page down", InplaceKind::None, false, false, Qt::Key_PageDown, {}, "", true},
        {"left", InplaceKind::None, false, false, Qt::Key_Left, {}, "", false},
        {"space", InplaceKind::None, false, false, Qt::Key_Space, {}, " ", false},
        {"letter", InplaceKind::None, false, false, Qt::Key_A, {}, "a", false},
        {"ctrl+left", InplaceKind::None, false, false, Qt::Key_Left, Qt::ControlModifier, "", false},
        {"alt+down", InplaceKind::List, false, false, Qt::Key_Down, Qt::AltModifier, "", false},
        {"alt+down plain", InplaceKind::None, false, false, Qt::Key_Down, Qt::AltModifier, "", false},
        {"escape", InplaceKind::None, false, false, Qt::Key_Escape, {}, "\x1b", false},
        {"ro left", InplaceKind::None, true, false, Qt::Key_Left, {}, "", true},
        {"ro right", InplaceKind::None, true, false, Qt::Key_Right, {}, "", true},
        {"ro space", InplaceKind::None, true, false, Qt::Key_Space, {}, " ", true},
        {"ro letter", InplaceKind::None, true, false, Qt::Key_A, {}, "a", true},
        {"ro numeric plus", InplaceKind::None, true, false, Qt::Key_Plus, Qt::KeypadModifier, "+", true},
        {"ro ctrl+left", InplaceKind::None, true, false, Qt::Key_Left, Qt::ControlModifier, "", true},
        {"ro enter", InplaceKind::None, true, false, Qt::Key_Return, {}, "\r", true},
        {"ro escape", InplaceKind::None, true, false, Qt::Key_Escape, {}, "\x1b", false},
        {"ro control", InplaceKind::None, true, false, Qt::Key_Control, Qt::ControlModifier, "", false},
        {"ro alt", InplaceKind::None, true, false, Qt::Key_Alt, Qt::AltModifier, "", false},
        {"ro menu", InplaceKind::None, true, false, Qt::Key_Menu, {}, "", false},
        {"ro copy", InplaceKind::None, true, false, Qt::Key_C, Qt::ControlModifier, "\x03", false},
        {"read-only inspector", InplaceKind::None, false, true, Qt::Key_Space, {}, " ", true},
        {"multi-line row", InplaceKind::MultiLine, false, false, Qt::Key_Space, {}, " ", true},
        {"yes/no row space", InplaceKind::Boolean, false, false, Qt::Key_Space, {}, " ", false},
    };
    for (const auto& c : cases) {
        InplaceRow row = makeRow(c.kind, QStringLiteral("abc"));
        row.readOnly = c.readOnly;
        row.hostReadOnly = c.hostReadOnly;
        place(row);
        host.keys.clear();
        QTest::sendKeyEvent(QTest::Click, edit(), c.key, QString::fromUtf8(c.text), c.modifiers);
        EXPECT_EQ(host.keys.contains(c.key), c.toHost) << c.name;
        if (c.toHost) {
            // A forwarded key must not also edit the text, so "abc" stays as placed.
            EXPECT_EQ(edit()->text(), QStringLiteral("abc")) << c.name;
        }
        // Alt+Down on a List row opens the dropdown, so any open list is closed here to let each
        // case start alike.
        editors->closeList(false);
    }
}

// place selects the whole text, as the ASSERT checks, so End goes to the inspector. Once the
// cursor is moved inside the text, Home and End move the cursor instead, ending at 6, the text's
// length.
TEST_F(InplaceEditorsTest, HomeAndEndGoToTheInspectorOnlyWithTheWholeTextSelected) {
    place(makeRow(InplaceKind::None, QStringLiteral("abcdef")));
    ASSERT_EQ(edit()->selectedText(), QStringLiteral("abcdef"));
    QTest::keyClick(edit(), Qt::Key_End);
    EXPECT_EQ(host.keys, QList<int>{Qt::Key_End});

    host.keys.clear();
    edit()->setCursorPosition(3);
    QTest::keyClick(edit(), Qt::Key_Home);
    QTest::keyClick(edit(), Qt::Key_End);
    EXPECT_TRUE(host.keys.isEmpty());
    EXPECT_EQ(edit()->cursorPosition(), 6);
}

// An unmodified Enter is only forwarded. A modified one commits with reload first and forwards the
// key afterwards, while a refused commit swallows the key so the inspector stays on the row. An
// empty typed string sends no keys at all.
TEST_F(InplaceEditorsTest, EnterCommitsAModifiedTextOnceBeforeTheInspectorMoves) {
    const struct {
        const char* typed;
        bool refuse;
        QStringList calls;
    } cases[] = {
        {"", false, {QStringLiteral("key")}},
        {"x", false, {QStringLiteral("commit+reload"), QStringLiteral("key")}},
        {"x", true, {QStringLiteral("commit+reload")}}, // refused: the row stays
    };
    for (const auto& c : cases) {
        place(makeRow(InplaceKind::None));
        host.calls.clear();
        host.refuse = c.refuse;
        typeText(edit(), QString::fromUtf8(c.typed));
        QTest::keyClick(edit(), Qt::Key_Return);
        EXPECT_EQ(host.calls, c.calls) << c.typed << c.refuse;
    }
}

// Escape after typing logs only "reload": no commit and no forwarded key, matching the key table
// where Escape is never forwarded.
TEST_F(InplaceEditorsTest, EscapeReloadsTheStoredValue) {
    place(makeRow(InplaceKind::None, QStringLiteral("abc")));
    typeText(edit(), QStringLiteral("x"));
    QTest::keyClick(edit(), Qt::Key_Escape);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("reload")});
}

// Characters outside validChars are dropped, maxLength 3 cuts "12345" to "123", and a Boolean row
// takes no typed characters. The List case shows the check is case-sensitive: 'а' and 'x' are
// dropped, while 'Б' and 'В' stay. No values are set, so no completion happens there. Backspace
// keeps working under a restricted set.
TEST_F(InplaceEditorsTest, OnlyValidCharactersAreTypedAndYesNoRowsTakeNone) {
    const struct {
        InplaceKind kind;
        const char* validChars;
        int maxLength;
        const char* typed;
        const char* text;
    } cases[] = {
        {InplaceKind::None, "0123456789", 255, "1a2b3", "123"},
        {InplaceKind::None, "", 3, "12345", "123"},
        {InplaceKind::Boolean, "", 255, "ab1", ""},
        {InplaceKind::List, "АБВ", 255, "аБxВ", "БВ"},
    };
    for (const auto& c : cases) {
        InplaceRow row = makeRow(c.kind);
        row.validChars = QString::fromUtf8(c.validChars);
        row.maxLength = c.maxLength;
        place(row);
        typeText(edit(), QString::fromUtf8(c.typed));
        EXPECT_EQ(edit()->text(), QString::fromUtf8(c.text)) << c.typed;
    }
    InplaceRow digits = makeRow(InplaceKind::None);
    digits.validChars = QStringLiteral("0123456789");
    place(digits);
    typeText(edit(), QStringLiteral("12"));
    QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_EQ(edit()->text(), QStringLiteral("1"));
}

// Space asks the host to cycle the value and types nothing into the edit.
TEST_F(InplaceEditorsTest, SpaceOnAYesNoRowCyclesTheValue) {
    place(makeRow(InplaceKind::Boolean));
    QTest::keyClick(edit(), Qt::Key_Space);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("cycle")});
    EXPECT_TRUE(edit()->text().isEmpty());
}

// Matching is by containment in the values' order: 'р' first occurs in "Архангельск", which fills
// the edit with everything after the match selected. Typing 'а' makes the typed part "ра", first
// found in "Краснодар", leaving "Кра" unselected. Backspace then removes only the selected tail
// and does not complete again.
TEST_F(InplaceEditorsTest, TypingOnAListRowCompletesToTheFirstValueContainingTheTypedPart) {
    host.values = {QStringLiteral("Архангельск"), QStringLiteral("Краснодар"), QStringLiteral("Новгород")};
    place(makeRow(InplaceKind::List));
    typeText(edit(), QStringLiteral("р"));
    EXPECT_EQ(edit()->text(), QStringLiteral("Архангельск"));
    EXPECT_EQ(edit()->selectedText(), QStringLiteral("хангельск"));
    typeText(edit(), QStringLiteral("а"));
    EXPECT_EQ(edit()->text(), QStringLiteral("Краснодар"));
    EXPECT_EQ(edit()->selectedText(), QStringLiteral("снодар"));
    EXPECT_TRUE(editors->isModified());

    QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_EQ(edit()->text(), QStringLiteral("Кра"));
    EXPECT_FALSE(edit()->hasSelectedText());
    EXPECT_TRUE(host.calls.isEmpty()); // no commit without AutoCommit
}

// With the whole text selected at placement, the first key replaces it and does not complete; the
// second key makes "ра" and completes to "Краснодар".
TEST_F(InplaceEditorsTest, TypingOverTheOperatorsSelectionDoesNotComplete) {
    host.values = {QStringLiteral("Архангельск"), QStringLiteral("Краснодар"), QStringLiteral("Новгород")};
    place(makeRow(InplaceKind::List, QStringLiteral("Новгород")));
    ASSERT_EQ(edit()->selectedText(), QStringLiteral("Новгород"));
    typeText(edit(), QStringLiteral("р"));
    EXPECT_EQ(edit()->text(), QStringLiteral("р"));
    typeText(edit(), QStringLiteral("а"));
    EXPECT_EQ(edit()->text(), QStringLiteral("Краснодар"));
}

// Each of the three edits, two letters and one Backspace, commits without reload, and committed
// records the text after each: "a", "ab", "a".
TEST_F(InplaceEditorsTest, AutoCommitRowsCommitAfterEveryChange) {
    InplaceRow row = makeRow(InplaceKind::None);
    row.autoCommit = true;
    place(row);
    typeText(edit(), QStringLiteral("ab"));
    QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_EQ(host.calls, QStringList(3, QStringLiteral("commit")));
    EXPECT_EQ(host.committed, (QStringList{QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("a")}));
}

// List height is visible rows times itemHeight plus a 2-pixel frame, with rows capped at eight and
// at least one even when there are no values. With 20 values the eighth row ends inside the
// viewport, the ninth starts at or below its bottom, and the scroll bar has a range.
TEST_F(InplaceEditorsTest, ListShowsAtMostEightRows) {
    const struct {
        int values;
        int rows;
    } cases[] = {{0, 1}, {3, 3}, {8, 8}, {20, 8}};
    for (const auto& c : cases) {
        host.values = numbered(c.values);
        place(makeRow(InplaceKind::List));
        QTest::keyClick(edit(), Qt::Key_Down, Qt::AltModifier);
        ASSERT_TRUE(editors->listOpen()) << c.values;
        EXPECT_TRUE(list()->isVisible());
        EXPECT_EQ(list()->height(), c.rows * itemHeight() + 2) << c.values;
        EXPECT_EQ(list()->count(), c.values);
        if (c.values > c.rows) {
            EXPECT_LE(list()->visualItemRect(list()->item(c.rows - 1)).bottom(),
                      list()->viewport()->height());
            EXPECT_GE(list()->visualItemRect(list()->item(c.rows)).top(), list()->viewport()->height());
            EXPECT_GT(list()->verticalScrollBar()->maximum(), 0);
        }
        editors->closeList(false);
        EXPECT_FALSE(list()->isVisible());
    }
}

// The list's top sits one pixel below the button and its right edge lines up with the button's,
// with the current value selected. Short values give a width of edit plus button plus one. A
// 300-character value widens it only to the frame's width. Moved so the cell ends 5 pixels above
// the screen's usable bottom, the list opens above the button instead.
TEST_F(InplaceEditorsTest, ListOpensUnderTheButtonSelectingTheCurrentValue) {
    host.values = numbered(20);
    place(makeRow(InplaceKind::List, QStringLiteral("Значение 05")));
    editors->openList();
    ASSERT_TRUE(editors->listOpen());
    ASSERT_NE(list()->currentItem(), nullptr);
    EXPECT_EQ(list()->currentItem()->text(), QStringLiteral("Значение 05"));
    EXPECT_TRUE(list()->currentItem()->isSelected());
    const QRect button = buttonOnScreen();
    EXPECT_EQ(list()->geometry().top(), button.bottom() + 1);
    EXPECT_EQ(list()->geometry().right(), button.right());
    EXPECT_EQ(list()->width(), edit()->width() + button.width() + 1); // short values: no wider than that
    editors->closeList(false);

    // A long value widens the list, but not beyond the inspector's parent.
    host.values = {QString(300, QLatin1Char('x'))};
    editors->openList();
    EXPECT_EQ(list()->width(), frame.width());
    editors->closeList(false);

    // Near the bottom of the screen it opens above the button.
    const QRect screen = frame.screen()->availableGeometry();
    frame.move(screen.left(), screen.bottom() - kCell.bottom() - 5);
    // Lets the window system apply the move before screen positions are read.
    QTest::qWait(10);
    host.values = numbered(20);
    editors->openList();
    EXPECT_EQ(list()->geometry().bottom(), buttonOnScreen().top() - 1);
    EXPECT_LE(list()->geometry().bottom(), screen.bottom());
}

// Down from "Значение 02" lands on index 2, the same item the click targets, so all three ways of
// choosing close the list, put "Значение 03" in the edit and commit it with reload. The expected
// log puts one "reload" before that commit.
TEST_F(InplaceEditorsTest, ChoosingFromTheListCommitsTheValue) {
    host.values = numbered(5);
    enum class How { Enter, EnterToEdit, Click };
    for (How how : {How::Enter, How::EnterToEdit, How::Click}) {
        place(makeRow(InplaceKind::List, QStringLiteral("Значение 02")));
        host.calls.clear();
        editors->openList();
        ASSERT_TRUE(editors->listOpen());
        if (how == How::Click) {
            QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                              list()->visualItemRect(list()->item(2)).center());
        } else {
            QTest::keyClick(list(), Qt::Key_Down);
            QTest::keyClick(how == How::Enter ? static_cast<QWidget*>(list()) : edit(), Qt::Key_Return);
        }
        EXPECT_FALSE(editors->listOpen()) << int(how);
        EXPECT_FALSE(list()->isVisible());
        EXPECT_EQ(edit()->text(), QStringLiteral("Значение 03")) << int(how);
        EXPECT_EQ(host.calls, (QStringList{QStringLiteral("reload"), QStringLiteral("commit+reload")}))
            << int(how);
        EXPECT_EQ(host.committed.value(host.committed.size() - 1), QStringLiteral("Значение 03"));
    }
}

// After the highlight moves down, Escape, a press outside the list at (-5, -5) or a second press
// on the button closes it, keeps "Значение 02" and logs only "reload"; the highlighted item is not
// taken.
TEST_F(InplaceEditorsTest, ClosingTheListWithoutAChoiceCommitsNothing) {
    host.values = numbered(5);
    enum class How { Escape, ClickOutside, ButtonAgain };
    for (How how : {How::Escape, How::ClickOutside, How::ButtonAgain}) {
        place(makeRow(InplaceKind::List, QStringLiteral("Значение 02")));
        host.calls.clear();
        editors->openList();
        ASSERT_TRUE(editors->listOpen());
        QTest::keyClick(list(), Qt::Key_Down);
        if (how == How::Escape)
            QTest::keyClick(list(), Qt::Key_Escape);
        else if (how == How::ClickOutside)
            QTest::mousePress(list(), Qt::LeftButton, {}, QPoint(-5, -5));
        else
            QTest::mousePress(editors->button(), Qt::LeftButton);
        EXPECT_FALSE(editors->listOpen()) << int(how);
        EXPECT_FALSE(list()->isVisible()) << int(how);
        EXPECT_EQ(edit()->text(), QStringLiteral("Значение 02")) << int(how);
        EXPECT_EQ(host.calls, QStringList{QStringLiteral("reload")}) << int(how);
    }
}

// A press on a List row's button is enough to open the dropdown; no release is sent.
TEST_F(InplaceEditorsTest, DropDownButtonOpensTheList) {
    host.values = numbered(3);
    place(makeRow(InplaceKind::List));
    QTest::mousePress(editors->button(), Qt::LeftButton);
    EXPECT_TRUE(editors->listOpen());
    EXPECT_TRUE(list()->isVisible());
    editors->closeList(false);
}

// Before each case the clock jumps 10 seconds so earlier typing cannot carry over. Keys at most
// two seconds apart extend the search string; a longer gap starts over with the new key alone. A
// string that matches nothing keeps the current item, Backspace shortens the string, so "b",
// Backspace, "c" finds "cherry", and case is ignored.
TEST_F(InplaceEditorsTest, ListSearchesIncrementallyRestartingAfterTwoSeconds) {
    host.values = {QStringLiteral("apple"), QStringLiteral("banana"), QStringLiteral("blueberry"),
                   QStringLiteral("cherry"), QStringLiteral("date")};
    // Steps: milliseconds after the previous key and the key ("\b" is Backspace).
    const struct {
        std::vector<std::pair<qint64, const char*>> steps;
        const char* selected;
    } cases[] = {
        {{{0, "b"}}, "banana"},
        {{{0, "b"}, {500, "l"}}, "blueberry"},
        {{{0, "b"}, {2500, "d"}}, "date"},      // more than two seconds: the second alone
        {{{0, "b"}, {2000, "l"}}, "blueberry"}, // exactly two seconds still goes on
        {{{0, "b"}, {1000, "d"}}, "banana"},    // "bd" matches nothing: the entry stays
        {{{0, "b"}, {100, "\b"}, {100, "c"}}, "cherry"},
        {{{0, "B"}, {100, "L"}}, "blueberry"}, // case ignored
    };
    for (const auto& c : cases) {
        place(makeRow(InplaceKind::List));
        editors->openList();
        ASSERT_TRUE(editors->listOpen());
        clock += 10'000;
        for (const auto& [after, key] : c.steps) {
            clock += after;
            // "\b" is the table's marker for Backspace, which is sent as a key rather than as
            // text.
            if (QByteArray(key) == "\b")
                QTest::keyClick(list(), Qt::Key_Backspace);
            else
                typeText(list(), QString::fromUtf8(key));
        }
        ASSERT_NE(list()->currentItem(), nullptr);
        EXPECT_EQ(list()->currentItem()->text(), QString::fromUtf8(c.selected)) << c.selected;
        EXPECT_TRUE(editors->listOpen());
        editors->closeList(false);
    }
}

// The box sits 3 pixels into the cell, 20 wide and as tall as the cell. A click sends "value:true"
// through inplaceCommitValue; when refused, the box is unchecked again. Only the accepted case
// clicks a second time, expecting "value:false" and an unchecked box.
TEST_F(InplaceEditorsTest, CheckBoxCommitsThroughTheHostAndRevertsOnRefusal) {
    for (bool refuse : {false, true}) {
        InplaceRow row = makeRow(InplaceKind::Boolean);
        row.checked = false;
        place(row);
        host.calls.clear();
        host.refuse = refuse;
        QCheckBox* box = editors->check();
        ASSERT_TRUE(box->isVisible());
        EXPECT_EQ(box->geometry(), QRect(kCell.left() + 3, kCell.top(), 20, kCell.height()));
        QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
        EXPECT_EQ(host.calls, QStringList{QStringLiteral("value:true")}) << refuse;
        EXPECT_EQ(box->isChecked(), !refuse);
        if (!refuse) { // and back
            QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
            EXPECT_EQ(host.calls.value(1), QStringLiteral("value:false"));
            EXPECT_FALSE(box->isChecked());
        }
    }
}

// The edit shows the row's dotted single-line text and typing leaves it unchanged; neither Enter
// nor moving focus to other commits it, even when marked modified. The button opens the popup
// filled from inplaceFullValue. OK or Ctrl+Return sends the whole text through inplaceCommitValue,
// a refusal keeps the popup open, and Escape closes it with no callback.
TEST_F(InplaceEditorsTest, MultiLineValueIsEditedOnlyInItsPopup) {
    // Focus moves below only reach an active window.
    activate();
    host.full = QStringLiteral("первая\nвторая");
    place(makeRow(InplaceKind::MultiLine, QStringLiteral("первая.вторая")));
    edit()->setFocus();
    typeText(edit(), QStringLiteral("x"));
    EXPECT_EQ(edit()->text(), QStringLiteral("первая.вторая"));
    // Even marked modified, the dotted text is never committed: not by Enter, not by leaving.
    editors->setModified(true);
    QTest::keyClick(edit(), Qt::Key_Return);
    other->setFocus();
    for (const QString& call : std::as_const(host.calls))
        EXPECT_FALSE(call.startsWith(QStringLiteral("commit")));

    QWidget* popup = editors->multiLineEditor();
    ASSERT_TRUE(editors->button()->isVisible());
    QTest::mouseClick(editors->button(), Qt::LeftButton);
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->objectName(), QStringLiteral("multiLineEditor"));
    auto* text = popup->findChild<QPlainTextEdit*>(QStringLiteral("multiLineText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), host.full);

    host.calls.clear();
    host.refuse = true;
    // The new text contains a real newline, which must reach the host intact after the "value:"
    // prefix.
    text->setPlainText(QStringLiteral("новая\nстрока"));
    QTest::mouseClick(popup->findChild<QPushButton*>(QStringLiteral("multiLineOk")), Qt::LeftButton);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("value:новая\nстрока")});
    EXPECT_TRUE(popup->isVisible()); // refused: the text stays for mending

    host.refuse = false;
    QTest::keyClick(text, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(host.calls.value(1), QStringLiteral("value:новая\nстрока"));
    EXPECT_FALSE(popup->isVisible());

    host.calls.clear();
    QTest::mouseClick(editors->button(), Qt::LeftButton);
    ASSERT_TRUE(popup->isVisible());
    QTest::keyClick(text, Qt::Key_Escape);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(host.calls.isEmpty());
}

// A Button row's button logs "button" on the press and "cycle" only when released over it.
// Pressed, dragged to (-20, -20) and released there, it logs just "button" and opens no list.
TEST_F(InplaceEditorsTest, EllipsisButtonCyclesOnReleaseOverIt) {
    InplaceRow row = makeRow(InplaceKind::Button, QStringLiteral("abc"));
    row.buttonEdit = true;
    place(row);
    QWidget* button = editors->button();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(host.calls, (QStringList{QStringLiteral("button"), QStringLiteral("cycle")}));

    host.calls.clear();
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseMove(button, QPoint(-20, -20));
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("button")});
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("button")}); // released elsewhere: no cycle
    EXPECT_FALSE(editors->listOpen());
}

// side is one eighth of the button width, at least 1, and samples run along the centre row in
// steps of side. For example, a 16-pixel-wide, 20-pixel-high button gives side 2 and centre (7,
// 9), so x = 3, 7 and 11 must be black and x = 5 not. A List row's button must not show both outer
// squares.
TEST_F(InplaceEditorsTest, EllipsisButtonShowsThreeSquaresAndDropDownButtonNone) {
    InplaceRow row = makeRow(InplaceKind::Button);
    row.buttonEdit = true;
    place(row);
    QWidget* button = editors->button();
    const int side = std::max(1, button->width() / 8);
    const QPoint centre(button->width() / 2 - side / 2, button->height() / 2 - side / 2);
    // The button is grabbed again on every call, so after the List row is placed the check reads
    // the newly painted button.
    auto blackAt = [&](int dx) {
        return button->grab().toImage().pixelColor(centre + QPoint(dx * side, 0)) == QColor(Qt::black);
    };
    EXPECT_TRUE(blackAt(-2));
    EXPECT_TRUE(blackAt(0));
    EXPECT_TRUE(blackAt(2));
    EXPECT_FALSE(blackAt(-1));

    place(makeRow(InplaceKind::List));
    EXPECT_FALSE(blackAt(-2) && blackAt(2));
}

// A real double click in the edit cycles the value. setInspectorClickTime records the inspector's
// own click; a single click in the edit within doubleClickInterval of it, inclusive, completes a
// double click and cycles, while one millisecond later does not. The recorded click is used only
// once, so a further click right away logs nothing.
TEST_F(InplaceEditorsTest, ClickRightAfterTheInspectorsClickCountsAsDoubleClick) {
    place(makeRow(InplaceKind::None, QStringLiteral("abc")));
    QTest::mouseDClick(edit(), Qt::LeftButton);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("cycle")});

    const int interval = QApplication::doubleClickInterval();
    const struct {
        int after;
        bool cycles;
    } cases[] = {{0, true}, {interval, true}, {interval + 1, false}};
    for (const auto& c : cases) {
        host.calls.clear();
        editors->setInspectorClickTime(clock);
        clock += c.after;
        QTest::mousePress(edit(), Qt::LeftButton);
        QTest::mouseRelease(edit(), Qt::LeftButton);
        EXPECT_EQ(host.calls.contains(QStringLiteral("cycle")), c.cycles) << c.after;
        // The inspector's click counts once.
        host.calls.clear();
        QTest::mousePress(edit(), Qt::LeftButton);
        QTest::mouseRelease(edit(), Qt::LeftButton);
        EXPECT_TRUE(host.calls.isEmpty()) << c.after;
        clock += 10'000;
    }
}

// Moving focus to other after typing commits "x" with reload; when the host refuses, focus is
// taken back to the edit instead of staying on other.
TEST_F(InplaceEditorsTest, LeavingTheEditCommitsAndARefusalTakesTheFocusBack) {
    activate();
    for (bool refuse : {false, true}) {
        place(makeRow(InplaceKind::None));
        edit()->setFocus();
        ASSERT_TRUE(edit()->hasFocus());
        host.calls.clear();
        host.committed.clear();
        host.refuse = refuse;
        typeText(edit(), QStringLiteral("x"));
        other->setFocus();
        EXPECT_EQ(host.calls, QStringList{QStringLiteral("commit+reload")}) << refuse;
        EXPECT_EQ(host.committed, QStringList{QStringLiteral("x")});
        EXPECT_EQ(QApplication::focusWidget(), refuse ? static_cast<QWidget*>(edit()) : other) << refuse;
    }
}

// While the commit is still running, the hook moves focus to the edit and away again. The log must
// still hold a single commit, so this re-entrant focus loss does not commit twice, and the refusal
// still leaves focus on the edit.
TEST_F(InplaceEditorsTest, ARefusedCommitsErrorBoxTakingTheFocusDoesNotCommitAgain) {
    activate();
    place(makeRow(InplaceKind::None));
    edit()->setFocus();
    typeText(edit(), QStringLiteral("x"));
    host.refuse = true;
    // As a message box would: the focus comes back to the edit and leaves it again during the commit.
    host.duringCommit = [this] {
        edit()->setFocus();
        other->setFocus();
    };
    other->setFocus();
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("commit+reload")});
    EXPECT_EQ(QApplication::focusWidget(), edit());
}

// 'я' matches none of the three values, so the text stays as typed and the edit is modified. Focus
// then goes to the inspector, the list opened by Alt+Down, and another top-level window; none of
// these may commit. Modified is set again after the list closes so the window switch still sees a
// pending change.
TEST_F(InplaceEditorsTest, FocusGoingToTheInspectorItsPopupsOrAnotherWindowDoesNotCommit) {
    activate();
    host.values = numbered(3);
    place(makeRow(InplaceKind::List));
    edit()->setFocus();
    typeText(edit(), QStringLiteral("я")); // matches nothing: stays as typed
    ASSERT_TRUE(editors->isModified());

    inspector->setFocus();
    edit()->setFocus();
    QTest::keyClick(edit(), Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(editors->listOpen());
    editors->closeList(false);
    editors->setModified(true);
    edit()->setFocus();

    // A separate top-level window that lives only until this test ends; activating it and focusing
    // its field takes focus out of the frame.
    QWidget window;
    auto* field = new QLineEdit(&window);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    EXPECT_FALSE(host.calls.contains(QStringLiteral("commit+reload")));
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("reload")}); // only the list's closing
}
