#include "schema/schemarowlist.h"

#include <algorithm>

namespace qv {

SchemaRowList::SchemaRowList(XMLInspectorContext& inspector) : m_inspector(inspector), m_tree(inspector) {}

void SchemaRowList::SetData(const TXMLNode* schemaElement, TXMLNode* data, const QString& ownerName) {
    m_rows.clear();
    m_lastExpandError.clear();
    const auto takeTop = [this] {
        m_rows.reserve(static_cast<size_t>(m_tree.TopCount()));
        for (int i = 0; i < m_tree.TopCount(); ++i)
            m_rows.push_back(m_tree.Top(i));
    };
    try {
        m_tree.SetData(schemaElement, data, ownerName);
    } catch (...) {
        takeTop();
        throw;
    }
    takeTop();
}

void SchemaRowList::Clear() {
    m_rows.clear();
    m_tree.Clear();
    m_lastExpandError.clear();
}

int SchemaRowList::Level(int index) const {
    const SchemaTreeRow* row = Row(index);
    return row ? row->m_level : -1;
}

bool SchemaRowList::Expandable(int index) const {
    const SchemaTreeRow* row = Row(index);
    return row && row->m_expandable;
}

bool SchemaRowList::Expanded(int index) const {
    const SchemaTreeRow* row = Row(index);
    return row && row->m_expanded;
}

int SchemaRowList::SubtreeEnd(int index) const {
    const SchemaTreeRow* row = Row(index);
    if (!row) return index;
    int end = index + 1;
    while (end < Count() && m_rows[static_cast<size_t>(end)]->m_level > row->m_level)
        ++end;
    return end;
}

void SchemaRowList::Expand(SchemaTreeRow* row) {
    try {
        m_tree.Expand(row);
    } catch (const EQrtError& e) {
        // The rows built before the failure stay; the view may tell why the rest is missing.
        m_lastExpandError = e.message();
    }
}

int SchemaRowList::Toggle(int index) {
    SchemaTreeRow* row = Row(index);
    if (!row || !row->m_expandable) return 0;
    m_lastExpandError.clear();
    row->m_shownAt = 0;
    const auto at = m_rows.begin() + index + 1;
    if (row->m_expanded) {
        // The flat entries go first: collapsing frees the rows they point at.
        const int end = SubtreeEnd(index);
        m_rows.erase(at, m_rows.begin() + end);
        m_tree.Collapse(row);
        return index + 1 - end;
    }
    Expand(row);
    std::vector<SchemaTreeRow*> children;
    children.reserve(row->m_children.size());
    for (SchemaTreeRow& child : row->m_children)
        children.push_back(&child);
    m_rows.insert(at, children.begin(), children.end());
    return static_cast<int>(children.size());
}

int SchemaRowList::ExpandAll(int start) {
    m_lastExpandError.clear();
    if (start < 0 || start >= Count()) return Count();
    const int end = start > 0 ? SubtreeEnd(start) : Count();

    // Until a row changes the count, toggling only flips expandable rows that have no children; the
    // first row that has (or gets) children decides the direction.
    int first = start;
    int direction = 0;
    for (; first < end; ++first) {
        SchemaTreeRow* row = m_rows[static_cast<size_t>(first)];
        if (!row->m_expandable) continue;
        row->m_shownAt = 0;
        if (row->m_expanded) {
            if (!row->m_children.empty()) {
                direction = -1;
                break;
            }
            m_tree.Collapse(row);
        } else {
            Expand(row);
            if (!row->m_children.empty()) {
                direction = 1;
                break;
            }
        }
    }
    if (direction == 0) return Count();

    // The rest of the range is rebuilt into a new flat list in one pass. The old entries of a subtree
    // are skipped before its rows are freed.
    std::vector<SchemaTreeRow*> out;
    out.reserve(m_rows.size());
    out.insert(out.end(), m_rows.begin(), m_rows.begin() + first);
    std::vector<SchemaTreeRow*> pending;
    const auto appendExpandedBelow = [&](SchemaTreeRow* top) {
        for (auto it = top->m_children.rbegin(); it != top->m_children.rend(); ++it)
            pending.push_back(&*it);
        while (!pending.empty()) {
            SchemaTreeRow* row = pending.back();
            pending.pop_back();
            out.push_back(row);
            if (!row->m_expandable) continue;
            Expand(row);
            for (auto it = row->m_children.rbegin(); it != row->m_children.rend(); ++it)
                pending.push_back(&*it);
        }
    };
    for (int j = first; j < end;) {
        SchemaTreeRow* row = m_rows[static_cast<size_t>(j)];
        const bool deciding = j == first;
        j = SubtreeEnd(j);
        out.push_back(row);
        if (!row->m_expandable) continue;
        row->m_shownAt = 0;
        if (direction < 0) {
            // A collapsed row is expanded and, when that added rows, collapsed back.
            if (row->m_expanded) {
                m_tree.Collapse(row);
            } else {
                Expand(row);
                if (!row->m_children.empty()) m_tree.Collapse(row);
            }
            continue;
        }
        if (!deciding) {
            if (row->m_expanded && row->m_children.empty()) {
                m_tree.Collapse(row);
                continue;
            }
            // An expanded row is collapsed and expanded again: its rows are built anew.
            if (row->m_expanded) m_tree.Collapse(row);
            Expand(row);
        }
        appendExpandedBelow(row);
    }
    out.insert(out.end(), m_rows.begin() + end, m_rows.end());
    m_rows.swap(out);
    return Count();
}

RowPath SchemaRowList::PathOf(int index) const {
    RowPath path;
    for (const SchemaTreeRow* row = Row(index); row; row = row->m_parent) {
        RowPathStep step{row->m_editor->GetCaption(), 0};
        for (int k = 0; k < row->m_index; ++k) {
            const SchemaTreeRow* sibling =
                row->m_parent ? &row->m_parent->m_children[static_cast<size_t>(k)] : m_tree.Top(k);
            if (sibling->m_editor->GetCaption() == step.caption) ++step.occurrence;
        }
        path.push_back(std::move(step));
    }
    std::reverse(path.begin(), path.end());
    return path;
}

int SchemaRowList::FindPath(const RowPath& path) {
    if (m_rows.empty()) return -1;
    int found = -1;
    for (size_t s = 0; s < path.size(); ++s) {
        const RowPathStep& step = path[s];
        const int level = found < 0 ? 0 : Level(found) + 1;
        const int end = found < 0 ? Count() : SubtreeEnd(found);
        int match = -1;
        int seen = 0;
        for (int i = found + 1; i < end; ++i) {
            const SchemaTreeRow* row = m_rows[static_cast<size_t>(i)];
            if (row->m_level != level || row->m_editor->GetCaption() != step.caption) continue;
            match = i;
            if (seen++ == step.occurrence) break;
        }
        if (match < 0) break;
        found = match;
        if (s + 1 < path.size() && Expandable(found) && !Expanded(found)) Toggle(found);
    }
    return found < 0 ? 0 : found;
}

void SchemaRowList::Refresh(SchemaTreeRow& row) {
    const quint64 now = m_inspector.generation();
    if (row.m_shownAt == now) return;
    row.m_shownAt = now;
    TXMLPropEditor* editor = row.m_editor.get();
    try {
        if (row.m_expanded) {
            row.m_shown.clear();
            row.m_colour = editor->GetCaptionColor();
        } else {
            row.m_shown = editor->GetDisplayValue();
            row.m_colour = editor->CaptionColorFor(row.m_shown);
        }
    } catch (const EQrtError&) {
        // A value that cannot be made (a broken schema below a group) is shown empty, not thrown at
        // the painting view; expanding the row tells the reason.
        row.m_shown.clear();
        row.m_colour = kNoColour;
    }
}

const QString& SchemaRowList::DisplayValue(int index) {
    static const QString kNothing;
    SchemaTreeRow* row = Row(index);
    if (!row) return kNothing;
    Refresh(*row);
    return row->m_shown;
}

quint32 SchemaRowList::CaptionColor(int index) {
    SchemaTreeRow* row = Row(index);
    if (!row) return kNoColour;
    Refresh(*row);
    return row->m_colour;
}

} // namespace qv
