#pragma once
// The rows of one record shown against its schema, as a tree a view model can serve directly: each
// row owns its editor and, once expanded, its child rows. Child rows are built on demand and rebuilt
// when asked (after an element was added or removed).
#include "schema/schemaeditor.h"

#include <memory>
#include <vector>

namespace qv {

class SchemaTreeRow {
public:
    SchemaTreeRow() = default;
    SchemaTreeRow(SchemaTreeRow&&) noexcept = default;
    SchemaTreeRow& operator=(SchemaTreeRow&&) noexcept = default;

    TXMLPropEditor* Editor() const { return m_editor.get(); }
    SchemaTreeRow* Parent() const { return m_parent; }
    int Level() const { return m_level; }
    // The row has HasChildren (may be expanded).
    bool Expandable() const { return m_expandable; }
    bool Expanded() const { return m_expanded; }
    int ChildCount() const { return static_cast<int>(m_children.size()); }
    SchemaTreeRow* Child(int index) const {
        return index >= 0 && index < ChildCount()
                   ? const_cast<SchemaTreeRow*>(&m_children[static_cast<size_t>(index)])
                   : nullptr;
    }
    int IndexInParent() const { return m_index; }

private:
    friend class SchemaRowTree;
    friend class SchemaRowList;
    std::unique_ptr<TXMLPropEditor> m_editor;
    SchemaTreeRow* m_parent = nullptr;
    int m_level = 0;
    int m_index = 0;
    // What a view shows for the row, valid while the inspector's generation is m_shownAt (0: never).
    quint32 m_colour = kNoColour;
    bool m_expandable = false;
    bool m_expanded = false;
    quint64 m_shownAt = 0;
    QString m_shown;
    // Rows are kept by value: their addresses stay fixed until the parent is expanded again or collapsed.
    std::vector<SchemaTreeRow> m_children;
};

class SchemaRowTree {
public:
    explicit SchemaRowTree(XMLInspectorContext& inspector) : m_inspector(inspector) {}

    // Rebuilds the top rows for the element `data` described by `schemaElement`. Throws EQrtError
    // "No XSD schema assigned for <ownerName>" without a declaration, and the row building's failures.
    void SetData(const TXMLNode* schemaElement, TXMLNode* data, const QString& ownerName = {});
    void Clear();

    const TXMLNode* Schema() const { return m_schema; }
    TXMLNode* Data() const { return m_data; }
    XMLInspectorContext& Inspector() const { return m_inspector; }

    int TopCount() const { return static_cast<int>(m_top.size()); }
    SchemaTreeRow* Top(int index) const {
        return index >= 0 && index < TopCount()
                   ? const_cast<SchemaTreeRow*>(&m_top[static_cast<size_t>(index)])
                   : nullptr;
    }

    // Builds (again) the children of an expandable row and marks it expanded. A failure keeps the rows
    // added before it and propagates.
    void Expand(SchemaTreeRow* row);
    // Frees the children and marks the row collapsed.
    void Collapse(SchemaTreeRow* row);
    // Expands every expandable row below `from` (the whole tree for nullptr); returns the number of rows.
    int ExpandAll(SchemaTreeRow* from = nullptr);
    // Calls `visit` for every built row in display order.
    void ForEach(const std::function<void(SchemaTreeRow&)>& visit) const;

private:
    // Builds rows from the editors handed over by `fill`; a failure keeps the rows made so far and
    // propagates.
    static void Fill(std::vector<SchemaTreeRow>& rows, SchemaTreeRow* parent,
                     const std::function<void(const PropEditorSink&)>& fill);

    XMLInspectorContext& m_inspector;
    const TXMLNode* m_schema = nullptr;
    TXMLNode* m_data = nullptr;
    std::vector<SchemaTreeRow> m_top;
};

} // namespace qv
