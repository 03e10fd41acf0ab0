#pragma once
// Row editors: the objects behind the rows of the schema-driven form. Each binds one node of a record's
// XML tree to the XSD declaration describing it and answers what a view asks about that row (caption,
// shown value, child rows, value list, allowed characters, length, flags, warning colour) and stores a
// new value after checking it. Editors keep pointers into both trees and never copy them, so the trees
// must outlive the editors. Nothing here depends on widgets: a model/view inspector drives the editors
// and never touches the XML itself.
#include "common/errors.h"
#include "schema/xsdschema.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace qv {

class TXMLPropEditor;
class TXSDSchemaEditor;

// Colours answered by GetCaptionColor.
inline constexpr quint32 kNoColour = 0x1FFFFFFF;
inline constexpr quint32 kColourRed = 255;

// The texts of the value check.
QString MsgValueNotInList(const QString& value); // "Значения %s нет в списке"
QString MsgValueNotForField(const QString& value, const QString& explanation); // value + explanation
QString MsgDateFormat();      // "Дата должна соответствовать..."
QString MsgMaxLengthPrefix(); // "Длина поля в символах не..."

// A refusal the owner has already told the operator about: nothing more is to be shown.
class ESilentRefusal : public EQrtError {
public:
    ESilentRefusal() : EQrtError(QString()) {}
};

// The owner of a set of rows (the inspector): its decision events and the schema views it keeps.
class XMLInspectorContext {
public:
    XMLInspectorContext();
    ~XMLInspectorContext();
    XMLInspectorContext(const XMLInspectorContext&) = delete;
    XMLInspectorContext& operator=(const XMLInspectorContext&) = delete;

    // A dictionary by name for dictionary fields (declaration `id` "_" + name); nullptr when unknown.
    // The dictionary stays owned by the caller and must outlive the rows.
    std::function<TXMLDictionary*(const QString& name)> OnGetDictionary;
    // A value failed its pattern, length or date check. Set useNewValue to go on with `value` (possibly
    // changed); leaving it false refuses the value silently.
    std::function<void(TXSDSchemaEditor& editor, const QString& pattern, const QString& explanation,
                       QString& value, bool& useNewValue)>
        OnPatternError;
    // A value is not in the row's list; `list` is always null.
    std::function<void(TXSDSchemaEditor& editor, const QStringList* list, QString& value, bool& useNewValue)>
        OnNotInListError;
    // After a value was stored; failures inside are ignored.
    std::function<void(TXSDSchemaEditor& editor)> OnChangeValue;

    // The view of the schema a node belongs to, made on first use. Views are keyed by the schema's root
    // node: call ForgetSchemas() before a schema tree seen here is freed.
    const XSDSchema& SchemaOf(const TXMLNode& anyNodeOfSchema);
    void ForgetSchemas();

    // Moves on whenever the record shown through this context changes (a value stored, a missing
    // element inserted), so that anything derived from the record (shown values) knows to refresh.
    // Code that changes the record by other paths calls touch() itself.
    quint64 generation() const { return m_generation; }
    void touch() { ++m_generation; }

private:
    QHash<const TXMLNode*, std::shared_ptr<XSDSchema>> m_schemas;
    quint64 m_generation = 1;
};

using PropEditorSink = std::function<void(std::unique_ptr<TXMLPropEditor>)>;
using ValueSink = std::function<void(const QString&)>;

class TXMLPropEditor {
public:
    TXMLPropEditor() = default;
    virtual ~TXMLPropEditor();
    TXMLPropEditor(const TXMLPropEditor&) = delete;
    TXMLPropEditor& operator=(const TXMLPropEditor&) = delete;

    virtual QString GetCaption() const { return QStringLiteral("Prop Name"); }
    // The rows under this one, in order, handed over one by one.
    virtual void EnumChildren(const PropEditorSink& add) = 0;
    virtual void EnumValues(const ValueSink& add) = 0;
    virtual QString GetDisplayValue() { return {}; }
    // Characters the editor accepts; empty means any.
    virtual QString GetValidChars() const { return {}; }
    virtual void Activate() {}
    virtual int GetMaxLength() const { return 255; }
    virtual XMLPropAttrs GetAttributes() const { return 0; }
    // Sets the value that follows the shown one in the value list (the first after the last).
    virtual void CycleValue();
    virtual void SetValue(const QString& value) { Q_UNUSED(value); }
    virtual quint32 GetCaptionColor() { return kNoColour; }
    // GetCaptionColor when the shown value is already at hand.
    virtual quint32 CaptionColorFor(const QString& shown) {
        Q_UNUSED(shown);
        return GetCaptionColor();
    }
    // A row shown as a check box, checked for "true" in any letter case.
    virtual bool IsBoolean() const { return false; }
    static bool IsChecked(const QString& value) {
        return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    }

    // The values of EnumValues, sorted when the row has SortedList.
    QStringList ValueList();
};

