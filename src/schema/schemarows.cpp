#include "schema/schemarows.h"

namespace qv {

void SchemaRowTree::Fill(std::vector<SchemaTreeRow>& rows, SchemaTreeRow* parent,
                         const std::function<void(const PropEditorSink&)>& fill) {
    std::vector<std::unique_ptr<TXMLPropEditor>> editors;
    const auto make = [&] {
        rows.clear();
        rows.reserve(editors.size());
        for (auto& editor : editors) {
            SchemaTreeRow& row = rows.emplace_back();
            row.m_expandable = (editor->GetAttributes() & paHasChildren) != 0;
            row.m_editor = std::move(editor);
            row.m_parent = parent;
            row.m_level = parent ? parent->m_level + 1 : 0;
            row.m_index = static_cast<int>(rows.size()) - 1;
        }
    };
    try {
        fill([&editors](std::unique_ptr<TXMLPropEditor> e) { editors.push_back(std::move(e)); });
    } catch (...) {
        make();
        throw;
    }
    make();
}

void SchemaRowTree::Clear() {
    m_top.clear();
    m_data = nullptr;
}

void SchemaRowTree::SetData(const TXMLNode* schemaElement, TXMLNode* data, const QString& ownerName) {
    m_top.clear();
    m_schema = schemaElement;
    m_data = data;
    if (!data) return;
    if (!schemaElement) throw EQrtError(QStringLiteral("No XSD schema assigned for ") + ownerName);
    Fill(m_top, nullptr, [&](const PropEditorSink& add) {
        int position = 0;
        TXSDSchemaEditor::BuildRows(schemaElement, data, position, m_inspector, add);
    });
}

void SchemaRowTree::Expand(SchemaTreeRow* row) {
    if (!row || !row->m_expandable) return;
    row->m_expanded = true;
    Fill(row->m_children, row, [row](const PropEditorSink& add) { row->m_editor->EnumChildren(add); });
}

void SchemaRowTree::Collapse(SchemaTreeRow* row) {
    if (!row) return;
    row->m_children.clear();
    row->m_expanded = false;
}

int SchemaRowTree::ExpandAll(SchemaTreeRow* from) {
    // Iterative, so deep records cannot exhaust the stack.
    int count = 0;
    std::vector<SchemaTreeRow*> pending;
    if (from) {
        pending.push_back(from);
    } else {
        for (auto it = m_top.rbegin(); it != m_top.rend(); ++it)
            pending.push_back(&*it);
    }
    while (!pending.empty()) {
        SchemaTreeRow* row = pending.back();
        pending.pop_back();
        ++count;
        if (row->m_expandable && !row->m_expanded) Expand(row);
        for (auto it = row->m_children.rbegin(); it != row->m_children.rend(); ++it)
            pending.push_back(&*it);
    }
    return count;
}

void SchemaRowTree::ForEach(const std::function<void(SchemaTreeRow&)>& visit) const {
    std::vector<SchemaTreeRow*> pending;
    for (auto it = m_top.rbegin(); it != m_top.rend(); ++it)
        pending.push_back(const_cast<SchemaTreeRow*>(&*it));
    while (!pending.empty()) {
        SchemaTreeRow* row = pending.back();
        pending.pop_back();
        visit(*row);
        for (auto it = row->m_children.rbegin(); it != row->m_children.rend(); ++it)
            pending.push_back(&*it);
    }
}

} // namespace qv
