/*
 * Row editors for a property grid over XML nodes. TXMLNodeEditor shows elements and edits
 * attribute values, while TXSDSchemaEditor lays an element's content out in schema order, converts
 * between shown and stored values and checks input before storing it. XMLInspectorContext is the
 * shared state: it caches one XSDSchema per document root, carries the callbacks for dictionaries,
 * pattern and list errors and value changes, and is touched after each stored value. BuildRowsWith
 * makes the rows by walking the declaration's content particles against the node's children with a
 * position cursor, and InsertBySchemaOrder places new children by the same walk. Dates are read
 * and written by small fixed-width helpers.
 */
#include "schema/schemaeditor.h"

#include "common/errorkit.h"
#include "schema/xsdregex.h"
#include "xml/textutils.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <limits>

namespace qv {

namespace {

// A whole integer with blanks around it and an optional sign, as the text helpers read date fields.
bool ReadInt(QStringView t, int& out) {
    // Blanks are trimmed around the whole field, then one sign may lead, so "+7" reads as 7 and a
    // lone "-" is rejected.
    t = t.trimmed();
    if (t.isEmpty()) return false;
    bool negative = false;
    if (t[0] == u'-' || t[0] == u'+') {
        negative = t[0] == u'-';
        t = t.mid(1);
    }
    // At most nine digits keeps v * 10 + digit inside int; 999999999 is the largest value it can
    // reach.
    if (t.isEmpty() || t.size() > 9) return false;
    int v = 0;
    for (QChar c : t) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c.unicode() - u'0');
    }
    out = negative ? -v : v;
    return true;
}

// Reads "yyyy-mm-dd" (or with dayFirst "dd.mm.yyyy") the way the text helpers' date reader does: fixed
// field widths, one separator character skipped between fields, anything after the year ignored. A
// plain date needs no time zone, so this avoids the local-time look-ups of a full date-time.
struct DateParts {
    int year = 0, month = 0, day = 0;
    bool isValid() const { return year > 0; }
};

// Separators are skipped without being looked at, so "dd/mm/yyyy" reads like "dd.mm.yyyy". The
// year-first form only checks for four characters up front; a text too short for the month or day
// hands ReadInt an empty view, which fails.
DateParts ReadDate(QStringView text, bool dayFirst) {
    int year = 0, month = 0, day = 0;
    bool ok;
    if (dayFirst) {
        ok = text.size() >= 10 && ReadInt(text.mid(0, 2), day) && ReadInt(text.mid(3, 2), month) &&
             ReadInt(text.mid(6, 4), year);
    } else {
        ok = text.size() >= 4 && ReadInt(text.mid(0, 4), year) && ReadInt(text.mid(5, 2), month) &&
             ReadInt(text.mid(8, 2), day);
    }
    // Every failure returns a default DateParts, whose year 0 makes isValid false.
    if (!ok || month < 1 || month > 12 || day < 1 || year < 1 || year > 9999) return {};
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gets a 29th day only in leap years: day 29 of month 2 passes in a year divisible by
    // 400 and fails in one divisible by 100 but not by 400.
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return {};
    return {year, month, day};
}

// dd.mm.yyyy with dayFirst, else yyyy-mm-dd.
QString FormatDate(const DateParts& d, bool dayFirst) {
    // Writes exactly width digits, zero-padded, filling from the right, so day 5 at width 2 gives
    // "05". Digits beyond width would be dropped, but values from ReadDate always fit.
    const auto put = [](QString& out, int value, int width) {
        char16_t buf[4];
        for (int i = width - 1; i >= 0; --i) {
            buf[i] = static_cast<char16_t>(u'0' + value % 10);
            value /= 10;
        }
        out.append(reinterpret_cast<const QChar*>(buf), width);
    };
    QString out;
    out.reserve(10);
    if (dayFirst) {
        put(out, d.day, 2);
        out += u'.';
        put(out, d.month, 2);
        out += u'.';
        put(out, d.year, 4);
    } else {
        put(out, d.year, 4);
        out += u'-';
        put(out, d.month, 2);
        out += u'-';
        put(out, d.day, 2);
    }
    return out;
}

