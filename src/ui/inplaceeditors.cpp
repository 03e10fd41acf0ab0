/*
 * Overlays the inspector's current row with in-place editors: a borderless edit box, a side button
 * drawn as a drop-down arrow or "...", a check box for boolean rows, a popup value list and a
 * popup for text with line breaks. The inspector calls place for a row's value rectangle, move to
 * shift the widgets and hideAll when no row is edited. The widgets send their keys, clicks and
 * focus losses back into InplaceEditors, which passes every change of data to the InplaceHost:
 * commit, commit of a whole value, cycle, reload, the value list and the button action. The
 * m_placing and m_committing flags mark the editors' own moves, so a focus loss they cause is not
 * taken for the operator leaving the row.
 */
#include "ui/inplaceeditors.h"

#include "common/errorkit.h"
#include "ui/uicolors.h"

#include <QApplication>
#include <QDateTime>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include <algorithm>

namespace qv {

namespace {

// At most eight rows of the drop-down list show at once; a longer list gets its vertical scroll
// bar.
constexpr int kListRows = 8;
// The list's type-ahead prefix grows to at most 32 characters and starts over when more than two
// seconds pass between two keys.
constexpr int kSearchLength = 32;
constexpr qint64 kSearchRestartMs = 2000;
// The check box sits 3 px in from the value rectangle's left edge and is 20 px wide, on top of the
// edit box.
constexpr int kCheckLeft = 3;
constexpr int kCheckWidth = 20;
// The multi-line popup is 180 px high and 320 px wide, or as wide as the edit box and button
// together when they are wider.
constexpr int kMultiLineWidth = 320;
constexpr int kMultiLineHeight = 180;

// True for the area itself or any widget inside it; a null widget or area gives false.
bool within(const QWidget* widget, const QWidget* area) {
    return widget && area && (widget == area || area->isAncestorOf(widget));
}

// Both the main Return key and the keypad Enter count.
bool isEnter(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// A character the operator types, as opposed to the control codes some keys carry.
bool typesText(const QKeyEvent* event) {
    const QString text = event->text();
    if (text.isEmpty()) return false;
    const char16_t c = text.at(0).unicode();
    // A key whose text starts with a code below 32 or with 127 gives false, so such keys never
    // count as typing.
    return c >= 32 && c != 127;
}

// Keys a read-only row leaves to the edit box: moving the focus, the modifiers themselves, Esc and the
// menu keys, and copying out of the text.
bool staysOnReadOnlyRow(const QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Escape:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Menu:
        return true;
    default:
        // Every other key goes to the host unless it is the platform's copy or select-all
        // shortcut, so a read-only value can still be selected and copied.
        return event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll);
    }
}

// Places a popup of `size` with its right edge at the anchor's right edge, just below the anchor, or just
// above it when it would leave the screen at the bottom.
QPoint popupPosition(const QWidget* anchor, const QSize& size, bool alignRight) {
    // With the anchor's top-left at global y 950, height 20 and a popup 180 high on a screen whose
    // bottom is 1079, y is first 970; 970 + 180 passes 1080, so the popup goes to 950 - 180 = 770,
    // above the anchor.
    const QPoint topLeft = anchor->mapToGlobal(QPoint(0, 0));
    const int x = alignRight ? topLeft.x() + anchor->width() - size.width() : topLeft.x();
    int y = topLeft.y() + anchor->height();
    const QScreen* screen = anchor->screen();
    if (screen && y + size.height() > screen->availableGeometry().bottom() + 1)
        y = topLeft.y() - size.height();
    return {x, y};
}

} // namespace

