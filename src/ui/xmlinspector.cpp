/*
 * Shows an XML node as a scrollable two-column grid, with captions left of a draggable divider and
 * values to its right, built by a SchemaRowList from a schema declaration and the node. One set of
 * in-place editors sits over the current row's value cell, and SetCurrent commits the edited text
 * through storeValue before the selection moves. Owner handlers run inside BusyScope. While any
 * scope is open, rebuilds, toggles and expand-all are queued by whenIdle, and replaced row lists
 * wait in m_retired until leaveBusy runs the queue from the event loop. Caption widths are kept as
 * a histogram so that AdjustMiddle can fit the divider to the widest caption as rows come and go.
 */
#include "ui/xmlinspector.h"

#include "common/errorkit.h"
#include "ui/uicolors.h"

#include <QApplication>
#include <QDateTime>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>

namespace qv {

namespace {

// Pixels of indent per tree level, used for caption widths, the expand box position and the box
// hit test.
constexpr int kIndent = 10;
// Side in pixels of the expand/collapse box drawn when new-style buttons are on.
constexpr int kBox = 9;

// True when any character is below code 32, which covers line breaks and tabs.
bool hasControlChars(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 32; });
}

// What a cell can show of a value: control characters stand as dots.
QString dotted(const QString& text) {
    if (!hasControlChars(text)) return text;
    QString out = text;
    for (QChar& c : out)
        if (c.unicode() < 32) c = u'.';
    return out;
}

// Only Shift, Ctrl and Alt count here, so keypad and Meta flags still leave a key plain.
bool noModifier(const QKeyEvent* e) {
    return (e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == 0;
}

// Gives null for any editor that is not a schema editor, and for a null editor.
const TXSDSchemaEditor* schemaEditor(const TXMLPropEditor* editor) {
    return dynamic_cast<const TXSDSchemaEditor*>(editor);
}

// A masked text with nothing typed into it counts as empty.
QString typedValue(const QString& text, bool masked) {
    // Without a mask the text is taken as it stands.
    if (!masked) return text;
    // A masked text made only of separators and blank characters has no letter or digit, so it is
    // stored as empty.
    const bool typed = std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isLetterOrNumber(); });
    return typed ? text : QString();
}

} // namespace

// Marks a commit or an owner's handler on the stack; the steps queued meanwhile run once all have
// returned, from the event loop, so that no caller finds its row editor freed under it.
class TXMLInspector::BusyScope {
public:
    // Each scope adds one to m_busy and its destructor takes one off through leaveBusy, so scopes
    // may nest; copying is forbidden to keep the counts paired.
    explicit BusyScope(TXMLInspector& owner) : m_owner(owner) { ++m_owner.m_busy; }
    ~BusyScope() { m_owner.leaveBusy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    TXMLInspector& m_owner;
};

TXMLInspector::TXMLInspector(QWidget* parent)
    : QAbstractScrollArea(parent), m_rows(std::make_unique<SchemaRowList>(m_context)),
      m_propColor(colorFromBgr(kPropColorBgr)), m_color(palette().color(QPalette::Button)) {
    setObjectName(QStringLiteral("XMLInspector"));
    resize(200, 200);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Mouse tracking delivers moves without a button, so the cursor can change over the divider.
    viewport()->setMouseTracking(true);
    // paintEvent fills every pixel (the row bands and the area below them), so no background is
    // erased first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAutoFillBackground(false);
    m_editors = new InplaceEditors(viewport(), *this);
    // Default error display, a modal critical box; an owner may replace it, and showFailure drops
    // messages when it is empty.
    ShowError = [this](const QString& message) {
        QMessageBox::critical(window(), QApplication::applicationDisplayName(), message);
    };
    // Focus moving between the inspector and its own child editors fires neither handler; only
    // entering from outside or leaving to outside does.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        const auto inside = [this](QWidget* w) { return w && (w == this || isAncestorOf(w)); };
        if (!inside(old) && inside(now) && OnEnter) {
            // Handlers run inside a scope, so any rebuild they trigger is deferred until they have
            // returned.
            BusyScope busy(*this);
            OnEnter(*this);
        } else if (inside(old) && !inside(now) && OnExit) {
            BusyScope busy(*this);
            OnExit(*this);
        }
    });
    // Sets the row height before the first layout or paint needs it.
    recomputeMetrics();
}

TXMLInspector::~TXMLInspector() {
    // Set first, so that a SetNode made from the OnNewNode call below skips the editors and queues
    // no rebuild.
    m_destroying = true;
    // Stops focus-change handlers from reaching an object being torn down.
    disconnect(qApp, nullptr, this, nullptr);
    m_editors->hideAll();
    delete m_editors;
    m_editors = nullptr;
    // The owner is told the node goes away, with nullptr as the new node.
    if (m_data && OnNewNode) bestEffort([&] { OnNewNode(*this, m_data, nullptr); });
    m_rows->Clear();
    m_retired.clear();
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::leaveBusy() {
    // Only the outermost scope's exit goes on; inner scopes just count down.
    if (--m_busy > 0) return;
    // With nothing retired or queued, no event is posted.
    if (m_retired.empty() && m_pending.empty()) return;
    // Queued, so the steps run after the whole call chain that opened the scopes has returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_busy > 0) return; // a later scope will come back here
            // No scope is open here, so no caller can still hold an editor of a retired row list.
            m_retired.clear();
            // Moved out, so a step that queues further work adds to a fresh list rather than the
            // one being walked.
            auto steps = std::move(m_pending);
            m_pending.clear();
            for (auto& step : steps) {
                // A failing step is reported and the remaining steps still run; only EQrtError is
                // caught here.
                try {
                    step();
                } catch (const EQrtError& e) {
                    showFailure(e.message());
                }
            }
        },
        Qt::QueuedConnection);
}

