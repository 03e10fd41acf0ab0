#include "schema/schemaeditor.h"

#include "schema/xsdregex.h"
#include "xml/textutils.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <limits>

namespace qv {

namespace {
const QString kName = QStringLiteral("name");
const QString kRef = QStringLiteral("ref");
const QString kMinOccurs = QStringLiteral("minOccurs");
const QString kMaxOccurs = QStringLiteral("maxOccurs");

int MaxOccurs(const TXMLNode* decl) {
    const QString m = decl->GetAttr(kMaxOccurs);
    if (m.isEmpty()) return 1;
    if (m == QLatin1String("unbounded")) return 10000;
    return m.toInt();
}

int MinOccurs(const TXMLNode* decl) {
    const QString m = decl->GetAttr(kMinOccurs);
    return m.isEmpty() ? 1 : m.toInt();
}

QString DeclaredName(const TXMLNode* decl) {
    QString n = decl->GetAttr(kName);
    return n.isEmpty() ? decl->GetAttr(kRef) : n;
}

// Where the rows of a declaration come from: the global definition named by `type` or `ref`, else the
// declaration itself; nullptr when the name is not a global definition (built-in types have no rows).
const TXMLNode* ContentSource(const TXSDSchema& schema, const TXMLNode* decl) {
    const TXMLNode* typeAttr = decl->GetAttrNode(QStringLiteral("type"));
    if (typeAttr) return schema.Global(typeAttr->Value());
    const TXMLNode* refAttr = decl->GetAttrNode(kRef);
    if (refAttr) return schema.Global(refAttr->Value());
    return decl;
}

bool IsContentModel(const TXSDSchema::Tags& t, const QString& tag) {
    return tag == t.simpleContent || tag == t.extension || tag == t.restriction || tag == t.sequence ||
           tag == t.choice;
}

[[noreturn]] void ThrowNotInteger(const QString& v) {
    throw EQrtError(QStringLiteral("'%1' is not a valid integer value").arg(v));
}
} // namespace

QString MsgValueNotInList(const QString& value) {
    return QStringLiteral("Значения ") + value + QStringLiteral(" нет в списке");
}
QString MsgValueNotForField(const QString& value, const QString& explanation) {
    return QStringLiteral("Значение ") + value + QStringLiteral(" не подходит для этого поля\r\n") + explanation;
}
QString MsgDateFormat() { return QStringLiteral("Дата должна соответствовать формату ДД.ММ.ГГГГ"); }
QString MsgMaxLengthPrefix() { return QStringLiteral("Длина поля в символах не должна превышать "); }

qsizetype CharacterCount(QStringView text) {
    qsizetype n = text.size();
    for (QChar c : text)
        if (c.isLowSurrogate()) --n;
    return n;
}

// ---------------------------------------------------------------------------------------------------
TXMLInspectorContext::TXMLInspectorContext() = default;
TXMLInspectorContext::~TXMLInspectorContext() = default;

const TXSDSchema& TXMLInspectorContext::SchemaOf(const TXMLNode& anyNodeOfSchema) {
    const TXMLNode* root = anyNodeOfSchema.RootNode();
    auto it = m_schemas.find(root);
    if (it == m_schemas.end()) it = m_schemas.insert(root, std::make_shared<TXSDSchema>(*root));
    return **it;
}

void TXMLInspectorContext::ForgetSchemas() { m_schemas.clear(); }

// ---------------------------------------------------------------------------------------------------
TXMLPropEditor::~TXMLPropEditor() = default;

QStringList TXMLPropEditor::ValueList() {
    QStringList list;
    EnumValues([&list](const QString& v) { list << v; });
    if (GetAttributes() & paSortedList) {
        std::sort(list.begin(), list.end(),
                  [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    }
    return list;
}

void TXMLPropEditor::CycleValue() {
    const QStringList list = ValueList();
    if (list.isEmpty()) return;
    const QString current = GetDisplayValue();
    qsizetype index = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].compare(current, Qt::CaseInsensitive) == 0) {
            index = i;
            break;
        }
    }
    const qsizetype next = (index < 0 || index + 1 >= list.size()) ? 0 : index + 1;
    SetValue(list[next]);
}