// The borderless edit box; everything it decides is the editors' business.
class InplaceEdit : public QLineEdit {
public:
    // The owner pointer is cleared by detach, and every handler tests it, so after that the widget
    // acts as a plain QLineEdit.
    InplaceEdit(InplaceEditors& owner, QWidget* parent) : QLineEdit(parent), m_owner(&owner) {}
    void detach() { m_owner = nullptr; }

protected:
    // A key the editors consume is accepted and never reaches QLineEdit; any other key gets normal
    // editing.
    void keyPressEvent(QKeyEvent* event) override {
        if (m_owner && m_owner->editKeyPress(event)) {
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        // The base handler runs first; the editors then decide whether losing the focus commits
        // the row.
        QLineEdit::focusOutEvent(event);
        if (m_owner) m_owner->editFocusOut(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (m_owner && m_owner->editMousePress(event)) {
            event->accept();
            return;
        }
        QLineEdit::mousePressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        // Only a left double-click cycles the row's value through the host; other buttons, or no
        // owner, keep the line edit's own double-click.
        if (!m_owner || event->button() != Qt::LeftButton) {
            QLineEdit::mouseDoubleClickEvent(event);
            return;
        }
        event->accept();
        m_owner->hostCycle();
    }

private:
    InplaceEditors* m_owner;
};

// The small button at the right of the edit box: a combo arrow that drops the list down, or "...".
class ListButton : public QWidget {
public:
    ListButton(InplaceEditors& owner, QWidget* parent) : QWidget(parent), m_owner(&owner) {}
    void detach() { m_owner = nullptr; }

    // dropDown picks the arrow over the "..." glyph, pressed draws the panel sunken with the glyph
    // one pixel down-right, and tracking lasts from a press to its release.
    bool dropDown = true;
    bool pressed = false;
    bool tracking = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QStyleOptionButton panel;
        panel.initFrom(this);
        panel.rect = rect();
        panel.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
        if (dropDown) panel.features |= QStyleOptionButton::Flat;
        // The arrow button uses a flat tool-button panel, the "..." button a command-button panel.
        style()->drawPrimitive(dropDown ? QStyle::PE_PanelButtonTool : QStyle::PE_PanelButtonCommand, &panel,
                               &p, this);
        const int shift = pressed ? 1 : 0;
        if (dropDown) {
            QStyleOption arrow;
            arrow.initFrom(this);
            arrow.rect = rect().adjusted(3, 3, -3, -3).translated(shift, shift);
            style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, &p, this);
            return;
        }
        // The dots are squares of width/8 pixels (at least 1) spaced two squares apart around the
        // centre; for a 16 px wide button side is 2 and cx is 7, so the dots start at x 3, 7 and
        // 11.
        const int side = std::max(1, width() / 8);
        const int cx = width() / 2 - side / 2 + shift;
        const int cy = height() / 2 - side / 2 + shift;
        for (int k : {-2, 0, 2})
            p.fillRect(cx + k * side, cy, side, side, Qt::black);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (m_owner) m_owner->buttonPress(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (m_owner) m_owner->buttonMove(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (m_owner) m_owner->buttonRelease(event);
    }

private:
    InplaceEditors* m_owner;
};

// The drop-down list: a top-level popup that takes the keyboard while it is open and closes when the
// operator clicks anywhere else.
class PopupList : public QListWidget {
public:
    PopupList(InplaceEditors& owner, QWidget* parent) : QListWidget(parent), m_owner(&owner) {
        // As a Qt::Popup the list takes the keyboard and mouse while shown, and Qt closes it on a
        // click outside.
        setWindowFlags(Qt::Popup);
        // A click outside only closes the list; it must not reach the button under it and open it again.
        setAttribute(Qt::WA_NoMouseReplay);
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setLineWidth(1);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setUniformItemSizes(true);
    }
    void detach() { m_owner = nullptr; }
    void clearSearch() { m_search.clear(); }

protected:
    bool event(QEvent* event) override {
        // Presses on the list's own window (not its items) are outside it while it holds the mouse.
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* press = static_cast<QMouseEvent*>(event);
            // Such a press closes the list and is consumed; hideEvent then reports the closing to
            // the owner.
            if (!rect().contains(press->position().toPoint())) {
                hide();
                return true;
            }
        }
        return QListWidget::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (!m_owner) return QListWidget::keyPressEvent(event);
        const int key = event->key();
        // Enter chooses the current item, Esc closes without a choice, Backspace only clears the
        // prefix, plain characters search, and other keys such as the arrows move the list's
        // current row.
        if (isEnter(key)) {
            m_owner->closeList(true);
        } else if (key == Qt::Key_Escape) {
            m_search.clear();
            m_owner->closeList(false);
        } else if (key == Qt::Key_Backspace) {
            m_search.clear();
        } else if (typesText(event) && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            search(event->text().at(0));
        } else {
            QListWidget::keyPressEvent(event);
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QListWidget::mouseReleaseEvent(event);
        // A left release inside the viewport makes the item under it current, when there is one,
        // and commits the choice; a release elsewhere, such as on the scroll bar, leaves the list
        // open.
        if (!m_owner || event->button() != Qt::LeftButton) return;
        const QPoint at = event->position().toPoint();
        if (!viewport()->rect().contains(at)) return;
        if (QListWidgetItem* under = itemAt(at)) setCurrentItem(under);
        m_owner->closeList(true);
    }
    void hideEvent(QHideEvent* event) override {
        QListWidget::hideEvent(event);
        // However the list was hidden, the owner hears of it; listHidden treats it as a close
        // without a choice while m_listOpen is still set.
        if (m_owner) m_owner->listHidden();
    }

private:
    // With items "Paris", "Parma" and "Rome", the keys p, a, r, m within two seconds of each other
    // build "parm" and select Parma; after a longer pause an r starts over and selects Rome. With
    // no match the current row stays.
    void search(QChar c) {
        const qint64 now = m_owner->now();
        if (now - m_lastKey > kSearchRestartMs) m_search.clear();
        m_lastKey = now;
        if (m_search.size() < kSearchLength) m_search += c;
        for (int i = 0; i < count(); ++i) {
            if (item(i)->text().startsWith(m_search, Qt::CaseInsensitive)) {
                setCurrentRow(i);
                scrollToItem(item(i));
                return;
            }
        }
    }

    InplaceEditors* m_owner;
    QString m_search;
    qint64 m_lastKey = 0;
};

// The popup that edits a whole value with line breaks, which the one-line edit box can only show.
class MultiLinePopup : public QFrame {
public:
    MultiLinePopup(InplaceEditors& owner, QWidget* parent)
        : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint), m_owner(&owner) {
        setObjectName(QStringLiteral("multiLineEditor"));
        setFrameStyle(QFrame::Box | QFrame::Plain);
        text = new QPlainTextEdit(this);
        text->setObjectName(QStringLiteral("multiLineText"));
        // The filter catches Ctrl+Enter and Esc before the text box handles them; a plain Enter
        // still inserts a line break.
        text->installEventFilter(this);
        ok = new QPushButton(QStringLiteral("ОК"), this);
        ok->setObjectName(QStringLiteral("multiLineOk"));
        auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
        cancel->setObjectName(QStringLiteral("multiLineCancel"));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(text);
        layout->addLayout(buttons);
        // Both buttons reach the owner only while it is attached.
        QObject::connect(ok, &QPushButton::clicked, this, [this] {
            if (m_owner) m_owner->multiLineOk();
        });
        QObject::connect(cancel, &QPushButton::clicked, this, [this] {
            if (m_owner) m_owner->multiLineCancel();
        });
    }
    void detach() { m_owner = nullptr; }

    QPlainTextEdit* text;
    QPushButton* ok;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == text && event->type() == QEvent::KeyPress && handleKey(static_cast<QKeyEvent*>(event)))
            return true;
        return QFrame::eventFilter(watched, event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (!handleKey(event)) QFrame::keyPressEvent(event);
    }

private:
    bool handleKey(QKeyEvent* event) {
        if (!m_owner) return false;
        // Ctrl+Enter confirms and Esc cancels, from the text box or from the frame itself.
        if (isEnter(event->key()) && (event->modifiers() & Qt::ControlModifier)) {
            m_owner->multiLineOk();
            return true;
        }
        if (event->key() == Qt::Key_Escape) {
            m_owner->multiLineCancel();
            return true;
        }
        return false;
    }

