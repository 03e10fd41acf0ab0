#pragma once
// TXMLInspector: the two-column control in which every record and query is filled in. Captions of the
// XSD declarations on the left, indented by level, values on the right, one of them edited in place.
// Rows come from the row editors of the schema model; the owner reacts through the On... events.
#include "schema/schemarowlist.h"
#include "ui/inplaceeditors.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QHash>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace qv {

class TXMLInspector : public QAbstractScrollArea, private InplaceHost {
    Q_OBJECT
public:
    explicit TXMLInspector(QWidget* parent = nullptr);
    ~TXMLInspector() override;

    // ---- Events (the owner's handlers; all optional).
    std::function<void(TXMLInspector&, TXMLNode* oldNode, TXMLNode* newNode)> OnNewNode;
    std::function<void(TXMLInspector&, TXMLPropEditor& prop, QString& hint)> OnHint;
    std::function<void(TXMLInspector&, TXMLPropEditor& prop, bool& canChange, QString& value)> OnChanging;
    std::function<void(TXMLInspector&, TXMLPropEditor& prop)> OnChange;
    // `color` is the caption cell's background, `captionColor` the caption's text colour.
    std::function<void(TXMLInspector&, int row, TXMLPropEditor& prop, QFont& font, QColor& color,
                       QColor& captionColor)>
        OnDrawProperty;
    std::function<void(TXMLInspector&)> OnButton;
    std::function<void(TXMLInspector&, TXMLPropEditor& prop)> OnSelectNode;
    std::function<void(TXMLInspector&, TXMLPropEditor& prop, QString& editMask)> OnGetMaskEvent;
    // Sees every key the control handles, the ones the in-place editor passes on included; answering
    // true consumes it.
    std::function<bool(TXMLInspector&, QKeyEvent& key)> OnKeyDown;
    std::function<void(TXMLInspector&)> OnEnter;
    std::function<void(TXMLInspector&)> OnExit;
    // How failures are shown to the operator (a message box unless replaced; tests replace it).
    std::function<void(const QString& message)> ShowError;
    // OnGetDictionary, OnPatternError, OnNotInListError and OnChangeValue are the context's.
    XMLInspectorContext& Context() { return m_context; }

    // ---- Properties.
    QColor PropColor() const { return m_propColor; }
    void SetPropColor(const QColor& color);
    QColor Color() const { return m_color; }
    void SetColor(const QColor& color);
    bool NewButtons() const { return m_newButtons; }
    void SetNewButtons(bool on);
    int Middle() const { return m_middle; }
    void SetMiddle(int middle);
    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool readOnly);
    int Current() const { return m_current; }
    int RowHeight() const { return m_rowHeight; }
    int TopRow() const { return m_topRow; }
    int RowCount() const;
    int VisibleRows() const;

    // ---- Data. The schema is the declaration of the element given to SetNode.
    const TXMLNode* Schema() const { return m_schema; }
    // Takes effect at the next SetNode or Rebuild.
    void SetSchema(const TXMLNode* declaration);
    TXMLNode* Data() const { return m_data; }
    // Shows `node` (nullptr: nothing), keeping the current row by its path. Rebuild failures propagate.
    // Called while a commit or handler of this control runs, the old rows are let go at once (no pointer
    // into the old record is used again) and the new ones are built once that call has returned.
    void SetNode(TXMLNode* node);
    // Rebuilds the rows of the same node (after elements were added or removed), keeping the current row.
    void Rebuild();

    TXMLPropEditor* Row(int index) const;
    TXMLPropEditor* CurrentEditor() const { return Row(m_current); }
    int RowLevel(int index) const;
    bool RowExpandable(int index) const;
    bool RowExpanded(int index) const;
    RowPath RowPathOf(int index) const;

    bool SetCurrent(int index);
    void Toggle();
    // Pushes a pending edit; false when the value was refused (the operator has been told).
    bool Commit(bool reload);
    // The value that follows the current one in its list. Failures reach the caller.
    void CycleCurrent();
    // Expands (or collapses, when the first group of the range is expanded) every row from `start` on.
    void ExpandAll(int start = 0);

    // The hint for a point of the viewport; empty when none is shown there.
    QString HintAt(const QPoint& viewportPos);
    InplaceEditors& Editors() { return *m_editors; }
    // The row at a viewport y, or -1.
    int RowAt(int y) const;
    QRect ValueRect(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // InplaceHost
    void inplaceKey(QKeyEvent* event) override;
    bool inplaceCommit(bool reload) override;
    bool inplaceCommitValue(const QString& value) override;
    void inplaceCycle() override;
    void inplaceButton() override;
    QStringList inplaceValues() override;
    void inplaceReload() override;
    QString inplaceFullValue() override;

    // Commit or handler on the stack: rebuilds and frees wait until it returns.
    class BusyScope;
    void leaveBusy();
    void whenIdle(std::function<void()> step);

    void handleKey(QKeyEvent* event);
    bool storeValue(const QString& typed, bool reload);
    void showFailure(const QString& message);
    void UpdateEditor(bool activate);
    InplaceRow editorRow(int index);
    void placeEditor(bool repaint);
    void rebuildFor(TXMLNode* node, const RowPath& path);
    void retireRows();
    void ScrollTo(int top);
    void UpdateScrollBar();
    void AdjustMiddle();
    void recomputeMetrics();
    int captionWidth(int index);
    void countWidth(int index, int sign);
    void recountWidths();
    void paintRow(QPainter& p, int index, int y);
    void toggleRow(int index);
    int nearestExpandable(int from, int step) const;
    int levelEdge(int step) const;

    XMLInspectorContext m_context;
    std::unique_ptr<SchemaRowList> m_rows;
    // Rows let go while a commit or handler was running, freed when it has returned.
    std::vector<std::unique_ptr<SchemaRowList>> m_retired;
    std::vector<std::function<void()>> m_pending;
    int m_busy = 0;
    bool m_forgetSchemas = false;

    const TXMLNode* m_schema = nullptr;
    TXMLNode* m_data = nullptr;
    InplaceEditors* m_editors = nullptr;

    QColor m_propColor;
    QColor m_color;
    bool m_newButtons = true;
    bool m_readOnly = false;
    int m_middle = 85;
    int m_current = -1;
    int m_topRow = 0;
    int m_rowHeight = 16;
    bool m_draggingDivider = false;
    bool m_tracking = false;
    bool m_committing = false;
    bool m_destroying = false;
    bool m_scrollUpdates = false;
    bool m_settingScroll = false;

    // Caption text widths by declaration (captions repeat over thousands of rows), and how many rows
    // need each total width, so that the widest row is known without measuring every caption.
    QHash<const void*, int> m_captionWidths;
    std::vector<int> m_widthCounts;
    int m_widest = 0;
};

} // namespace qv