// Runs the step at once when no scope is open, otherwise queues it in call order.
void TXMLInspector::whenIdle(std::function<void()> step) {
    if (m_busy == 0) {
        step();
        return;
    }
    m_pending.push_back(std::move(step));
}

void TXMLInspector::showFailure(const QString& message) {
    // Empty messages, and any message while ShowError is unset, are dropped silently.
    if (message.isEmpty() || !ShowError) return;
    ShowError(message);
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::SetPropColor(const QColor& color) {
    m_propColor = color;
    viewport()->update();
}

void TXMLInspector::SetColor(const QColor& color) {
    m_color = color;
    viewport()->update();
}

void TXMLInspector::SetNewButtons(bool on) {
    m_newButtons = on;
    viewport()->update();
}

void TXMLInspector::SetReadOnly(bool readOnly) {
    m_readOnly = readOnly;
    // Placing the editor again passes the new host read-only flag to it.
    if (m_current >= 0) UpdateEditor(false);
}

void TXMLInspector::SetMiddle(int middle) {
    const int client = viewport()->width();
    // Divider range is [32, width - 32]; e.g. a 300 px viewport allows 32..268, so 400 becomes 268
    // and 10 becomes 32, and a viewport under 64 px pins it to 32.
    const int high = client < 64 ? 32 : client - 32;
    middle = std::clamp(middle, 32, std::max(32, high));
    if (middle == m_middle) return;
    m_middle = middle;
    viewport()->update();
    // The editor follows the divider.
    if (m_current >= 0) m_editors->move(ValueRect(m_current));
}

int TXMLInspector::RowCount() const {
    return m_rows->Count();
}

int TXMLInspector::VisibleRows() const {
    // Zero until the metrics give a row height; otherwise whole rows that fit, capped by the row
    // count, e.g. height 100 with 17 px rows gives 5.
    if (m_rowHeight < 1) return 0;
    return std::min(viewport()->height() / m_rowHeight, RowCount());
}

TXMLPropEditor* TXMLInspector::Row(int index) const {
    const SchemaTreeRow* row = m_rows->Row(index);
    return row ? row->Editor() : nullptr;
}

int TXMLInspector::RowLevel(int index) const {
    return m_rows->Level(index);
}
bool TXMLInspector::RowExpandable(int index) const {
    return m_rows->Expandable(index);
}
bool TXMLInspector::RowExpanded(int index) const {
    return m_rows->Expanded(index);
}
RowPath TXMLInspector::RowPathOf(int index) const {
    return m_rows->PathOf(index);
}

int TXMLInspector::RowAt(int y) const {
    if (m_rowHeight < 1 || y < 0) return -1;
    // E.g. y 40, row height 17 and top row 3 give 40 / 17 + 3 = 5; positions past the last row
    // give -1.
    const int row = y / m_rowHeight + m_topRow;
    return row < RowCount() ? row : -1;
}

QRect TXMLInspector::ValueRect(int index) const {
    if (index < 0) return {};
    const int y = (index - m_topRow) * m_rowHeight;
    // Starts 2 px right of the divider to clear its two lines, and is one pixel short so the row's
    // grid line stays visible; y may lie outside the viewport for rows scrolled away.
    return QRect(m_middle + 2, y, std::max(0, viewport()->width() - m_middle - 2), m_rowHeight - 1);
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::SetSchema(const TXMLNode* declaration) {
    // Only marks the cached schema views for dropping at the next rebuild; nothing is rebuilt
    // here.
    if (declaration != m_schema) m_forgetSchemas = true;
    m_schema = declaration;
}

void TXMLInspector::SetNode(TXMLNode* node) {
    if (node == m_data) return;
    // The owner hears of the change first, with both the old and the new node.
    if (OnNewNode) {
        BusyScope busy(*this);
        OnNewNode(*this, m_data, node);
    }
    // Clearing the modified flag makes the following Commit a no-op, so an unsaved edit of the old
    // node is dropped, not stored.
    if (!m_destroying) m_editors->setModified(false);
    // The current row's path lets the rebuilt rows select the same place again.
    const RowPath path = m_current >= 0 ? m_rows->PathOf(m_current) : RowPath{};
    retireRows();
    m_data = node;
    if (m_destroying) return;
    // Guarded by m_data == node, so a rebuild queued for a node already replaced by a later
    // SetNode does nothing.
    whenIdle([this, node, path] {
        if (m_data == node) rebuildFor(node, path);
    });
}

// Same steps as SetNode for the node already shown, without telling the owner; a pending edit is
// dropped.
void TXMLInspector::Rebuild() {
    TXMLNode* node = m_data;
    const RowPath path = m_current >= 0 ? m_rows->PathOf(m_current) : RowPath{};
    if (!m_destroying) m_editors->setModified(false);
    retireRows();
    m_data = node;
    whenIdle([this, node, path] {
        if (m_data == node) rebuildFor(node, path);
    });
}

void TXMLInspector::retireRows() {
    m_current = -1;
    m_editors->hideAll();
    // Inside a scope the whole list moves to m_retired and a fresh empty list takes its place, so
    // editors held up the stack stay alive until leaveBusy frees them.
    if (m_busy > 0) {
        // Someone up the stack may still hold one of these row editors.
        m_retired.push_back(std::move(m_rows));
        m_rows = std::make_unique<SchemaRowList>(m_context);
    } else {
        m_rows->Clear();
    }
    // The width histogram describes rows that are now gone.
    m_widthCounts.clear();
    m_widest = 0;
    viewport()->update();
}

void TXMLInspector::rebuildFor(TXMLNode* node, const RowPath& path) {
    m_current = -1;
    // A step run inline while a scope is open must wait, so the rebuild is queued again under the
    // same guard.
    if (m_busy > 0) {
        whenIdle([this, node, path] {
            if (m_data == node) rebuildFor(node, path);
        });
        return;
    }
    // No scope is open, so retired rows can be freed before the new ones are made.
    m_retired.clear();
    if (m_forgetSchemas) {
        // Schema views are keyed by the schema root's address: a schema freed and another loaded at the
        // same address must not find the old view.
        m_context.ForgetSchemas();
        m_captionWidths.clear();
        m_forgetSchemas = false;
    }
    if (node) {
        try {
            m_rows->SetData(m_schema, node, objectName());
        } catch (...) {
            // On failure the widths and scroll bar are brought in line with whatever rows SetData
            // left, then the error goes on; a queued rebuild has EQrtError shown by leaveBusy.
            recountWidths();
            UpdateScrollBar();
            viewport()->update();
            throw;
        }
    }
    recountWidths();
    // The divider is settled before a row is selected, so the editor is placed at its final
    // position.
    AdjustMiddle();
    UpdateScrollBar();
    if (node && RowCount() > 0) {
        // An empty path selects the first row, and so does a negative result from FindPath.
        const int found = path.empty() ? 0 : m_rows->FindPath(path);
        recountWidths();
        SetCurrent(std::max(0, found));
    }
    UpdateScrollBar();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------------
bool TXMLInspector::SetCurrent(int index) {
    // An edit that fails to store keeps the current row, and the call returns false.
    if (!Commit(true)) return false;
    const int count = RowCount();
    // E.g. with 5 rows, 9 becomes 4 and -3 becomes 0; with no rows the result is -1.
    index = count == 0 ? -1 : std::clamp(index, 0, count - 1);
    if (index == m_current) return true;
    const auto band = [this](int row) {
        if (row < 0) return;
        // The band reaches 2 px above and 1 px below the row because the current row draws its
        // edges at y - 2 and y - 1.
        viewport()->update(0, (row - m_topRow) * m_rowHeight - 2, viewport()->width(), m_rowHeight + 3);
    };
    band(m_current);
    m_current = index;
    band(m_current);
    if (m_current < 0) {
        m_editors->hideAll();
        return true;
    }
    // A row above the visible area goes to the top; a row below it lands on the last visible line,
    // e.g. top 10, 8 visible, row 20 gives top 13 and rows 13..20.
    int top = std::min(m_topRow, index);
    const int visible = std::max(1, VisibleRows());
    if (index >= top + visible) top = index - visible + 1;
    ScrollTo(top);
    // Activation happens only here, on a change of row; other placements pass false.
    UpdateEditor(true);
    if (OnSelectNode) {
        BusyScope busy(*this);
        if (TXMLPropEditor* e = CurrentEditor()) OnSelectNode(*this, *e);
    }
    return true;
}

// Describes how the current row's value is edited; the kinds are tested in order, so a boolean
// beats a date, a date beats a multi-line value, then value lists, then button edits.
InplaceRow TXMLInspector::editorRow(int index) {
    InplaceRow row;
    TXMLPropEditor* e = Row(index);
    if (!e) return row;
    const XMLPropAttrs attrs = e->GetAttributes();
    const TXSDSchemaEditor* xsd = schemaEditor(e);
    const bool expanded = m_rows->Expanded(index);
    // An expanded row shows no value, so its editor starts empty.
    const QString value = expanded ? QString() : m_rows->DisplayValue(index);
    row.readOnly = (attrs & paReadOnlyValue) != 0;
    row.hostReadOnly = m_readOnly;
    row.buttonEdit = (attrs & paButtonEdit) != 0;
    row.autoCommit = (attrs & paAutoCommit) != 0;
    row.maxLength = e->GetMaxLength();
    row.validChars = e->GetValidChars();
    if (e->IsBoolean()) {
        row.kind = InplaceKind::Boolean;
        row.checked = TXMLPropEditor::IsChecked(value);
    } else if (xsd && xsd->Info().isDate) {
        row.kind = InplaceKind::Date;
        row.mask = QStringLiteral("!99/99/0000;1;_");
    } else if (hasControlChars(value) && !(attrs & paHasChildren)) {
        // Saving the dotted text would lose the line breaks: such values are edited in the popup.
        row.kind = InplaceKind::MultiLine;
    } else if (attrs & paValueList) {
        row.kind = InplaceKind::List;
    } else if (attrs & paButtonEdit) {
        row.kind = InplaceKind::Button;
    }
    row.text = row.kind == InplaceKind::Boolean ? QString() : dotted(value);
    // The owner may replace the mask for any kind of row, not only dates.
    if (OnGetMaskEvent) {
        BusyScope busy(*this);
        OnGetMaskEvent(*this, *e, row.mask);
    }
    return row;
}

void TXMLInspector::UpdateEditor(bool activate) {
    TXMLPropEditor* e = CurrentEditor();
    if (!e) {
        m_editors->hideAll();
        return;
    }
    if (activate) e->Activate();
    m_editors->place(ValueRect(m_current), editorRow(m_current), true);
    // Focus goes to the editor only when the inspector itself holds it.
    if (hasFocus()) m_editors->takeFocus();
}

// With repaint the editor's content is rebuilt; otherwise it only follows the row's position.
void TXMLInspector::placeEditor(bool repaint) {
    if (m_current < 0) return;
    if (repaint)
        UpdateEditor(false);
    else
        m_editors->move(ValueRect(m_current));
}

bool TXMLInspector::Commit(bool reload) {
    // Nothing to store inside a running commit, without a current row or without a change; each
    // counts as success.
    if (m_committing || m_current < 0 || !m_editors->isModified()) return true;
    const InplaceRow row = editorRow(m_current);
    // The editor holds the dotted copy, so storing it would replace control characters with dots.
    if (row.kind == InplaceKind::MultiLine) return true; // the dotted text is never stored
    return storeValue(typedValue(m_editors->text(), !row.mask.isEmpty()), reload);
}

bool TXMLInspector::storeValue(const QString& typed, bool reload) {
    TXMLPropEditor* e = CurrentEditor();
    if (m_committing || !e) return true;
    // Blocks re-entry: a handler that moves the current row reaches Commit, which returns true at
    // once.
    m_committing = true;
    bool ok = true;
    {
        BusyScope busy(*this);
        try {
            bool canChange = true;
            QString value = typed;
            // The handler may veto the change through canChange or rewrite the value before it is
            // set.
            if (OnChanging) OnChanging(*this, *e, canChange, value);
            // A handler may have let the record go: the editor then belongs to retired rows.
            if (canChange && CurrentEditor() == e) {
                e->SetValue(value);
                if (OnChange) OnChange(*this, *e);
            }
        } catch (const EQrtError& failure) {
            // Stops a mouse drag selection after a failure, and the false result keeps SetCurrent
            // on this row.
            m_tracking = false;
            ok = false;
            showFailure(failure.message());
        } catch (const std::exception& failure) {
            m_tracking = false;
            ok = false;
            showFailure(QString::fromLocal8Bit(failure.what()));
        }
    }
    // Runs after the scope has closed; queued steps still wait for the event loop.
    if (reload) UpdateEditor(false);
    viewport()->update();
    m_committing = false;
    return ok;
}

// Takes the same veto path as storeValue, but OnChanging gets an empty value whose rewrite is
// ignored, since CycleValue chooses the next value itself; failures propagate to the caller.
void TXMLInspector::CycleCurrent() {
    TXMLPropEditor* e = CurrentEditor();
    if (!e) return;
    {
        BusyScope busy(*this);
        bool canChange = true;
        QString value;
        if (OnChanging) OnChanging(*this, *e, canChange, value);
        if (canChange && CurrentEditor() == e) {
            e->CycleValue();
            if (OnChange) OnChange(*this, *e);
        }
    }
    UpdateEditor(false);
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::Toggle() {
    toggleRow(m_current);
}

void TXMLInspector::toggleRow(int index) {
    // Inside a scope the row object, not its index, is remembered, because indices change when
    // rows are rebuilt.
    if (m_busy > 0) {
        SchemaTreeRow* row = m_rows->Row(index);
        whenIdle([this, row] {
            // Only when the same row is still current: the rows may have been rebuilt meanwhile.
            if (m_current >= 0 && m_rows->Row(m_current) == row) toggleRow(m_current);
        });
        return;
    }
    if (index < 0 || !m_rows->Expandable(index)) return;
    const bool expanding = !m_rows->Expanded(index);
    // Widths are removed while the collapsed rows still exist, and added for expanded rows only
    // after they appear.
    if (!expanding)
        for (int i = index + 1, end = m_rows->SubtreeEnd(index); i < end; ++i)
            countWidth(i, -1);
    // delta is the number of rows the toggle added.
    const int delta = m_rows->Toggle(index);
    if (expanding)
        for (int i = index + 1; i <= index + delta; ++i)
            countWidth(i, +1);
    // A current row below the collapsed one moves onto it.
    if (m_current > index && !expanding) m_current = index;
    UpdateScrollBar();
    if (delta > 0) {
        // E.g. current 10, 8 visible, 3 rows added: target 10 + (3 - 8 + 1) = 6, so the last new
        // row sits at the bottom; when the rows do not fit, the toggled row goes to the top.
        const int target = m_current + std::min(0, delta - VisibleRows() + 1);
        if (target > m_topRow) ScrollTo(target);
    }
    AdjustMiddle();
    UpdateEditor(false);
    viewport()->update();
}

void TXMLInspector::ExpandAll(int start) {
    // Deferred like the other tree changes while a scope is open.
    if (m_busy > 0) {
        whenIdle([this, start] { ExpandAll(start); });
        return;
    }
    if (RowCount() == 0 || !Commit(true)) return;
    start = std::clamp(start, 0, RowCount() - 1);
    m_editors->setAutoSelect(false);
    // With no current row, SetCurrent below always counts as a change and fires OnSelectNode.
    m_current = -1;
    m_rows->ExpandAll(start);
    recountWidths();
    UpdateScrollBar();
    // The walk ends on the last row of the range, then comes back: the start row is on top once the
    // range did not fit below it.
    const int end = start == 0 ? RowCount() : m_rows->SubtreeEnd(start);
    if (end > m_topRow + VisibleRows()) ScrollTo(start);
    AdjustMiddle();
    m_editors->setAutoSelect(true);
    SetCurrent(start);
    viewport()->update();
}

int TXMLInspector::nearestExpandable(int from, int step) const {
    for (int i = from + step; i >= 0 && i < RowCount(); i += step)
        if (m_rows->Expandable(i)) return i;
    // With no expandable row in that direction, the first or last row is the answer.
    return step < 0 ? 0 : RowCount() - 1;
}

// The first (step -1) or last (step +1) row of the current row's level before a shallower row.
int TXMLInspector::levelEdge(int step) const {
    const int level = m_rows->Level(m_current);
    int found = m_current;
    for (int i = m_current + step; i >= 0 && i < RowCount(); i += step) {
        const int l = m_rows->Level(i);
        if (l < level) break;
        if (l == level) found = i;
    }
    return found;
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::ScrollTo(int top) {
    // Clamped so the last page stays full, e.g. 30 rows with 8 visible allow a top of at most 22.
    top = std::clamp(top, 0, std::max(0, RowCount() - VisibleRows()));
    if (top == m_topRow) return;
    QScrollBar* bar = verticalScrollBar();
    // Widens a range not yet updated, so setValue is not clipped.
    if (bar->maximum() < top) bar->setRange(0, top);
    // Tells scrollContentsBy to read the bar's value instead of applying dy.
    m_settingScroll = true;
    bar->setValue(top);
    m_settingScroll = false;
    // When the bar already held this value no scroll signal came, so the move is applied directly.
    if (bar->value() != top) scrollContentsBy(0, m_topRow - top);
}

void TXMLInspector::scrollContentsBy(int, int dy) {
    // The flag is set when this class moved the bar itself; otherwise dy from the scroll area
    // gives the new top.
    const int top = m_settingScroll ? verticalScrollBar()->value() : m_topRow - dy;
    const int old = m_topRow;
    m_topRow = std::max(0, top);
    if (m_topRow == old) return;
    const int rows = old - m_topRow;
    // Moves shorter than a page shift the existing pixels; longer ones repaint everything.
    if (std::abs(rows) < std::max(1, VisibleRows()))
        viewport()->scroll(0, rows * m_rowHeight);
    else
        viewport()->update();
    if (m_current >= 0) m_editors->move(ValueRect(m_current));
}

void TXMLInspector::UpdateScrollBar() {
    QScrollBar* bar = verticalScrollBar();
    const int visible = VisibleRows();
    const int count = RowCount();
    // The flag makes any value change caused by setRange be read from the bar.
    m_settingScroll = true;
    if (visible < count) {
        bar->setPageStep(std::max(1, visible));
        bar->setSingleStep(1);
        bar->setRange(0, count - visible);
    } else {
        bar->setRange(0, 0);
    }
    m_settingScroll = false;
    // E.g. 30 rows, 8 visible and top 25: the top becomes 22.
    const int position = std::min(m_topRow, std::max(0, count - visible));
    if (position != m_topRow) {
        m_topRow = position;
        viewport()->update();
        if (m_current >= 0) m_editors->move(ValueRect(m_current));
    }
    m_settingScroll = true;
    bar->setValue(m_topRow);
    m_settingScroll = false;
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::recomputeMetrics() {
    const QFontMetrics fm(font());
    // Row height is the text height plus 3 px; cached caption widths depend on the font, so they
    // are dropped.
    m_rowHeight = fm.boundingRect(QStringLiteral("Wg")).height() + 3;
    m_captionWidths.clear();
    recountWidths();
}

int TXMLInspector::captionWidth(int index) {
    const TXMLPropEditor* e = Row(index);
    if (!e) return 0;
    const TXSDSchemaEditor* xsd = schemaEditor(e);
    // Schema rows are cached by their declaration's address, so rows of one declaration share an
    // entry; other editors are measured every time, since only schema rows are inserted.
    const void* key = xsd ? static_cast<const void*>(xsd->Declaration()) : static_cast<const void*>(e);
    auto it = m_captionWidths.constFind(key);
    int text;
    if (it != m_captionWidths.constEnd()) {
        text = *it;
    } else {
        text = QFontMetrics(font()).horizontalAdvance(e->GetCaption());
        if (xsd) m_captionWidths.insert(key, text);
    }
    // E.g. a 60 px caption at level 2 needs 60 + 20 + 20 = 100 px.
    return text + m_rows->Level(index) * kIndent + 20;
}

// m_widthCounts[w] counts the rows needing w px, and m_widest is the largest w still counted, so
// rows can be removed without measuring all again.
void TXMLInspector::countWidth(int index, int sign) {
    const int w = std::max(0, captionWidth(index));
    if (static_cast<size_t>(w) >= m_widthCounts.size()) m_widthCounts.resize(static_cast<size_t>(w) + 1, 0);
    m_widthCounts[static_cast<size_t>(w)] += sign;
    if (sign > 0) {
        m_widest = std::max(m_widest, w);
    } else if (w == m_widest) {
        // E.g. widths 80, 100, 100: removing one 100 keeps 100; removing the other walks down to
        // 80.
        while (m_widest > 0 && m_widthCounts[static_cast<size_t>(m_widest)] <= 0)
            --m_widest;
    }
}

void TXMLInspector::recountWidths() {
    m_widthCounts.clear();
    m_widest = 0;
    for (int i = 0; i < RowCount(); ++i)
        countWidth(i, +1);
}

// Widens the divider to the widest caption but to no more than half the control, and narrows it
// when over 20 px is spare; e.g. widest 150, width 240, middle 100 gives 120.
void TXMLInspector::AdjustMiddle() {
    const int widest = m_widest;
    if (m_middle < widest)
        SetMiddle(std::min(widest, width() / 2));
    else if (m_middle - widest > 20)
        SetMiddle(widest);
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::paintEvent(QPaintEvent* event) {
    if (m_rowHeight < 1) return;
    QPainter p(viewport());
    const QRect clip = event->rect();
    const int width = viewport()->width();
    // Only rows crossing the clip rectangle are painted.
    const int first = std::max(0, clip.top() / m_rowHeight);
    int last = clip.bottom() / m_rowHeight;
    int y = first * m_rowHeight;
    for (int r = first; r <= last; ++r, y += m_rowHeight) {
        const int index = m_topRow + r;
        if (index >= RowCount()) break;
        paintRow(p, index, y);
    }
    // The etched divider, then the empty area below the last row.
    const int rowsBottom = std::max(0, (RowCount() - m_topRow)) * m_rowHeight;
    if (rowsBottom < viewport()->height())
        p.fillRect(QRect(0, rowsBottom, width, viewport()->height() - rowsBottom), m_color);
    // The divider is drawn only as far down as the last row.
    const int divBottom = std::min(rowsBottom, viewport()->height());
    p.setPen(m_color.darker(140));
    p.drawLine(m_middle, 0, m_middle, divBottom);
    p.setPen(m_color.lighter(130));
    p.drawLine(m_middle + 1, 0, m_middle + 1, divBottom);
}

void TXMLInspector::paintRow(QPainter& p, int index, int y) {
    TXMLPropEditor* e = Row(index);
    if (!e) return;
    const int width = viewport()->width();
    const bool current = index == m_current;
    QFont font = this->font();
    // The owner may change the font, background and text colour of each row before it is painted.
    QColor background = current ? colorFromBgr(kCurrentRowBgr) : m_color;
    const quint32 warn = m_rows->CaptionColor(index);
    QColor textColor = warn != kNoColour ? colorFromBgr(warn) : palette().color(QPalette::WindowText);
    if (OnDrawProperty) {
        BusyScope busy(*this);
        OnDrawProperty(*this, index, *e, font, background, textColor);
    }
    p.setFont(font);
    // The current row's caption starts 1 px in, clear of its edge lines.
    const QRect caption(current ? 1 : 0, y, m_middle - (current ? 1 : 0), m_rowHeight);
    p.fillRect(QRect(0, y, m_middle, m_rowHeight), background);
    const int level = m_rows->Level(index);
    const bool expandable = m_rows->Expandable(index);
    const bool expanded = m_rows->Expanded(index);
    p.save();
    p.setClipRect(caption);
    if (m_newButtons) {
        // The box starts 2 px into the row's indent and the caption 11 px after it, matching the
        // click test in mousePressEvent.
        const int x = level * kIndent + 2;
        p.setPen(textColor);
        p.drawText(QRect(x + 11, y + 1, std::max(0, m_middle - x - 11), m_rowHeight - 1),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, e->GetCaption());
        if (expandable) {
            const int boxTop = y + (m_rowHeight - kBox) / 2;
            p.fillRect(QRect(x, boxTop, kBox, kBox), palette().color(QPalette::Base));
            p.setPen(palette().color(QPalette::WindowText));
            p.drawRect(QRect(x, boxTop, kBox - 1, kBox - 1));
            p.drawLine(x + 2, boxTop + 4, x + 6, boxTop + 4);
            if (!expanded) p.drawLine(x + 4, boxTop + 2, x + 4, boxTop + 6);
        }
    } else {
        // Two spaces per level; rows without children get two more, so captions line up with the
        // markers of expandable rows.
        QString text(2 * level + (expandable ? 0 : 2), u' ');
        if (expandable) text += expanded ? QStringLiteral("- ") : QStringLiteral("+");
        p.setPen(textColor);
        p.drawText(QRect(2, y + 1, m_middle - 2, m_rowHeight - 1),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text + e->GetCaption());
    }
    p.restore();

    const QRect value(m_middle + 2, y, std::max(0, width - m_middle - 2), m_rowHeight);
    QColor grid = m_color;
    // Grid lines are the button colour darkened by 16 per channel, clamped at zero.
    grid.setRgb(std::max(0, grid.red() - 16), std::max(0, grid.green() - 16), std::max(0, grid.blue() - 16));
    if (!current) {
        p.fillRect(QRect(m_middle, y, width - m_middle, m_rowHeight), m_color);
        // Expanded rows show no value in the grid.
        if (!expanded) {
            const QString shown = m_rows->DisplayValue(index);
            if (e->IsBoolean()) {
                QStyleOptionButton box;
                box.rect = QRect(value.left() + 3, y + 1, std::min(m_rowHeight - 2, 16), m_rowHeight - 2);
                box.state = QStyle::State_Enabled |
                            (TXMLPropEditor::IsChecked(shown) ? QStyle::State_On : QStyle::State_Off);
                style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, &p, viewport());
            } else if (!shown.isEmpty()) {
                p.save();
                p.setClipRect(value);
                p.setPen(m_propColor);
                p.drawText(value.adjusted(1, 1, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                           dotted(shown));
                p.restore();
            }
        }
        p.setPen(grid);
        p.drawLine(0, y + m_rowHeight - 1, width, y + m_rowHeight - 1);
    } else {
        // The current row's value area takes its band colour; the editor covers the value cell.
        p.fillRect(QRect(m_middle, y, width - m_middle, m_rowHeight), background);
        // A sunken edge along the bottom and right of the current band.
        p.setPen(palette().color(QPalette::Light));
        p.drawLine(0, y + m_rowHeight - 1, width - 1, y + m_rowHeight - 1);
        p.drawLine(width - 1, y - 2, width - 1, y + m_rowHeight - 1);
        p.setPen(palette().color(QPalette::Dark));
        p.drawLine(0, y - 1, width - 1, y - 1);
    }
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::keyPressEvent(QKeyEvent* event) {
    handleKey(event);
}

void TXMLInspector::inplaceKey(QKeyEvent* event) {
    handleKey(event);
}

// Keys from the grid and from the in-place editors both arrive here.
void TXMLInspector::handleKey(QKeyEvent* event) {
    if (OnKeyDown) {
        BusyScope busy(*this);
        // A handler returning true consumes the key.
        if (OnKeyDown(*this, *event)) return;
    }
    const bool plain = noModifier(event);
    const bool ctrlAlone =
        (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) ==
        Qt::ControlModifier;
    const bool keypad = (event->modifiers() & Qt::KeypadModifier) != 0;
    const int visible = VisibleRows();
    event->accept();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down:
        // SetCurrent clamps, so Down on the last row stays there.
        SetCurrent(m_current + 1);
        return;
    case Qt::Key_Up:
        SetCurrent(std::max(0, m_current - 1));
        return;
    case Qt::Key_Space:
        Toggle();
        return;
    case Qt::Key_PageUp:
        // Plain PageUp jumps to the nearest expandable row; with a modifier it moves a page less 3
        // rows, e.g. 7 rows with 10 visible.
        SetCurrent(plain ? nearestExpandable(m_current, -1) : m_current - visible + 3);
        return;
    case Qt::Key_PageDown:
        SetCurrent(plain ? nearestExpandable(m_current, +1) : m_current + visible - 3);
        return;
    case Qt::Key_Home:
        // Plain Home and End stay within the current level; with a modifier they go to the first
        // or last row.
        if (m_current >= 0) SetCurrent(plain ? levelEdge(-1) : 0);
        return;
    case Qt::Key_End:
        if (m_current >= 0) SetCurrent(plain ? levelEdge(+1) : RowCount() - 1);
        return;
    case Qt::Key_Left:
        if (ctrlAlone && m_rows->Expanded(m_current)) Toggle();
        return;
    case Qt::Key_Right:
        if (ctrlAlone && m_rows->Expandable(m_current) && !m_rows->Expanded(m_current)) Toggle();
        return;
    case Qt::Key_Plus:
    case Qt::Key_Minus:
        if (keypad) {
            const bool expanded = m_rows->Expanded(m_current);
            // Keypad plus expands only a collapsed row and minus collapses only an expanded one.
            if (plain && m_rows->Expandable(m_current) && expanded == (event->key() == Qt::Key_Minus))
                Toggle();
            return;
        }
        break;
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
        // Modifier keys alone are left for other widgets.
        event->ignore();
        return;
    default:
        break;
    }
    // Any other key moves past an expandable row, otherwise it is left unaccepted.
    if (m_rows->Expandable(m_current))
        SetCurrent(m_current + 1);
    else
        event->ignore();
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // Within 2 px of the divider a left press starts dragging it.
    if (std::abs(pos.x() - m_middle) < 3 && event->button() == Qt::LeftButton) {
        m_draggingDivider = true;
        return;
    }
    if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
    // Computed without RowAt, so a click below the last row selects the last row once SetCurrent
    // clamps.
    const int row = pos.y() / std::max(1, m_rowHeight) + m_topRow;
    // A failed commit keeps the old row and ends the click here.
    if (!SetCurrent(row)) return;
    if (m_current < 0) return;
    const int inBox = pos.x() - m_rows->Level(m_current) * kIndent;
    // The box spans kBox px from level * kIndent + 2, so offsets 1..11 cover it with a little
    // slack.
    if (m_newButtons && inBox >= 1 && inBox <= 11) {
        Toggle();
        return;
    }
    // Only a left press starts drag selection.
    m_tracking = event->button() == Qt::LeftButton;
    m_editors->setInspectorClickTime(QDateTime::currentMSecsSinceEpoch());
}

void TXMLInspector::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (m_draggingDivider) {
        // SetMiddle keeps the divider within its range.
        SetMiddle(pos.x());
        return;
    }
    viewport()->setCursor(std::abs(pos.x() - m_middle) < 3 ? Qt::SplitHCursor : Qt::ArrowCursor);
    if (m_tracking && (event->buttons() & Qt::LeftButton)) {
        const int row = RowAt(pos.y());
        // While dragging with the left button, the current row follows the pointer.
        if (row >= 0 && row != m_current) SetCurrent(row);
    }
}

void TXMLInspector::mouseReleaseEvent(QMouseEvent*) {
    m_draggingDivider = false;
    m_tracking = false;
}

// The press before it already selected the row, so the double click toggles that row.
void TXMLInspector::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (std::abs(pos.x() - m_middle) < 3) return;
    Toggle();
}

void TXMLInspector::wheelEvent(QWheelEvent* event) {
    // Does nothing while a value list of the editor is open.
    if (m_editors->listOpen()) return;
    const int delta = event->angleDelta().y();
    if (delta == 0) return;
    // Each wheel event scrolls two rows, whatever the size of the turn.
    ScrollTo(m_topRow + (delta > 0 ? -2 : 2));
    event->accept();
}

// ---------------------------------------------------------------------------------------------------
QString TXMLInspector::HintAt(const QPoint& pos) {
    const int row = RowAt(pos.y());
    if (row < 0 || pos.x() <= m_middle) return {};
    TXMLPropEditor* e = Row(row);
    QString text = m_rows->Expanded(row) ? QString() : m_rows->DisplayValue(row);
    if (text.isEmpty() || e->IsBoolean()) return {};
    if (!text.contains(u'\n')) {
        const int cell = viewport()->width() - m_middle - 2;
        if (QFontMetrics(font()).horizontalAdvance(text) < cell - 1) return {};
    }
    if (OnHint) {
        BusyScope busy(*this);
        OnHint(*this, *e, text);
    }
    return text;
}

bool TXMLInspector::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = HintAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            const int row = RowAt(help->pos().y());
            const QRect cell = ValueRect(row);
            // The tip sits over the value cell and is given that cell as its area.
            QToolTip::showText(viewport()->mapToGlobal(cell.topLeft() + QPoint(-1, -2)), text, viewport(),
                               cell);
        }
        // Returning true keeps the default tooltip handling from running.
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// ---------------------------------------------------------------------------------------------------
void TXMLInspector::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Re-clamps the divider to the new width.
    SetMiddle(m_middle);
    // Captions cut short by a narrow control (rows built before it was laid out) get their room now.
    if (m_middle < m_widest) AdjustMiddle();
    UpdateScrollBar();
    viewport()->update();
    if (m_current >= 0) m_editors->move(ValueRect(m_current));
}

void TXMLInspector::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // A font change alters the row height and caption widths, then the editor is rebuilt in
        // place.
        recomputeMetrics();
        UpdateScrollBar();
        viewport()->update();
        placeEditor(true);
    }
}

void TXMLInspector::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    m_scrollUpdates = true;
    // Metrics are taken again once the widget is shown with its final font.
    recomputeMetrics();
    UpdateScrollBar();
}