    InplaceEditors* m_owner;
};

InplaceEditors::InplaceEditors(QWidget* inspector, InplaceHost& host)
    : QObject(inspector), m_inspector(inspector), m_host(host) {
    // The edit box and check box are filled with the current-row colour so they blend into the
    // highlighted row.
    const QColor current = colorFromBgr(kCurrentRowBgr);

    m_edit = new InplaceEdit(*this, inspector);
    m_edit->setObjectName(QStringLiteral("inplaceEdit"));
    m_edit->setFrame(false);
    m_edit->setFocusPolicy(Qt::ClickFocus); // not a tab stop: the inspector hands the focus on
    QPalette palette = m_edit->palette();
    palette.setColor(QPalette::Base, current);
    m_edit->setPalette(palette);
    m_edit->hide();
    // textEdited is emitted only for the operator's own edits, not for setText, so completion and
    // auto-commit follow typing alone.
    connect(m_edit, &QLineEdit::textEdited, this, [this] { onTextEdited(); });

    m_button = new ListButton(*this, inspector);
    m_button->setObjectName(QStringLiteral("listButton"));
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->hide();

    m_check = new QCheckBox(inspector);
    m_check->setObjectName(QStringLiteral("inplaceCheck"));
    m_check->setFocusPolicy(Qt::NoFocus); // the keys stay with the edit box (Space cycles the value)
    QPalette checkPalette = m_check->palette();
    checkPalette.setColor(QPalette::Window, current);
    m_check->setPalette(checkPalette);
    m_check->setAutoFillBackground(true);
    m_check->hide();
    // clicked, unlike toggled, is not emitted by setChecked, so the values that place and check
    // write into the box never commit themselves.
    connect(m_check, &QCheckBox::clicked, this, [this](bool checked) { check(checked); });

    m_list = new PopupList(*this, inspector);
    m_list->setObjectName(QStringLiteral("popupList"));
    m_list->hide();

    m_multi = new MultiLinePopup(*this, inspector);
    m_multi->hide();
}

InplaceEditors::~InplaceEditors() {
    // The widgets may outlive this object for a moment inside the inspector's destruction: they must not
    // call back into it then.
    if (m_edit) m_edit->detach();
    if (m_button) m_button->detach();
    if (m_list) m_list->detach();
    if (m_multi) m_multi->detach();
    // The check box has no detach; cutting its connections to this object stops its clicked
    // handler from reaching check.
    if (m_check) m_check->disconnect(this);
    // Each widget is deleted here instead of being left to the inspector's own cleanup of its
    // children.
    delete m_list.data();
    delete m_multi.data();
    delete m_check.data();
    delete m_button.data();
    delete m_edit.data();
}