// Throws instead of returning a schema when the row has no declaration; the delegating constructor
// calls this before any member is set.
const XSDSchema& SchemaFor(XMLInspectorContext& inspector, const TXMLNode* declaration) {
    if (!declaration) throw EQrtError(QStringLiteral("Row editor without a declaration"));
    return inspector.SchemaOf(*declaration);
}

[[noreturn]] void ThrowNotInteger(const QString& v) {
    throw EQrtError(QStringLiteral("'%1' is not a valid integer value").arg(v));
}
} // namespace

QString MsgValueNotInList(const QString& value) {
    return QStringLiteral("Значения ") + value + QStringLiteral(" нет в списке");
}
QString MsgValueNotForField(const QString& value, const QString& explanation) {
    return QStringLiteral("Значение ") + value + QStringLiteral(" не подходит для этого поля\r\n") +
           explanation;
}
QString MsgDateFormat() {
    return QStringLiteral("Дата должна соответствовать формату ДД.ММ.ГГГГ");
}
QString MsgMaxLengthPrefix() {
    return QStringLiteral("Длина поля в символах не должна превышать ");
}

// Counts code points, not QChars: "a" followed by an emoji is three QChars and counts as 2.
qsizetype CharacterCount(QStringView text) {
    qsizetype n = text.size();
    for (QChar c : text)
        if (c.isLowSurrogate()) --n;
    return n;
}

// ---------------------------------------------------------------------------------------------------
XMLInspectorContext::XMLInspectorContext() = default;
XMLInspectorContext::~XMLInspectorContext() = default;

// Schemas are keyed by the document's root node, so all nodes of one document share one parsed
// XSDSchema. The reference points at the object the shared_ptr holds, so it does not move when the
// container grows, and it lasts until ForgetSchemas drops the entry.
const XSDSchema& XMLInspectorContext::SchemaOf(const TXMLNode& anyNodeOfSchema) {
    const TXMLNode* root = anyNodeOfSchema.RootNode();
    auto it = m_schemas.find(root);
    if (it == m_schemas.end()) it = m_schemas.insert(root, std::make_shared<XSDSchema>(*root));
    return **it;
}

// Rows built earlier hold raw pointers into these schemas, so they have to be discarded along with
// the cache.
void XMLInspectorContext::ForgetSchemas() {
    m_schemas.clear();
}

// ---------------------------------------------------------------------------------------------------
TXMLPropEditor::~TXMLPropEditor() = default;

