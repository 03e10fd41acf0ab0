#pragma once
// The visible rows of a record's form in display order, over a SchemaRowTree: what a scrolling view
// paints and moves through. Expanding or collapsing splices the children in or out of the flat list,
// so a large record costs rows only for its expanded parts, and the shown value and warning colour of
// each row are cached until the record changes (the inspector context's generation moves on).
#include "schema/schemarows.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace qv {

// Where a row sits: the captions from the top row down to it, each with its occurrence among the
// siblings of the same caption, so that the second "Кредит" is found again after a rebuild.
struct RowPathStep {
    QString caption;
    int occurrence = 0;
    bool operator==(const RowPathStep&) const = default;
};
using RowPath = std::vector<RowPathStep>;

class SchemaRowList {
public:
    explicit SchemaRowList(XMLInspectorContext& inspector);

    // Rebuilds the top rows (collapsed) for `data`; the flat list is the top rows. Failures as
    // SchemaRowTree::SetData (the rows made before the failure stay).
    void SetData(const TXMLNode* schemaElement, TXMLNode* data, const QString& ownerName = {});
    // Drops every row (and with it every pointer into the record).
    void Clear();

    const SchemaRowTree& Tree() const { return m_tree; }
    TXMLNode* Data() const { return m_tree.Data(); }
    int Count() const { return static_cast<int>(m_rows.size()); }
    SchemaTreeRow* Row(int index) const {
        return index >= 0 && index < Count() ? m_rows[static_cast<size_t>(index)] : nullptr;
    }
    int Level(int index) const;
    bool Expandable(int index) const;
    bool Expanded(int index) const;
    // The index after the last row below `index` (its subtree's end in the flat list).
    int SubtreeEnd(int index) const;

    // Expands a collapsed row (its children inserted right after it) or collapses an expanded one.
    // Returns the change of Count(): > 0 rows added, < 0 removed, 0 for a row that is not expandable.
    // A failure while building the children is swallowed: the rows built before it stay, and its
    // message is kept in LastExpandError() (empty when the last toggle went well).
    int Toggle(int index);
    const QString& LastExpandError() const { return m_lastExpandError; }

    // Expand-all from `start`, in one pass with the end state of visiting every row of the range and
    // toggling it: the range is every row for start 0, else the start row and the rows below it. The
    // first expandable row of the range decides: collapsed -> every row of the range ends expanded
    // (down to the leaves), expanded -> every row of the range ends collapsed. Expansion failures are
    // swallowed as in Toggle. Returns the new Count(). As with the visiting walk, "decides" means the
    // first row that has or gets children; an expandable row without children just flips its mark, and
    // when expanding, an expanded row met on the way is built anew.
    int ExpandAll(int start);

    RowPath PathOf(int index) const;
    // Finds a path again, expanding the rows on the way: each step is searched among the children of
    // the previous match; a missing occurrence takes the last one of that caption; a missing caption
    // ends the search with the previous match. Returns the index found, 0 when even the first step is
    // not found, -1 when there are no rows.
    int FindPath(const RowPath& path);

    // The row editor's shown value, cached until the record changes. Expanded rows show nothing.
    const QString& DisplayValue(int index);
    // GetCaptionColor, cached alike.
    quint32 CaptionColor(int index);

private:
    // Expands a collapsed row in the tree only; a failure keeps the rows built so far and its message.
    void Expand(SchemaTreeRow* row);
    void Refresh(SchemaTreeRow& row);

    XMLInspectorContext& m_inspector;
    SchemaRowTree m_tree;
    std::vector<SchemaTreeRow*> m_rows;
    QString m_lastExpandError;
};

} // namespace qv