// Turns the form's mask (mask;keep;blank) into Qt's (mask;blank); e.g. "99/99/0000;1;_" becomes
// "00.00.9999;_", the middle field being dropped.
QString InplaceEditors::qtInputMask(const QString& formMask) {
    if (formMask.isEmpty()) return {};
    const QStringList parts = formMask.split(QLatin1Char(';'));
    const QString mask = parts.at(0);
    // The blank character is the first character of the third field, '_' when that field is
    // missing or empty.
    const QChar blank = parts.size() > 2 && !parts.at(2).isEmpty() ? parts.at(2).at(0) : QLatin1Char('_');
    // The characters Qt reads as mask commands; literal escapes them with a backslash so they show
    // as themselves.
    static const QString qtMeta = QStringLiteral("AaNnXx90DdHhBb#<>!{}[]\\;");
    QString out;
    auto literal = [&](QChar c) {
        if (qtMeta.contains(c)) out += QLatin1Char('\\');
        out += c;
    };
    for (qsizetype i = 0; i < mask.size(); ++i) {
        const QChar c = mask.at(i);
        switch (c.unicode()) {
        // The form's '!' gives nothing in the Qt mask.
        case '!': // Qt keeps the blanks where they are anyway
            break;
        case '\\':
            // A backslash makes the next character a literal; a trailing backslash is dropped.
            if (i + 1 < mask.size()) literal(mask.at(++i));
            break;
        // The pair "<>" becomes Qt's '!' (no case conversion); a lone '<' (lower case) or '>'
        // (upper case) passes as it is.
        case '<':
            if (i + 1 < mask.size() && mask.at(i + 1) == QLatin1Char('>')) {
                out += QLatin1Char('!');
                ++i;
            } else {
                out += QLatin1Char('<');
            }
            break;
        case '>':
            out += QLatin1Char('>');
            break;
        // Digits: the form's "0" is required and "9" optional, Qt's the other way round.
        case '0':
            out += QLatin1Char('9');
            break;
        case '9':
            out += QLatin1Char('0');
            break;
        case '#':
            out += QLatin1Char('#');
            break;
        // Letters: L and l become Qt's A and a (letter required or optional), A and a become N and
        // n (letter or digit), C and c become X and x (any character).
        case 'L':
            out += QLatin1Char('A');
            break;
        case 'l':
            out += QLatin1Char('a');
            break;
        case 'A':
            out += QLatin1Char('N');
            break;
        case 'a':
            out += QLatin1Char('n');
            break;
        case 'C':
            out += QLatin1Char('X');
            break;
        case 'c':
            out += QLatin1Char('x');
            break;
        // The form's '/' is shown as a '.' literal and its '_' as a space literal.
        case '/':
            out += QLatin1Char('.');
            break;
        case '_':
            out += QLatin1Char(' ');
            break;
        default:
            literal(c);
        }
    }
    return out + QLatin1Char(';') + blank;
}

// ---- placing ----

bool InplaceEditors::rowReadOnly() const {
    // A multi-line row is read-only in the edit box, since its value is edited in the popup.
    return m_row.readOnly || m_row.hostReadOnly || m_row.kind == InplaceKind::MultiLine;
}

bool InplaceEditors::buttonShown() const {
    // Date rows and rows the host makes read-only never show the button; other rows show it when
    // they ask for one or are lists or multi-line rows.
    if (m_row.kind == InplaceKind::None || m_row.kind == InplaceKind::Date || m_row.hostReadOnly)
        return false;
    return m_row.buttonEdit || m_row.kind == InplaceKind::List || m_row.kind == InplaceKind::MultiLine;
}

void InplaceEditors::place(const QRect& valueRect, const InplaceRow& row, bool repaint) {
    if (valueRect.isEmpty() || !m_edit) return;
    // m_placing stays true until place returns, so focus changes caused by hiding and showing the
    // widgets are not commits.
    QScopedValueRollback placing(m_placing, true);
    if (m_listOpen) {
        m_listOpen = false;
        m_list->hide();
    }
    // A refused value from the multi-line popup reloads the row while the popup stays open for it.
    if (!m_committing) m_multi->hide();
    const bool wasHidden = m_edit->isHidden();

    // Completion state is per row: the value list is read again, lazily, for each row placed.
    m_row = row;
    m_values.clear();
    m_valuesRead = false;
    m_typed = 0;
    m_replacing = false;
    m_completedStart = -1;
    // Boolean rows take the arrow style too, should their button be shown.
    m_button->dropDown = row.kind == InplaceKind::List || row.kind == InplaceKind::Boolean;
    m_button->pressed = false;
    m_button->tracking = false;

    const QString mask = qtInputMask(row.mask);
    // The mask is set only when it differs from the current one.
    if (m_edit->inputMask() != mask) m_edit->setInputMask(mask);
    // A stored text longer than the limit is shown whole; it is cut only if typed over.
    if (mask.isEmpty())
        m_edit->setMaxLength(
            rowReadOnly() ? 32767
                          : std::max<int>(row.maxLength > 0 ? row.maxLength : 32767, int(row.text.size())));
    // Boolean rows are read-only in the box; their value changes only by cycling or by the check
    // box.
    m_edit->setReadOnly(rowReadOnly() || row.kind == InplaceKind::Boolean);
    // Blanks of a masked text stay in their places (a day written " 1").
    m_edit->setText(mask.isEmpty() ? row.text : QString(row.text).replace(QLatin1Char(' '), mask.back()));
    m_edit->setTextMargins(2, 1, 2, 0);
    // With autoSelect the whole text is selected, except on date rows; otherwise a masked row
    // starts with the cursor at 0.
    if (m_autoSelect && row.kind != InplaceKind::Date)
        m_edit->selectAll();
    else if (!mask.isEmpty())
        m_edit->setCursorPosition(0);
    // Text written here is not a modification; only the operator's edits mark the row modified.
    m_edit->setModified(false);

    m_check->setChecked(row.checked);
    m_check->setEnabled(!row.hostReadOnly);
    layOut(valueRect);

    if (repaint || wasHidden) {
        m_edit->update();
        m_button->update();
        m_check->update();
    }
    // The edit box takes the focus only while the inspector itself has it, so placing never pulls
    // the focus from another control.
    if (m_inspector->hasFocus()) m_edit->setFocus(Qt::OtherFocusReason);
}