QStringList TXMLPropEditor::ValueList() {
    QStringList list;
    EnumValues([&list](const QString& v) { list << v; });
    // Sorting ignores case, and std::sort is not stable, so "b" and "B" keep no fixed order
    // between them.
    if (GetAttributes() & paSortedList) {
        std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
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
    // A current value missing from the list, or the last entry, wraps to the first. With [a, b, c]
    // and "C" shown, the next value is "a".
    const qsizetype next = (index < 0 || index + 1 >= list.size()) ? 0 : index + 1;
    SetValue(list[next]);
}

// ---------------------------------------------------------------------------------------------------
TXMLNodeEditor::TXMLNodeEditor(TXMLNode* node, XMLInspectorContext* inspector)
    : m_node(node), m_inspector(inspector) {
    if (!m_node) throw EQrtError(QStringLiteral("Row editor without an XML node"));
}

// Attributes are listed before child nodes, each wrapped in a plain node editor that shares the
// same inspector.
void TXMLNodeEditor::EnumChildren(const PropEditorSink& add) {
    for (const auto& a : m_node->Attributes())
        add(std::make_unique<TXMLNodeEditor>(a.get(), m_inspector));
    for (const auto& c : m_node->Children())
        add(std::make_unique<TXMLNodeEditor>(c.get(), m_inspector));
}

QString TXMLNodeEditor::GetDisplayValue() {
    // Elements show a fixed marker; their content is reached through the child rows.
    if (m_node->Kind() == XMLNodeKind::Element) return QStringLiteral("<+>");
    if (m_node->Kind() == XMLNodeKind::Attribute) return m_node->Value();
    return {};
}

XMLPropAttrs TXMLNodeEditor::GetAttributes() const {
    if (m_node->Kind() == XMLNodeKind::Attribute) return paValueList | paSortedList;
    if (m_node->Kind() != XMLNodeKind::Element) return 0;
    if (m_node->ChildCount() == 0 && m_node->Attributes().IsEmpty()) return paButtonEdit | paReadOnlyValue;
    return paHasChildren | paButtonEdit | paReadOnlyValue;
}

void TXMLNodeEditor::SetValue(const QString& value) {
    if (m_node->Kind() != XMLNodeKind::Attribute) return;
    m_node->SetValue(value);
    if (m_inspector) m_inspector->touch();
}

// ---------------------------------------------------------------------------------------------------
TXSDSchemaEditor::TXSDSchemaEditor(TXMLNode* node, XMLInspectorContext& inspector,
                                   const TXMLNode* declaration)
    : TXSDSchemaEditor(
          node, inspector, SchemaFor(inspector, declaration), declaration,
          SchemaFor(inspector, declaration).Info(SchemaFor(inspector, declaration).ResolveRef(declaration))) {
}

// declaration may be a ref, and resolved describes the declaration it points to. m_decl is the
// resolved one and drives the content, while m_refDecl keeps the referring declaration only when
// the two differ. A field whose id starts with "_" fetches its dictionary here so display values
// can be mapped before EnumValues runs; without the OnGetDictionary callback none is fetched.
TXSDSchemaEditor::TXSDSchemaEditor(TXMLNode* node, XMLInspectorContext& inspector, const XSDSchema& schema,
                                   const TXMLNode* declaration, const XSDDeclInfo& resolved)
    : TXMLNodeEditor(node, &inspector), m_schema(&schema), m_info(&resolved), m_decl(resolved.decl) {
    if (m_decl != declaration) m_refDecl = declaration;
    if (m_info->id.startsWith(u'_') && inspector.OnGetDictionary)
        m_dictionary = inspector.OnGetDictionary(m_info->dictionaryName);
}

TXSDSchemaEditor::~TXSDSchemaEditor() = default;

QString TXSDSchemaEditor::StoredValue() const {
    return m_info->isAttribute ? m_node->GetAttr(m_info->name) : m_node->GetText();
}

// Child rows start at the node's first child, and BuildRows advances position as it consumes
// children.
void TXSDSchemaEditor::EnumChildren(const PropEditorSink& add) {
    int position = 0;
    BuildRows(m_decl, m_node, position, *m_inspector, add);
}

void TXSDSchemaEditor::EnumValues(const ValueSink& add) {
    // Booleans offer exactly "true" then "false", unsorted.
    if (m_info->isBoolean) {
        add(QStringLiteral("true"));
        add(QStringLiteral("false"));
        return;
    }
    if (m_info->id.startsWith(u'_')) {
        if (!m_inspector->OnGetDictionary) return;
        // The dictionary is fetched again on every listing and replaces the one from construction.
        // A missing dictionary throws here, whereas construction only leaves it unset.
        m_dictionary = m_inspector->OnGetDictionary(m_info->dictionaryName);
        if (!m_dictionary)
            throw EQrtError(QStringLiteral("Cannot find dictionary \"") + m_info->dictionaryName + u'"');
        QStringList names;
        names.reserve(m_dictionary->Count());
        for (int i = 0; i < m_dictionary->Count(); ++i)
            names << m_dictionary->DisplayName(i);
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        // stable_sort with a case-insensitive collator keeps names that compare equal in
        // dictionary order.
        std::stable_sort(names.begin(), names.end(), collator);
        for (const QString& n : std::as_const(names))
            add(n);
        return;
    }
    for (const QString& v : m_info->enumeration)
        add(v);
}

QString TXSDSchemaEditor::Summary(qsizetype limit) {
    bool cut = false;
    return Summary(limit, cut);
}

// Joins the children's display values with ", " inside parentheses, recursing into nested groups,
// and stops once the text would pass limit; cut says whether anything was left out. The result can
// exceed limit by the parentheses and "…".
QString TXSDSchemaEditor::Summary(qsizetype limit, bool& cut) {
    // Child editors live only while their value is read: a summary keeps nothing, and a large group
    // stops building them once the text is long enough.
    QString text;
    cut = false;
    int position = 0;
    BuildRowsWith(m_decl, m_node, position, *m_inspector, false, [&](std::unique_ptr<TXMLPropEditor> e) {
        const qsizetype separator = text.isEmpty() ? 0 : 2;
        auto* child = dynamic_cast<TXSDSchemaEditor*>(e.get());
        QString v;
        bool childCut = false;
        if (child && child->IsGroupRow() && child->m_node->ChildCount() > 0) {
            // Room for the nested parentheses and its own "…".
            const qsizetype room = limit - text.size() - separator - 3;
            if (room < 1) {
                cut = true;
                // Returning false tells BuildRowsWith to stop making rows.
                return false;
            }
            v = child->Summary(room, childCut);
        } else {
            v = e->GetDisplayValue();
            if (e->IsBoolean()) {
                // Boolean values are shown as the Russian yes and no; other spellings stay as
                // stored.
                if (v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                    v = QStringLiteral("да");
                else if (v.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
                    v = QStringLiteral("нет");
            }
        }
        if (separator) text += QStringLiteral(", ");
        text += v;
        // A cut inside a child leaves the outer text incomplete too, so building stops with the
        // child's "…" already in place.
        if (childCut) {
            cut = true;
            return false;
        }
        if (text.size() > limit) {
            qsizetype keep = limit;
            // Drops one more QChar rather than leave half of a surrogate pair at the end.
            if (keep > 0 && text[keep - 1].isHighSurrogate()) --keep;
            text.truncate(keep);
            cut = true;
            return false;
        }
        return true;
    });
    if (cut)
        text += QStringLiteral("…");
    else if (text.isEmpty())
        text = QStringLiteral("нет данных");
    return u'(' + text + u')';
}

QString TXSDSchemaEditor::GetDisplayValue() {
    if (m_info->isAttribute) return m_node->GetAttr(m_info->name);
    const XMLPropAttrs attrs = m_info->attrs;
    // A read-only group row shows a summary of its children, or nothing when it has none, which
    // GetCaptionColor turns red for a required row.
    if ((attrs & paReadOnlyValue) && (attrs & paHasChildren)) {
        if (m_node->ChildCount() == 0) return {};
        return Summary(kSummaryLimit);
    }
    const QString text = m_node->GetText();
    // A stored dictionary key is shown by its display name, and a key missing from the dictionary
    // shows as empty.
    if (m_dictionary && !text.isEmpty()) {
        const int index = m_dictionary->IndexOf(text);
        return index < 0 ? QString() : m_dictionary->DisplayName(index);
    }
    if (m_info->isDate && !text.isEmpty()) {
        // A stored "yyyy-mm-dd" is shown as "dd.mm.yyyy", and an unreadable stored date shows as
        // empty.
        const DateParts d = ReadDate(text, false);
        return d.isValid() ? FormatDate(d, true) : QString();
    }
    // Only text containing "T" is reformatted; a parse failure shows as empty rather than as the
    // raw text.
    if (m_info->isDateTime && text.contains(u'T')) {
        try {
            return text::parseDateTime(text, u"yyyy-mm-ddThh:nn:ss")
                .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        } catch (const EQrtError&) {
            return {};
        }
    }
    return text;
}

quint32 TXSDSchemaEditor::GetCaptionColor() {
    if (!m_info->required) return kNoColour;
    // A group's summary is never empty when it has children: no need to build it.
    if (IsGroupRow()) return m_node->ChildCount() == 0 ? kColourRed : kNoColour;
    return CaptionColorFor(GetDisplayValue());
}

quint32 TXSDSchemaEditor::CaptionColorFor(const QString& shown) {
    return m_info->required && shown.isEmpty() ? kColourRed : kNoColour;
}

// Without a handler the value is refused with a message. A handler receives the value by reference
// and may replace it. It must set use to accept the value; otherwise ESilentRefusal ends SetValue
// with no message of its own, and a normal return lets the caller go on with the value as the
// handler left it.
void TXSDSchemaEditor::PatternReport(const QString& pattern, const QString& explanation, QString& value) {
    if (!m_inspector->OnPatternError) throw EQrtError(MsgValueNotForField(value, explanation));
    bool use = false;
    m_inspector->OnPatternError(*this, pattern, explanation, value, use);
    if (!use) throw ESilentRefusal();
}

// Follows the same contract for values missing from a list; the second handler argument is always
// nullptr.
void TXSDSchemaEditor::ListReport(QString& value) {
    if (!m_inspector->OnNotInListError) throw EQrtError(MsgValueNotInList(value));
    bool use = false;
    m_inspector->OnNotInListError(*this, nullptr, value, use);
    if (!use) throw ESilentRefusal();
}

// The steps run in order: date conversion, list membership, dictionary mapping, pattern, length,
// numeric form, then storage. Any refusal throws before storage, so the node keeps its old value.
void TXSDSchemaEditor::SetValue(const QString& text) {
    const XSDDeclInfo& info = *m_info;
    QString v = text;

    // Dates are typed as day.month.year and stored as year-month-day; an optional date may be cleared.
    if (info.isDate && !(v.isEmpty() && !info.required)) {
        // The operator types day first, while the stored form is year first; a required empty date
        // also lands here and fails.
        const DateParts d = ReadDate(v, true);
        if (d.isValid()) {
            v = FormatDate(d, false);
        } else {
            PatternReport(QString(), MsgDateFormat(), v);
            // When a handler accepts a bad date, the field is cleared instead of being stored as
            // typed.
            v.clear();
        }
    }

    // Fields with a dictionary or a localListName skip this check; the dictionary step below
    // handles the former.
    if ((info.attrs & paValueList) && !v.isEmpty() && !m_dictionary && info.localListName.isEmpty()) {
        bool found = false;
        // Booleans and "_" ids need EnumValues to produce their items; other fields compare
        // against the enumeration directly, ignoring case.
        if (info.isBoolean || info.id.startsWith(u'_')) {
            EnumValues([&](const QString& item) {
                if (!found && item.compare(v, Qt::CaseInsensitive) == 0) found = true;
            });
        } else {
            for (const QString& item : info.enumeration) {
                if (item.compare(v, Qt::CaseInsensitive) == 0) {
                    found = true;
                    break;
                }
            }
        }
        if (!found) ListReport(v);
    }

    // The operator picks display names, but the key is what gets stored. A name with no match that
    // a handler accepts is stored as the handler left it, unmapped.
    if (!v.isEmpty() && m_dictionary) {
        int match = -1;
        for (int i = 0; i < m_dictionary->Count(); ++i) {
            if (m_dictionary->DisplayName(i).compare(v, Qt::CaseInsensitive) == 0) {
                match = i;
                break;
            }
        }
        if (match >= 0)
            v = m_dictionary->Key(match);
        else
            ListReport(v);
    }

    // The pattern sees the stored form, so a date is matched as "yyyy-mm-dd".
    if (!info.pattern.isEmpty() && !v.isEmpty() && !m_schema->PatternMatches(info, v))
        PatternReport(info.pattern, info.patternExplanation, v);

    // The size test is a cheap filter: CharacterCount is never larger than size, so only texts
    // already over the limit in QChars are counted.
    if (v.size() > info.maxLengthLimit && CharacterCount(v) > info.maxLengthLimit)
        PatternReport(info.pattern, MsgMaxLengthPrefix() + info.maxLengthText, v);

    // Only dots and blanks: nothing to convert.
    const bool substantive =
        std::any_of(v.cbegin(), v.cend(), [](QChar c) { return c != u'.' && !c.isSpace(); });
    // List fields and text fields keep whatever passed the checks above.
    if (substantive && !(info.attrs & paValueList) && info.valueKind != ValueKind::Text) {
        if (info.valueKind == ValueKind::Integer) {
            // A 64-bit result outside the qint32 range is refused as not an integer.
            const qint64 n = text::toInteger(v);
            if (n < std::numeric_limits<qint32>::min() || n > std::numeric_limits<qint32>::max())
                ThrowNotInteger(v);
        } else if (info.valueKind == ValueKind::Float) {
            // The editor lets only "." through as the separator, whatever the operator's locale says.
            QLocale c = QLocale::c();
            // With group separators rejected, "1,5" and "1,000" are both refused.
            c.setNumberOptions(QLocale::RejectGroupSeparator);
            bool ok = false;
            c.toDouble(v.trimmed(), &ok);
            if (!ok) throw EQrtError(QStringLiteral("'%1' is not a valid floating point value").arg(v));
        } else if (info.valueKind == ValueKind::Date && !ReadDate(v, false).isValid()) {
            throw EQrtError(QStringLiteral("'%1' is not a valid date").arg(v));
        }
    }

    // An attribute is written on the row's node under the declared name; an element gets its text
    // replaced.
    if (info.isAttribute)
        m_node->SetAttr(info.name, v);
    else
        m_node->SetText(v);
    m_inspector->touch();

    if (m_inspector->OnChangeValue) {
        // The value is set; what the listener does with it is its own business.
        bestEffort([&] { m_inspector->OnChangeValue(*this); });
    }
}

// ---------------------------------------------------------------------------------------------------
template <class Sink>
bool TXSDSchemaEditor::BuildRowsWith(const TXMLNode* declaration, TXMLNode* node, int& position,
                                     XMLInspectorContext& inspector, bool insertMissing, Sink&& add) {
    // A missing declaration, node or content yields no rows and reports the build as finished, not
    // stopped.
    if (!declaration || !node) return true;
    const XSDSchema& schema = inspector.SchemaOf(*declaration);
    const XSDContent* content = schema.ContentOf(declaration);
    if (!content) return true;
    for (const XSDParticle& p : *content) {
        // The resolved info is cached on the particle, so later builds skip the ref look-up.
        if (!p.resolved) p.resolved = &schema.Info(schema.ResolveRef(p.decl));
        // Attribute rows edit the node itself and use up no child position.
        if (p.isAttribute) {
            if (!add(std::unique_ptr<TXMLPropEditor>(
                    new TXSDSchemaEditor(node, inspector, schema, p.decl, *p.resolved))))
                return false;
            continue;
        }
        const TXMLNode* at = node->Child(position);
        // A required particle whose name is not at the cursor gets a freshly built skeleton,
        // inserted where the schema puts it. This happens only when some child exists at the
        // cursor, so nothing is added after the last child.
        if (insertMissing && at && p.minOccurs > 0 && at->Name() != p.name) {
            std::unique_ptr<TXMLNode> built = p.resolved->decl->BuildFromSchemaElement(true, true, true);
            if (InsertBySchemaOrder(schema, declaration, node, std::move(built))) inspector.touch();
        }
        // Takes up to maxOccurs consecutive children named p.name. position is shared across
        // particles and with the caller, so each child is matched at most once.
        for (int n = 0; n < p.maxOccurs; ++n) {
            TXMLNode* x = node->Child(position);
            if (!x || x->Name() != p.name) break;
            // A false from the sink stops the whole build and is passed upward.
            if (!add(std::unique_ptr<TXMLPropEditor>(
                    new TXSDSchemaEditor(x, inspector, schema, p.decl, *p.resolved))))
                return false;
            ++position;
        }
    }
    return true;
}

void TXSDSchemaEditor::BuildRows(const TXMLNode* declaration, TXMLNode* node, int& position,
                                 XMLInspectorContext& inspector, const PropEditorSink& add,
                                 bool insertMissing) {
    // Adapts a plain sink to BuildRowsWith: every row is passed on and the build never stops
    // early.
    BuildRowsWith(declaration, node, position, inspector, insertMissing,
                  [&add](std::unique_ptr<TXMLPropEditor> e) {
                      add(std::move(e));
                      return true;
                  });
}

// Skips the run of children matching each element particle in turn, then inserts after the run of
// the particle named like newNode if that run is still below maxOccurs. With content A, B (up to
// 2), C and children A, C, a new B skips A (position 1), finds k = 0 for B and goes in at position
// 1, giving A, B, C. Returns the inserted node, or nullptr when no particle takes it.
TXMLNode* TXSDSchemaEditor::InsertBySchemaOrder(const XSDSchema& schema, const TXMLNode* declaration,
                                                TXMLNode* parent, std::unique_ptr<TXMLNode> newNode) {
    if (!declaration || !parent || !newNode) return nullptr;
    const XSDContent* content = schema.ContentOf(declaration);
    if (!content) return nullptr;
    int position = 0;
    for (const XSDParticle& p : *content) {
        if (p.isAttribute) continue;
        int k = 0;
        while (const TXMLNode* x = parent->Child(position)) {
            if (x->Name() != p.name) break;
            ++k;
            ++position;
        }
        if (newNode->Name() != p.name || k >= p.maxOccurs) continue;
        // A choice alternative that is not present yet is inserted only into a parent that has no
        // children.
        if (p.inChoice && k == 0 && parent->ChildCount() > 0) continue;
        return parent->Children().Insert(position, std::move(newNode));
    }
    return nullptr;
}

} // namespace qv