// ---------------------------------------------------------------------------------------------------
TXMLNodeEditor::TXMLNodeEditor(TXMLNode* node, TXMLInspectorContext* inspector) : m_node(node), m_inspector(inspector) {
    if (!m_node) throw EQrtError(QStringLiteral("Row editor without an XML node"));
}

void TXMLNodeEditor::EnumChildren(const TPropEditorSink& add) {
    for (const auto& a : m_node->Attributes()) add(std::make_unique<TXMLNodeEditor>(a.get(), m_inspector));
    for (const auto& c : m_node->Children()) add(std::make_unique<TXMLNodeEditor>(c.get(), m_inspector));
}

QString TXMLNodeEditor::GetDisplayValue() {
    if (m_node->Kind() == TXMLNodeKind::Element) return QStringLiteral("<+>");
    if (m_node->Kind() == TXMLNodeKind::Attribute) return m_node->Value();
    return {};
}

TXMLPropAttrs TXMLNodeEditor::GetAttributes() const {
    if (m_node->Kind() == TXMLNodeKind::Attribute) return paValueList | paSortedList;
    if (m_node->Kind() != TXMLNodeKind::Element) return 0;
    if (m_node->ChildCount() == 0 && m_node->Attributes().IsEmpty()) return paButtonEdit | paReadOnlyValue;
    return paHasChildren | paButtonEdit | paReadOnlyValue;
}

void TXMLNodeEditor::SetValue(const QString& value) {
    if (m_node->Kind() == TXMLNodeKind::Attribute) m_node->SetValue(value);
}

// ---------------------------------------------------------------------------------------------------
TXSDSchemaEditor::TXSDSchemaEditor(TXMLNode* node, TXMLInspectorContext& inspector, const TXMLNode* declaration)
    : TXMLNodeEditor(node, &inspector) {
    if (!declaration) throw EQrtError(QStringLiteral("Row editor without a declaration"));
    m_schema = &inspector.SchemaOf(*declaration);
    m_decl = m_schema->ResolveRef(declaration);
    if (m_decl != declaration) m_refDecl = declaration;
    m_info = &m_schema->Info(m_decl);
    if (m_info->id.startsWith(u'_')) {
        if (inspector.OnGetDictionary) m_dictionary = inspector.OnGetDictionary(m_info->dictionaryName);
    }
}

TXSDSchemaEditor::~TXSDSchemaEditor() = default;

QString TXSDSchemaEditor::StoredValue() const {
    return m_info->isAttribute ? m_node->GetAttr(m_info->name) : m_node->GetText();
}

void TXSDSchemaEditor::EnumChildren(const TPropEditorSink& add) {
    int position = 0;
    BuildRows(m_decl, m_node, position, *m_inspector, add);
}

void TXSDSchemaEditor::EnumValues(const TValueSink& add) {
    if (m_info->isBoolean) {
        add(QStringLiteral("true"));
        add(QStringLiteral("false"));
        return;
    }
    if (m_info->id.startsWith(u'_')) {
        if (!m_inspector->OnGetDictionary) return;
        m_dictionary = m_inspector->OnGetDictionary(m_info->dictionaryName);
        if (!m_dictionary)
            throw EQrtError(QStringLiteral("Cannot find dictionary \"") + m_info->dictionaryName + u'"');
        QStringList names;
        names.reserve(m_dictionary->Count());
        for (int i = 0; i < m_dictionary->Count(); ++i) names << m_dictionary->DisplayName(i);
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(names.begin(), names.end(), collator);
        for (const QString& n : std::as_const(names)) add(n);
        return;
    }
    for (const QString& v : m_info->enumeration) add(v);
}