void InplaceEditors::layOut(const QRect& valueRect) {
    const bool showButton = buttonShown();
    // The button is as wide as a scroll bar; with a value rectangle whose right edge is 300 and a
    // 17 px extent, the edit box ends at 283 and the button starts at 284.
    const int buttonWidth = m_button->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_button);
    QRect editRect = valueRect;
    if (showButton) editRect.setRight(valueRect.right() - buttonWidth);
    m_edit->setGeometry(editRect);
    m_edit->show();
    if (showButton) {
        m_button->setGeometry(editRect.right() + 1, valueRect.top(), buttonWidth, valueRect.height());
        m_button->show();
        m_button->raise();
    } else {
        m_button->hide();
    }
    if (m_row.kind == InplaceKind::Boolean) {
        m_check->setGeometry(valueRect.left() + kCheckLeft, valueRect.top(), kCheckWidth, valueRect.height());
        m_check->show();
        m_check->raise();
    } else {
        m_check->hide();
    }
}

void InplaceEditors::move(const QRect& valueRect) {
    // Only visible editors are moved, and nothing of the row is reset: the widgets are laid out
    // again for the new rectangle.
    if (valueRect.isEmpty() || !m_edit || m_edit->isHidden()) return;
    QScopedValueRollback placing(m_placing, true);
    layOut(valueRect);
}

void InplaceEditors::hideAll() {
    if (!m_edit) return;
    QScopedValueRollback placing(m_placing, true);
    if (m_listOpen) {
        m_listOpen = false;
        m_list->hide();
    }
    m_multi->hide();
    m_edit->hide();
    m_button->hide();
    m_check->hide();
    // An empty row has kind None, so no button is shown until the next place.
    m_row = InplaceRow{};
}

QString InplaceEditors::text() const {
    // Without a mask the text is returned as typed.
    if (m_edit->inputMask().isEmpty()) return m_edit->text();
    // The shown text keeps every position, so a date is read by fixed places; blanks read as spaces.
    const QString mask = m_edit->inputMask();
    const qsizetype semicolon = mask.lastIndexOf(QLatin1Char(';'));
    QString shown = m_edit->displayText();
    // With mask "00.00.9999;_", a shown "_1.05.2024" reads " 1.05.2024".
    if (semicolon >= 0 && semicolon + 1 < mask.size())
        shown.replace(mask.at(semicolon + 1), QLatin1Char(' '));
    return shown;
}

bool InplaceEditors::isModified() const {
    return m_edit->isModified();
}
void InplaceEditors::setModified(bool modified) {
    m_edit->setModified(modified);
}
void InplaceEditors::setAutoSelect(bool on) {
    m_autoSelect = on;
}
bool InplaceEditors::autoSelect() const {
    return m_autoSelect;
}
bool InplaceEditors::listOpen() const {
    return m_listOpen;
}
void InplaceEditors::setInspectorClickTime(qint64 msecsSinceEpoch) {
    m_clickTime = msecsSinceEpoch;
}
void InplaceEditors::setClock(std::function<qint64()> clock) {
    m_clock = std::move(clock);
}