void TXMLInspector::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // Focus landing on the inspector passes on to the current row's editor.
    if (m_current >= 0) m_editors->takeFocus();
}

// ---------------------------------------------------------------------------------------------------
bool TXMLInspector::inplaceCommit(bool reload) {
    return Commit(reload);
}

// Stores a value as given, skipping the mask filter; refused without a current row or when the
// inspector is read-only.
bool TXMLInspector::inplaceCommitValue(const QString& value) {
    if (m_current < 0 || m_readOnly) return false;
    return storeValue(value, true);
}

void TXMLInspector::inplaceCycle() {
    if (m_readOnly) return;
    try {
        CycleCurrent();
    } catch (const EQrtError& failure) {
        // After a failure the editor is reloaded, so it shows the value actually stored.
        UpdateEditor(false);
        showFailure(failure.message());
    }
}

void TXMLInspector::inplaceButton() {
    if (OnButton) {
        BusyScope busy(*this);
        OnButton(*this);
    }
}

// A failing value list is reported and gives an empty list.
QStringList TXMLInspector::inplaceValues() {
    TXMLPropEditor* e = CurrentEditor();
    if (!e) return {};
    try {
        return e->ValueList();
    } catch (const EQrtError& failure) {
        showFailure(failure.message());
        return {};
    }
}

void TXMLInspector::inplaceReload() {
    UpdateEditor(false);
}

QString TXMLInspector::inplaceFullValue() {
    if (m_current < 0) return {};
    const TXSDSchemaEditor* xsd = schemaEditor(CurrentEditor());
    // Schema rows give their stored value and others their display value; neither goes through
    // dotted, so line breaks are kept.
    return xsd ? xsd->StoredValue() : m_rows->DisplayValue(m_current);
}

} // namespace qv