QString TXSDSchemaEditor::GetDisplayValue() {
    if (m_info->isAttribute) return m_node->GetAttr(m_info->name);
    const TXMLPropAttrs attrs = m_info->attrs;
    if ((attrs & paReadOnlyValue) && (attrs & paHasChildren)) {
        if (m_node->ChildCount() == 0) return {};
        m_children.clear();
        EnumChildren([this](std::unique_ptr<TXMLPropEditor> e) { m_children.push_back(std::move(e)); });
        QString summary;
        for (const auto& child : m_children) {
            QString v = child->GetDisplayValue();
            if (child->IsBoolean()) {
                if (v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) v = QStringLiteral("да");
                else if (v.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) v = QStringLiteral("нет");
            }
            if (!summary.isEmpty()) summary += QStringLiteral(", ");
            summary += v;
        }
        if (summary.isEmpty()) summary = QStringLiteral("нет данных");
        return u'(' + summary + u')';
    }
    const QString text = m_node->GetText();
    if (m_dictionary && !text.isEmpty()) {
        const int index = m_dictionary->IndexOf(text);
        return index < 0 ? QString() : m_dictionary->DisplayName(index);
    }
    if (m_info->isDate && !text.isEmpty()) {
        try {
            return text::parseDateTime(text, u"yyyy-mm-dd").toString(QStringLiteral("dd.MM.yyyy"));
        } catch (const EQrtError&) {
            return {};
        }
    }
    if (m_info->isDateTime && text.contains(u'T')) {
        try {
            return text::parseDateTime(text, u"yyyy-mm-ddThh:nn:ss").toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        } catch (const EQrtError&) {
            return {};
        }
    }
    return text;
}

quint32 TXSDSchemaEditor::GetCaptionColor() {
    if (m_info->required && GetDisplayValue().isEmpty()) return kColourRed;
    return kNoColour;
}

void TXSDSchemaEditor::PatternReport(const QString& pattern, const QString& explanation, QString& value) {
    if (!m_inspector->OnPatternError) throw EQrtError(MsgValueNotForField(value, explanation));
    bool use = false;
    m_inspector->OnPatternError(*this, pattern, explanation, value, use);
    if (!use) throw ESilentRefusal();
}

void TXSDSchemaEditor::ListReport(QString& value) {
    if (!m_inspector->OnNotInListError) throw EQrtError(MsgValueNotInList(value));
    bool use = false;
    m_inspector->OnNotInListError(*this, nullptr, value, use);
    if (!use) throw ESilentRefusal();
}