// An installed clock replaces the wall clock for both the list's search pauses and the click
// timing.
qint64 InplaceEditors::now() const {
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void InplaceEditors::takeFocus() {
    if (m_edit && m_edit->isVisible()) m_edit->setFocus(Qt::OtherFocusReason);
}

QLineEdit* InplaceEditors::edit() const {
    return m_edit;
}
QWidget* InplaceEditors::button() const {
    return m_button;
}
QCheckBox* InplaceEditors::check() const {
    return m_check;
}
QListWidget* InplaceEditors::list() const {
    return m_list;
}
QWidget* InplaceEditors::multiLineEditor() const {
    return m_multi;
}

// ---- host calls ----

void InplaceEditors::hostKey(QKeyEvent* event) {
    // Every call to the host goes through bestEffort.
    bestEffort([&] { m_host.inplaceKey(event); });
}

bool InplaceEditors::hostCommit(bool reload) {
    // A commit already under way makes this one return false at once; the guard is restored when
    // the call returns, and ok stays false unless the host's call returns true.
    if (m_committing) return false;
    QScopedValueRollback guard(m_committing, true);
    bool ok = false;
    bestEffort([&] { ok = m_host.inplaceCommit(reload); });
    return ok;
}

void InplaceEditors::hostCycle() {
    bestEffort([&] { m_host.inplaceCycle(); });
}

void InplaceEditors::hostReload() {
    bestEffort([&] { m_host.inplaceReload(); });
}

// ---- edit box ----

bool InplaceEditors::editKeyPress(QKeyEvent* event) {
    // Returns true when the key is consumed here, false when the edit box should handle it itself.
    const int key = event->key();
    // While the list is open every key goes to it; Enter and Esc close it directly.
    if (m_listOpen) {
        if (isEnter(key))
            closeList(true);
        else if (key == Qt::Key_Escape)
            closeList(false);
        else
            QCoreApplication::sendEvent(m_list, event);
        return true;
    }
    // Alt+Down is always consumed, but opens the list only on list rows that show their button.
    if (key == Qt::Key_Down && (event->modifiers() & Qt::AltModifier)) {
        if (m_row.kind == InplaceKind::List && buttonShown()) openList();
        return true;
    }
    if (isEnter(key)) {
        enterKey(event);
        return true;
    }
    // Page and arrow keys always go to the inspector, which moves between rows, even in the middle
    // of typing.
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown || key == Qt::Key_Up || key == Qt::Key_Down) {
        hostKey(event);
        return true;
    }
    // Home and End move inside the text, unless the whole text is selected (as after autoSelect);
    // then they go to the inspector.
    if ((key == Qt::Key_Home || key == Qt::Key_End) &&
        m_edit->selectedText().size() == m_edit->text().size()) {
        hostKey(event);
        return true;
    }
    // On a read-only row every key but those of staysOnReadOnlyRow goes to the inspector.
    if (rowReadOnly() && !staysOnReadOnlyRow(event)) {
        hostKey(event);
        return true;
    }
    // Esc asks the host to reload the row's value, dropping what was typed.
    if (key == Qt::Key_Escape) {
        hostReload();
        return true;
    }
    // On a boolean row Space cycles the value and any printable key is swallowed; other keys reach
    // the read-only box.
    if (m_row.kind == InplaceKind::Boolean) {
        if (key == Qt::Key_Space) hostCycle();
        return typesText(event);
    }
    const bool typing = typesText(event) && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    // Any typed character outside validChars drops the whole key press: with validChars
    // "0123456789" an "a" does nothing.
    if (typing && !m_row.validChars.isEmpty()) {
        for (QChar c : event->text())
            if (!m_row.validChars.contains(c)) return true;
    }
    // Typing over the tail that completion selected goes on completing; typing over a selection of the
    // operator's, or deleting, does not.
    const bool ownSelection =
        m_edit->hasSelectedText() &&
        !(m_edit->selectionStart() == m_completedStart && m_edit->selectedText().size() == m_completedLength);
    // m_replacing tells complete not to complete this edit; onTextEdited clears it again after
    // each edit.
    m_replacing = key == Qt::Key_Backspace || key == Qt::Key_Delete || (typing && ownSelection);
    return false;
}

// Enter commits a modified text and, once that is taken, goes to the inspector, which moves to the next
// row; a refused text keeps the row. The move's own commit then finds nothing modified.
void InplaceEditors::enterKey(QKeyEvent* event) {
    // A multi-line row skips the commit, since its box holds nothing typed; a refused commit keeps
    // the key from the inspector.
    if (m_edit->isModified() && m_row.kind != InplaceKind::MultiLine && !hostCommit(true)) return;
    hostKey(event);
}

void InplaceEditors::onTextEdited() {
    if (!m_edit->isModified()) return;
    if (m_row.kind == InplaceKind::List) complete();
    m_replacing = false;
    // Rows with autoCommit commit after each edit, without reloading the row.
    if (m_row.autoCommit) hostCommit(false);
}

// With values "Paris" and "Parma", typing "p" shows "Paris" with "aris" selected; typing "a" over
// that tail gives "Pa", the last two typed characters still match Paris, and "ris" is selected.
void InplaceEditors::complete() {
    const QString typedText = m_edit->text();
    m_completedStart = -1;
    // m_typed counts the characters typed since the text was one character or less, never more
    // than the text's length; only that tail is matched.
    m_typed = typedText.size() <= 1 ? 1 : std::min<int>(m_typed + 1, int(typedText.size()));
    if (m_replacing || typedText.isEmpty()) return;
    // The value list is asked of the host once per row.
    if (!m_valuesRead) {
        m_valuesRead = true;
        bestEffort([&] { m_values = m_host.inplaceValues(); });
    }
    const QString part = typedText.right(m_typed);
    // The first value containing the tail anywhere wins: "r" alone would match "Paris" at 2 and
    // select "is".
    for (const QString& value : std::as_const(m_values)) {
        const qsizetype at = value.indexOf(part, 0, Qt::CaseInsensitive);
        if (at < 0) continue;
        const int end = int(at + part.size());
        m_edit->setText(value);
        if (end < value.size())
            m_edit->setSelection(end, int(value.size()) - end);
        else
            m_edit->setCursorPosition(end);
        m_edit->setModified(true);
        m_completedStart = end;
        m_completedLength = int(value.size()) - end;
        return;
    }
}

