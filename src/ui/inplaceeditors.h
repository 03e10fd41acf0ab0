#pragma once
// The in-place editors of the inspector: one borderless line edit, a list or "..." button at its right,
// the drop-down list, a check box for yes/no rows and a multi-line popup for values with line breaks.
// They are created once and moved from row to row; they keep nothing but the text being typed and give
// every value back through the host (the inspector), which checks and stores it.
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QPlainTextEdit;

namespace qv {

class InplaceEdit;
class ListButton;
class PopupList;
class MultiLinePopup;

enum class InplaceKind : unsigned char {
    None,      // plain text
    Button,    // text and a "..." button
    List,      // text with completion and a drop-down list
    Boolean,   // check box only
    Date,      // masked date
    MultiLine, // a value with line breaks: shown read-only, edited in a popup opened by "..."
};

// What the editors ask of the inspector they serve.
class InplaceHost {
public:
    virtual ~InplaceHost() = default;
    // The inspector's key handling (moves, toggles); the event is the editor's. Enter comes here only once
    // a modified text was committed (inplaceCommit(true)); a refused text keeps Enter back, so the row
    // stays and the move's own commit finds nothing modified.
    virtual void inplaceKey(QKeyEvent* event) = 0;
    // Commits the edit's text; false when it was refused (the row stays, the message was shown).
    virtual bool inplaceCommit(bool reload) = 0;
    // Commits a whole value chosen outside the text (check box, multi-line popup) through the same
    // checks and events as a typed one; false when refused.
    virtual bool inplaceCommitValue(const QString& value) = 0;
    // Moves the current row's value to the next one of its list (double click, Space on a yes/no row,
    // release of the "..." button); the host shows failures.
    virtual void inplaceCycle() = 0;
    // The "..." button stopped being pressed.
    virtual void inplaceButton() = 0;
    // The current row's list (sorted when the row wants it); the host shows failures and answers empty.
    virtual QStringList inplaceValues() = 0;
    // Puts the stored value back into the edit (Esc).
    virtual void inplaceReload() = 0;
    // The current row's whole value, line breaks included (the multi-line popup).
    virtual QString inplaceFullValue() = 0;
};

// What the inspector tells the editors about the current row.
struct InplaceRow {
    InplaceKind kind = InplaceKind::None;
    QString text;              // shown text (control characters already replaced by ".")
    bool readOnly = false;     // the row's ReadOnlyValue
    bool hostReadOnly = false; // the whole inspector is read-only
    bool buttonEdit = false;   // the row has ButtonEdit
    bool autoCommit = false;   // commit after every change
    bool checked = false;      // yes/no rows
    int maxLength = 255;
    QString validChars; // empty: any
    QString mask;       // in the form's own mask syntax ("!99/99/0000;1;_"), empty for none
};

class InplaceEditors : public QObject {
    Q_OBJECT
public:
    // Children of `inspector`, all hidden until placed. Object names: "inplaceEdit", "listButton",
    // "inplaceCheck", "popupList", "multiLineEditor" (the popup's text "multiLineText", its buttons
    // "multiLineOk" and "multiLineCancel").
    InplaceEditors(QWidget* inspector, InplaceHost& host);
    ~InplaceEditors() override;

    // Places the editors on the value cell of the current row and loads its text (modified mark
    // cleared). The rectangle's height is the button's; `repaint` forces a repaint.
    void place(const QRect& valueRect, const InplaceRow& row, bool repaint);
    // Moves the editors onto another rectangle (scrolling, divider) without reloading the text.
    void move(const QRect& valueRect);
    // No current row: everything hidden.
    void hideAll();

    // The edit's text; on a masked row the whole shown text with blank positions as spaces, so that a
    // date is read by fixed places.
    QString text() const;
    bool isModified() const;
    void setModified(bool modified);
    // Selects all text after loading, except on date rows (expand-all turns it off for its walk).
    void setAutoSelect(bool on);
    bool autoSelect() const;
    bool listOpen() const;
    // Closes the list and reloads the row; a chosen entry then goes into the edit and is committed as
    // Enter would (the row stays current).
    void closeList(bool choose);
    // The time of the inspector's last click, so that a click into the edit right after it counts as a
    // double click.
    void setInspectorClickTime(qint64 msecsSinceEpoch);
    void takeFocus();
    // Drops the row's list down (Alt+Down, the drop-down button); nothing when it is open already.
    void openList();
    // Opens the popup that edits a value with line breaks (the "..." button of such a row).
    void openMultiLine();
    // The clock (milliseconds) behind the double-click window and the list's incremental search.
    void setClock(std::function<qint64()> clock);

    QLineEdit* edit() const;
    QWidget* button() const;
    QCheckBox* check() const;
    QListWidget* list() const;
    QWidget* multiLineEditor() const;

    // The form's mask syntax turned into a Qt input mask ("!99/99/0000;1;_" -> "00.00.9999;_").
    static QString qtInputMask(const QString& formMask);

private:
    friend class InplaceEdit;
    friend class ListButton;
    friend class PopupList;
    friend class MultiLinePopup;

    bool rowReadOnly() const;
    bool buttonShown() const;
    void layOut(const QRect& valueRect);
    qint64 now() const;

    // Edit box
    bool editKeyPress(QKeyEvent* event);
    void editFocusOut(QFocusEvent* event);
    bool editMousePress(QMouseEvent* event);
    void onTextEdited();
    void complete();
    void enterKey(QKeyEvent* event);

    // Calls into the host; failures inside event handling go no further.
    void hostKey(QKeyEvent* event);
    bool hostCommit(bool reload);
    void hostCycle();
    void hostReload();

    // List button
    void buttonPress(QMouseEvent* event);
    void buttonMove(QMouseEvent* event);
    void buttonRelease(QMouseEvent* event);
    void setButtonPressed(bool pressed);

    // Popups
    void listHidden();
    void check(bool checked);
    void multiLineOk();
    void multiLineCancel();

    QWidget* m_inspector;
    InplaceHost& m_host;
    QPointer<InplaceEdit> m_edit;
    QPointer<ListButton> m_button;
    QPointer<QCheckBox> m_check;
    QPointer<PopupList> m_list;
    QPointer<MultiLinePopup> m_multi;

    InplaceRow m_row;
    std::function<qint64()> m_clock;
    qint64 m_clickTime = 0;
    bool m_autoSelect = true;
    bool m_listOpen = false;
    bool m_placing = false;
    bool m_committing = false;
    // Completion: the typed-character count, whether the last key replaced a selection of the operator's
    // (or deleted), the selection completion itself made, the list values of the row (read once per row).
    int m_typed = 0;
    bool m_replacing = false;
    int m_completedStart = -1;
    int m_completedLength = 0;
    QStringList m_values;
    bool m_valuesRead = false;
};

} // namespace qv