void TXSDSchemaEditor::SetValue(const QString& text) {
    const TXSDDeclInfo& info = *m_info;
    QString v = text;

    // Dates are typed as day.month.year and stored as year-month-day.
    if (info.isDate) {
        bool ok = false;
        if (!v.trimmed().isEmpty()) {
            try {
                v = text::parseDateTime(v, u"dd.mm.yyyy").toString(QStringLiteral("yyyy-MM-dd"));
                ok = true;
            } catch (const EQrtError&) {
            }
        }
        if (!ok) {
            PatternReport(QString(), MsgDateFormat(), v);
            v.clear();
        }
    }

    if ((info.attrs & paValueList) && !v.isEmpty() && !m_dictionary && info.localListName.isEmpty()) {
        bool found = false;
        EnumValues([&](const QString& item) {
            if (!found && item.compare(v, Qt::CaseInsensitive) == 0) found = true;
        });
        if (!found) ListReport(v);
    }

    if (!v.isEmpty() && m_dictionary) {
        int match = -1;
        for (int i = 0; i < m_dictionary->Count(); ++i) {
            if (m_dictionary->DisplayName(i).compare(v, Qt::CaseInsensitive) == 0) {
                match = i;
                break;
            }
        }
        if (match >= 0) v = m_dictionary->Key(match);
        else ListReport(v);
    }

    if (!info.pattern.isEmpty() && !v.isEmpty() && !XsdPatternMatches(info.pattern, v))
        PatternReport(info.pattern, info.patternExplanation, v);

    if (CharacterCount(v) > info.maxLengthLimit)
        PatternReport(info.pattern, MsgMaxLengthPrefix() + info.maxLengthText, v);

    QString probe = v;
    probe.remove(u'.');
    if (!probe.trimmed().isEmpty() && !(info.attrs & paValueList)) {
        const QString& b = info.base.name;
        const TXSDSchema::Tags& t = m_schema->Tag();
        if (b == t.xsInteger || b == t.xsPositiveInteger || b == t.xsNonNegativeInteger) {
            const qint64 n = text::toInteger(v);
            if (n < std::numeric_limits<qint32>::min() || n > std::numeric_limits<qint32>::max()) ThrowNotInteger(v);
        } else if (b == t.xsFloat || b == t.xsDecimal) {
            bool ok = false;
            QLocale::system().toDouble(v.trimmed(), &ok);
            if (!ok) throw EQrtError(QStringLiteral("'%1' is not a valid floating point value").arg(v));
        } else if (info.isDate) {
            text::parseDateTime(v, u"yyyy-mm-dd");
        }
    }

    if (info.isAttribute) m_node->SetAttr(info.name, v);
    else m_node->SetText(v);

    if (m_inspector->OnChangeValue) {
        try {
            m_inspector->OnChangeValue(*this);
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------------------------------
namespace {

struct RowBuilder {
    const TXSDSchema& schema;
    const TXMLNode* ownerDecl;
    TXMLNode* node;
    int& position;
    TXMLInspectorContext& inspector;
    const TPropEditorSink& add;

    void Walk(const TXMLNode* source) {
        const TXSDSchema::Tags& t = schema.Tag();
        for (const auto& childPtr : source->Children()) {
            const TXMLNode* c = childPtr.get();
            const QString& tag = c->Name();
            if (tag == t.attribute) {
                add(std::make_unique<TXSDSchemaEditor>(node, inspector, c));
            } else if (tag == t.element) {
                Element(c);
            } else if (tag == t.complexType) {
                if (!c->HasAttr(kName)) Walk(c);
            } else if (IsContentModel(t, tag)) {
                Walk(c);
            }
        }
    }

    void Element(const TXMLNode* decl) {
        const QString name = DeclaredName(decl);
        const int minimum = MinOccurs(decl);
        const int maximum = MaxOccurs(decl);
        const TXMLNode* at = node->Child(position);
        if (at && minimum > 0 && at->Name() != name) {
            const TXMLNode* source = schema.ResolveRef(decl);
            std::unique_ptr<TXMLNode> built = source->BuildFromSchemaElement(true, true, true);
            TXSDSchemaEditor::InsertBySchemaOrder(schema, ownerDecl, node, std::move(built));
        }
        for (int n = 0; n < maximum; ++n) {
            TXMLNode* x = node->Child(position);
            if (!x || x->Name() != name) break;
            add(std::make_unique<TXSDSchemaEditor>(x, inspector, decl));
            ++position;
        }
    }
};

struct OrderInserter {
    const TXSDSchema& schema;
    TXMLNode* parent;
    std::unique_ptr<TXMLNode>& newNode;
    int position = 0;
    TXMLNode* inserted = nullptr;

    bool Walk(const TXMLNode* source) {
        const TXSDSchema::Tags& t = schema.Tag();
        for (const auto& childPtr : source->Children()) {
            const TXMLNode* c = childPtr.get();
            const QString& tag = c->Name();
            if (tag == t.element) {
                if (Element(c, source->Name() == t.choice)) return true;
            } else if (tag == t.complexType) {
                if (!c->HasAttr(kName) && Walk(c)) return true;
            } else if (IsContentModel(t, tag)) {
                if (Walk(c)) return true;
            }
        }
        return false;
    }

    bool Element(const TXMLNode* decl, bool inChoice) {
        const QString name = DeclaredName(decl);
        const int maximum = MaxOccurs(decl);
        int k = 0;
        while (const TXMLNode* x = parent->Child(position)) {
            if (x->Name() != name) break;
            ++k;
            ++position;
        }
        if (newNode->Name() != name || k >= maximum) return false;
        if (inChoice && k == 0 && parent->ChildCount() > 0) return false;
        inserted = parent->Children().Insert(position, std::move(newNode));
        return true;
    }
};

} // namespace

void TXSDSchemaEditor::BuildRows(const TXMLNode* declaration, TXMLNode* node, int& position,
                                 TXMLInspectorContext& inspector, const TPropEditorSink& add) {
    if (!declaration || !node) return;
    const TXSDSchema& schema = inspector.SchemaOf(*declaration);
    const TXMLNode* source = ContentSource(schema, declaration);
    if (!source) return;
    RowBuilder builder{schema, declaration, node, position, inspector, add};
    builder.Walk(source);
}

TXMLNode* TXSDSchemaEditor::InsertBySchemaOrder(const TXSDSchema& schema, const TXMLNode* declaration,
                                                TXMLNode* parent, std::unique_ptr<TXMLNode> newNode) {
    if (!declaration || !parent || !newNode) return nullptr;
    const TXMLNode* source = ContentSource(schema, declaration);
    if (!source) return nullptr;
    OrderInserter inserter{schema, parent, newNode};
    inserter.Walk(source);
    return inserter.inserted;
}

} // namespace qv