void InplaceEditors::editFocusOut(QFocusEvent* event) {
    // Moves of the editors' own, commits under way and multi-line rows never commit on focus loss.
    if (m_placing || m_committing || m_row.kind == InplaceKind::MultiLine) return;
    // Another application, or a popup of our own, only borrows the focus.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
    const QWidget* to = QApplication::focusWidget();
    // The editors may live in the viewport of the control that takes the focus.
    if (within(to, m_inspector) || (to && to == m_inspector->parentWidget()) || within(to, m_button) ||
        within(to, m_list) || within(to, m_multi))
        return;
    // An unmodified text has nothing to commit.
    if (!m_edit->isModified()) return;
    // A refused commit pulls the focus back into the edit box, so the operator stays on the row.
    if (!hostCommit(true) && m_edit && m_edit->isVisible()) m_edit->setFocus(Qt::OtherFocusReason);
}

bool InplaceEditors::editMousePress(QMouseEvent* event) {
    // A press within the double-click interval after the inspector's click cycles the value: a
    // click at 1000 ms and a press at 1300 ms with a 400 ms interval do so, a press at 1500 ms
    // does not. The time is used once, and a negative gap counts as too late.
    if (event->button() != Qt::LeftButton || m_clickTime == 0) return false;
    const qint64 since = now() - m_clickTime;
    if (since < 0 || since > QApplication::doubleClickInterval()) return false;
    m_clickTime = 0;
    hostCycle();
    return true;
}

// ---- list button ----

void InplaceEditors::buttonPress(QMouseEvent* event) {
    // A press while the list is open only closes it; otherwise the button is held, and an arrow
    // button opens the list at once.
    if (event->button() != Qt::LeftButton) return;
    if (m_listOpen) {
        closeList(false);
        return;
    }
    m_button->tracking = true;
    setButtonPressed(true);
    if (m_button->dropDown) openList();
}

void InplaceEditors::buttonMove(QMouseEvent* event) {
    // While held, the button looks pressed only when the pointer is over it.
    if (m_button->tracking && !m_listOpen)
        setButtonPressed(m_button->rect().contains(event->position().toPoint()));
}

void InplaceEditors::buttonRelease(QMouseEvent* event) {
    // A "..." button acts on release only when released over it: a multi-line row opens its popup,
    // other rows cycle their value.
    if (event->button() != Qt::LeftButton || !m_button->tracking) return;
    m_button->tracking = false;
    const bool released = m_button->pressed && m_button->rect().contains(event->position().toPoint());
    setButtonPressed(false);
    if (m_button->dropDown || !released) return;
    if (m_row.kind == InplaceKind::MultiLine)
        openMultiLine();
    else
        hostCycle();
}

void InplaceEditors::setButtonPressed(bool pressed) {
    // Nothing happens when the state does not change; an arrow button or a multi-line row never
    // calls inplaceButton, any other row does each time the button goes from pressed to released.
    if (m_button->pressed == pressed) return;
    m_button->pressed = pressed;
    m_button->update();
    // The popup is the multi-line row's own "..." action; the inspector's button event is for rows that ask
    // for a button.
    if (!pressed && !m_button->dropDown && m_row.kind != InplaceKind::MultiLine)
        bestEffort([&] { m_host.inplaceButton(); });
}

// ---- drop-down list ----

void InplaceEditors::openList() {
    if (m_listOpen || !m_edit || m_edit->isHidden()) return;
    QStringList values;
    // The values are asked of the host afresh on each opening, apart from the list kept for
    // completion.
    bestEffort([&] { values = m_host.inplaceValues(); });
    m_list->clear();
    m_list->clearSearch();
    m_list->setFont(m_inspector->font());
    const QFontMetrics metrics(m_inspector->font());
    // Each item is two pixels taller than a line of the inspector's font and as wide as the widest
    // value plus four.
    const int itemHeight = metrics.height() + 2;
    int widest = 0;
    for (const QString& value : std::as_const(values))
        widest = std::max(widest, metrics.horizontalAdvance(value) + 4);
    for (const QString& value : std::as_const(values)) {
        auto* item = new QListWidgetItem(value, m_list);
        item->setSizeHint(QSize(widest, itemHeight));
    }
    // The first value that starts with the current text becomes current; an empty text makes the
    // first value current.
    const QString current = m_edit->text();
    for (int i = 0; i < m_list->count(); ++i) {
        if (m_list->item(i)->text().startsWith(current, Qt::CaseInsensitive)) {
            m_list->setCurrentRow(i);
            break;
        }
    }

    const int frame = 2 * m_list->frameWidth();
    // With 12 values and 18 px items in a 1 px frame, 8 rows show, the list is 146 px high and its
    // scroll bar is on; no values still give one empty row.
    const int rows = std::max(1, std::min(int(values.size()), kListRows));
    const bool scrolls = values.size() > kListRows;
    const QWidget* anchor = m_button->isVisible() ? static_cast<QWidget*>(m_button) : m_edit.data();
    const int base = m_edit->width() + (m_button->isVisible() ? m_button->width() : 0) + 1;
    const QWidget* parent = m_inspector->parentWidget() ? m_inspector->parentWidget() : m_inspector;
    const int wanted =
        widest + frame + (scrolls ? m_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0);
    // The width is at least the edit box plus button plus one, and otherwise the widest item,
    // frame and scroll bar, capped at the width of the inspector's parent.
    const QSize size(std::max(base, std::min(wanted, parent->contentsRect().width())),
                     rows * itemHeight + frame);
    m_list->setGeometry(QRect(popupPosition(anchor, size, true), size)); // the client area, not the frame
    m_list->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);

    m_listOpen = true;
    // The focus moves with PopupFocusReason, which editFocusOut ignores, so opening the list never
    // commits the row.
    m_list->setFocus(Qt::PopupFocusReason);
    m_list->show();
    if (m_list->currentItem()) m_list->scrollToItem(m_list->currentItem(), QAbstractItemView::PositionAtTop);
}