// A row over a bare XML node: its attributes and children, no schema.
class TXMLNodeEditor : public TXMLPropEditor {
public:
    TXMLNodeEditor(TXMLNode* node, XMLInspectorContext* inspector);

    TXMLNode* Node() const { return m_node; }
    XMLInspectorContext* Inspector() const { return m_inspector; }

    QString GetCaption() const override { return m_node->Name(); }
    void EnumChildren(const PropEditorSink& add) override;
    void EnumValues(const ValueSink& add) override { Q_UNUSED(add); }
    QString GetDisplayValue() override;
    XMLPropAttrs GetAttributes() const override;
    void SetValue(const QString& value) override;

protected:
    TXMLNode* m_node;
    XMLInspectorContext* m_inspector;
};

// A row bound to an XSD element or attribute declaration.
class TXSDSchemaEditor : public TXMLNodeEditor {
public:
    // `node` is the element the row shows (for an attribute declaration, the element that carries the
    // attribute). Throws EQrtError when the declaration's `ref` names nothing.
    TXSDSchemaEditor(TXMLNode* node, XMLInspectorContext& inspector, const TXMLNode* declaration);
    ~TXSDSchemaEditor() override;

    const TXMLNode* Declaration() const { return m_decl; }
    // The declaration as written when it was a `ref` (it carries that occurrence's min/maxOccurs).
    const TXMLNode* ReferencingDeclaration() const { return m_refDecl; }
    const QString& SchemaPrefix() const { return m_schema->Prefix(); }
    const XSDSchema& Schema() const { return *m_schema; }
    const XSDDeclInfo& Info() const { return *m_info; }
    TXMLDictionary* Dictionary() const { return m_dictionary; }
    const QString& LocalListName() const { return m_info->localListName; }
    bool IsAttributeRow() const { return m_info->isAttribute; }
    // The stored value: the attribute's value or the element's text.
    QString StoredValue() const;

    QString GetCaption() const override { return m_info->caption; }
    void EnumChildren(const PropEditorSink& add) override;
    void EnumValues(const ValueSink& add) override;
    QString GetDisplayValue() override;
    QString GetValidChars() const override { return m_info->validChars; }
    int GetMaxLength() const override { return m_info->editMaxLength; }
    XMLPropAttrs GetAttributes() const override { return m_info->attrs; }
    // Converts from the shown form, checks and stores; throws EQrtError when refused (an empty message
    // when the owner's event already dealt with it, see ESilentRefusal).
    void SetValue(const QString& value) override;
    quint32 GetCaptionColor() override;
    quint32 CaptionColorFor(const QString& shown) override;
    bool IsBoolean() const override { return m_info->isBoolean; }
    // A complex row shown as a summary of its children when it has any.
    bool IsGroupRow() const {
        return !m_info->isAttribute && (m_info->attrs & paReadOnlyValue) && (m_info->attrs & paHasChildren);
    }
    // The summary of a group row's children in parentheses, as GetDisplayValue shows it. Reads the record
    // only (a missing required element is skipped, not created). The text between the parentheses stops
    // after about `limit` characters and then ends with "…"; nested groups share that budget.
    QString Summary(qsizetype limit);

    // The rows under one element: attribute rows and element rows matched in schema order, starting at
    // XML child `position`. A required element missing before a present one is created from its
    // declaration and inserted; one missing after the last present child is not.
    // With insertMissing false nothing is created: the record is only read.
    static void BuildRows(const TXMLNode* declaration, TXMLNode* node, int& position,
                          XMLInspectorContext& inspector, const PropEditorSink& add,
                          bool insertMissing = true);
    // The cap of a collapsed group's summary, in characters between the parentheses.
    static constexpr qsizetype kSummaryLimit = 1000;
    // Places a new child where the schema order wants it; returns it, or nullptr (and frees it) when the
    // schema has no place for it.
    static TXMLNode* InsertBySchemaOrder(const XSDSchema& schema, const TXMLNode* declaration,
                                         TXMLNode* parent, std::unique_ptr<TXMLNode> newNode);

private:
    TXSDSchemaEditor(TXMLNode* node, XMLInspectorContext& inspector, const XSDSchema& schema,
                     const TXMLNode* declaration, const XSDDeclInfo& resolved);
    void PatternReport(const QString& pattern, const QString& explanation, QString& value);
    void ListReport(QString& value);
    QString Summary(qsizetype limit, bool& cut);
    // BuildRows handing each editor to `add`, which answers false to stop; false when stopped.
    template <class Sink>
    static bool BuildRowsWith(const TXMLNode* declaration, TXMLNode* node, int& position,
                              XMLInspectorContext& inspector, bool insertMissing, Sink&& add);

    const XSDSchema* m_schema;
    const XSDDeclInfo* m_info;
    const TXMLNode* m_decl;
    const TXMLNode* m_refDecl = nullptr;
    TXMLDictionary* m_dictionary = nullptr;
};

// Characters of a text, counting a surrogate pair as one.
qsizetype CharacterCount(QStringView text);

} // namespace qv
