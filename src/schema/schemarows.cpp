#include "schema/schemarows.h"

namespace qv {

std::unique_ptr<TSchemaRow> TSchemaRowTree::MakeRow(std::unique_ptr<TXMLPropEditor> editor, TSchemaRow* parent,
                                                    int index) {
    auto row = std::make_unique<TSchemaRow>();
    row->m_expandable = (editor->GetAttributes() & paHasChildren) != 0;
    row->m_editor = std::move(editor);
    row->m_parent = parent;
    row->m_level = parent ? parent->m_level + 1 : 0;
    row->m_index = index;
    return row;
}

void TSchemaRowTree::Clear() {
    m_top.clear();
    m_data = nullptr;
}

void TSchemaRowTree::SetData(const TXMLNode* schemaElement, TXMLNode* data, const QString& ownerName) {
    m_top.clear();
    m_schema = schemaElement;
    m_data = data;
    if (!data) return;
    if (!schemaElement) throw EQrtError(QStringLiteral("No XSD schema assigned for ") + ownerName);
    int position = 0;
    TXSDSchemaEditor::BuildRows(schemaElement, data, position, m_inspector, [this](std::unique_ptr<TXMLPropEditor> e) {
        m_top.push_back(MakeRow(std::move(e), nullptr, TopCount()));
    });
}

void TSchemaRowTree::Expand(TSchemaRow* row) {
    if (!row || !row->m_expandable) return;
    row->m_children.clear();
    row->m_expanded = true;
    row->m_editor->EnumChildren([this, row](std::unique_ptr<TXMLPropEditor> e) {
        row->m_children.push_back(MakeRow(std::move(e), row, row->ChildCount()));
    });
}

void TSchemaRowTree::Collapse(TSchemaRow* row) {
    if (!row) return;
    row->m_children.clear();
    row->m_expanded = false;
}

int TSchemaRowTree::ExpandAll(TSchemaRow* from) {
    // Iterative, so deep records cannot exhaust the stack.
    int count = 0;
    std::vector<TSchemaRow*> pending;
    if (from) {
        pending.push_back(from);
    } else {
        for (auto it = m_top.rbegin(); it != m_top.rend(); ++it) pending.push_back(it->get());
    }
    while (!pending.empty()) {
        TSchemaRow* row = pending.back();
        pending.pop_back();
        ++count;
        if (row->m_expandable && !row->m_expanded) Expand(row);
        for (auto it = row->m_children.rbegin(); it != row->m_children.rend(); ++it) pending.push_back(it->get());
    }
    return count;
}

void TSchemaRowTree::ForEach(const std::function<void(TSchemaRow&)>& visit) const {
    std::vector<TSchemaRow*> pending;
    for (auto it = m_top.rbegin(); it != m_top.rend(); ++it) pending.push_back(it->get());
    while (!pending.empty()) {
        TSchemaRow* row = pending.back();
        pending.pop_back();
        visit(*row);
        for (auto it = row->m_children.rbegin(); it != row->m_children.rend(); ++it) pending.push_back(it->get());
    }
}

} // namespace qv