void InplaceEditors::listHidden() {
    // Closed from outside (a click elsewhere, the focus gone): nothing is chosen.
    if (m_listOpen) closeList(false);
}

void InplaceEditors::closeList(bool choose) {
    if (!m_listOpen) return;
    m_listOpen = false;
    // The choice is read before hiding, since hiding reports back through listHidden.
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    const bool taken = choose && !selected.isEmpty();
    const QString chosen = taken ? selected.first()->text() : QString();
    m_list->hide();
    m_button->tracking = false;
    m_button->pressed = false;
    m_button->update();
    // The row is reloaded before a chosen value is set, so the choice is committed over the stored
    // value.
    hostReload();
    // A chosen value is committed as if typed and confirmed with Enter; the row stays current.
    if (taken && m_edit) {
        m_edit->setText(chosen);
        m_edit->setModified(true);
        hostCommit(true);
    }
    const QWidget* focus = QApplication::focusWidget();
    // The focus returns to the edit box only when it is nowhere or still in the list or button.
    if (m_edit && m_edit->isVisible() && (!focus || within(focus, m_list) || within(focus, m_button)))
        m_edit->setFocus(Qt::PopupFocusReason);
}

// ---- check box ----

void InplaceEditors::check(bool checked) {
    bool ok = false;
    {
        // m_committing is held during the commit, so focus changes it causes are ignored and a
        // reload keeps the multi-line popup open.
        QScopedValueRollback guard(m_committing, true);
        bestEffort([&] {
            ok = m_host.inplaceCommitValue(checked ? QStringLiteral("true") : QStringLiteral("false"));
        });
    }
    // The check box is tested again after the host's call, and nothing more is done if it is gone.
    if (!m_check) return;
    if (ok) {
        // A taken value is remembered; a refused one sets the box back to the remembered state,
        // with its signals blocked so that no second commit follows.
        m_row.checked = m_check->isChecked();
    } else {
        const QSignalBlocker blocker(m_check);
        m_check->setChecked(m_row.checked);
    }
}

// ---- multi-line popup ----

void InplaceEditors::openMultiLine() {
    if (m_row.kind != InplaceKind::MultiLine || !m_edit || m_edit->isHidden()) return;
    QString full;
    bestEffort([&] { full = m_host.inplaceFullValue(); });
    // A row that is read-only either way opens the popup with its text read-only and OK disabled.
    const bool readOnly = m_row.readOnly || m_row.hostReadOnly;
    m_multi->text->setPlainText(full);
    m_multi->text->setReadOnly(readOnly);
    m_multi->ok->setEnabled(!readOnly);
    const int editWidth = m_edit->width() + (m_button->isVisible() ? m_button->width() : 0);
    const QSize size(std::max(editWidth, kMultiLineWidth), kMultiLineHeight);
    // The popup is left-aligned with the edit box, below it or above it when it would leave the
    // screen.
    m_multi->setGeometry(QRect(popupPosition(m_edit, size, false), size));
    m_multi->show();
    m_multi->raise();
    // The popup is a separate tool window, so it is activated before its text box takes the focus.
    m_multi->activateWindow();
    m_multi->text->setFocus(Qt::OtherFocusReason);
}

void InplaceEditors::multiLineOk() {
    // With OK disabled (a read-only row), Ctrl+Enter closes the popup like Cancel.
    if (!m_multi->ok->isEnabled()) return multiLineCancel();
    bool ok = false;
    {
        // While the commit runs, place leaves the popup open, so a refused value stays in front of
        // the operator.
        QScopedValueRollback guard(m_committing, true);
        const QString value = m_multi->text->toPlainText();
        bestEffort([&] { ok = m_host.inplaceCommitValue(value); });
    }
    // Only a taken value closes the popup.
    if (ok) multiLineCancel();
}

void InplaceEditors::multiLineCancel() {
    m_multi->hide();
    if (m_edit && m_edit->isVisible()) {
        // The edit box's window is activated again, since the focus was in the popup's own window.
        m_edit->activateWindow();
        m_edit->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace qv
