/*
 * Normalises field texts by their schema type, and walks an XML record against an XSD schema,
 * handing each leaf element and attribute to a visitor. NormaliseValue repeats NormaliseOnce until
 * stable; NormaliseOnce upper-cases, trims and tidies blanks and quotes, then applies a rule
 * chosen by the type name. WalkRecord finds each node's declaration under its parent's type
 * definition or declaration, so the visitor receives its type text, nillable flag and
 * documentation. NormaliseField and RenderFieldLine are two such visitors: the first rewrites the
 * text and the xsi:nil mark, the second appends a readable line. SanitiseFileName and
 * HexWithColons are standalone text helpers.
 */
#include "schema/normalise.h"

namespace qv {

namespace {

// Collapses each run of ordinary blanks to one while keeping other whitespace, so "A   B" becomes
// "A B".
void ReduceBlankRuns(QString& s) {
    QString out;
    out.reserve(s.size());
    bool lastBlank = false;
    for (QChar c : std::as_const(s)) {
        if (c == u' ') {
            if (lastBlank) continue;
            lastBlank = true;
        } else {
            lastBlank = false;
        }
        out += c;
    }
    s = std::move(out);
}

bool IsDelimitedNumberType(const QString& type) {
    return type == QLatin1String("CurrencyAmountType") || type == QLatin1String("DelimitedIntegerType") ||
           type == QLatin1String("DelimitedDecimalType") || type == QLatin1String("SDelimitedIntegerType") ||
           type == QLatin1String("SDelimitedDecimalType");
}

bool IsAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Thousands grouping of the integer part, walking leftwards from the last integer digit.
void GroupThousands(QString& s) {
    // Grouping starts left of the decimal comma when there is one. Example: "-1234567,89" gets
    // blanks at 5 and then 2, giving "-1 234 567,89".
    const qsizetype comma = s.indexOf(u',');
    qsizetype i = comma >= 0 ? comma - 1 : s.size() - 1;
    int count = 0;
    // i never reaches 0, so nothing is inserted before the first character.
    while (i > 0) {
        // A blank already in place closes a group: counting restarts past it, so "1 234" is left
        // as it is.
        if (s[i - 1] == u' ') {
            count = 0;
            i -= 2;
            continue;
        }
        if (!IsAsciiDigit(s[i])) break;
        ++count;
        // The minus check keeps the sign attached, so "-123" stays unchanged.
        if (count == 3 && s[i - 1] != u'-') {
            s.insert(i, u' ');
            count = 0;
        }
        --i;
    }
}

// True when upper-casing, trimming, reducing blanks and the quote rules would leave the value as it is:
// only digits, capitals (Latin and Cyrillic), single inner blanks and punctuation without quotes.
bool AlreadyTidy(const QString& v) {
    // Lower-case Latin letters, quotes, control characters and any non-ASCII character except the
    // Cyrillic capitals send the value through the full path.
    if (v.isEmpty()) return true;
    if (v.front() == u' ' || v.back() == u' ') return false;
    bool previousBlank = false;
    for (QChar c : v) {
        const char16_t u = c.unicode();
        if (u == u' ') {
            if (previousBlank) return false;
            previousBlank = true;
            continue;
        }
        previousBlank = false;
        if (u < 0x20 || (u >= u'a' && u <= u'z') || u == u'"' || u == u'\'') return false;
        if (u < 0x80) continue;
        if ((u >= 0x410 && u <= 0x42F) || u == 0x401) continue; // Cyrillic capitals
        return false;                                           // anything else takes the full way
    }
    return true;
}

QString NormaliseOnce(const QString& value, const QString& type, bool& blankRemoved) {
    blankRemoved = false;
    QString s;
    // The fast path skips only the upper-casing and the character replacements; the quote and type
    // rules below still run.
    if (AlreadyTidy(value)) {
        s = value;
    } else {
        s = value.toUpper().trimmed();
        ReduceBlankRuns(s);
        s.replace(u'«', u'"');
        s.replace(u'»', u'"');
        s.replace(u'\'', u'"');
        s.replace(QStringLiteral("\"\""), QStringLiteral("\""));
    }

    // Example: A" B "C loses the blank after the opening quote, gains one before it, gains one
    // after the closing quote and loses the one before it, giving A "B" C with blankRemoved set.
    qsizetype first = s.indexOf(u'"');
    if (first >= 0) {
        if (first + 1 < s.size() && s[first + 1] == u' ') {
            s.remove(first + 1, 1);
            blankRemoved = true;
        }
        if (first > 0 && s[first - 1] != u' ') {
            s.insert(first, u' ');
            ++first;
        }
        const qsizetype last = s.lastIndexOf(u'"');
        // With a single quote, last equals first and only the opening-quote rules apply.
        if (last > first) {
            if (last + 1 < s.size() && s[last + 1] != u' ') s.insert(last + 1, u' ');
            if (last - 1 > first && s[last - 1] == u' ') {
                s.remove(last - 1, 1);
                blankRemoved = true;
            }
        }
    }

    // Date types lose every blank; a value of separators only, such as ".." or "-", becomes empty.
    if (type == QLatin1String("xsd:date") || type.endsWith(QLatin1String(":date"))) {
        s.remove(u' ');
        if (s == QLatin1String("..") || s == QLatin1String("//") || s == QLatin1String("--") ||
            s == QLatin1String("-"))
            s.clear();
    } else if (type == QLatin1String("StrictIdentifier")) {
        // Keeps characters from '0' upward except the four listed, so blanks and most ASCII
        // punctuation are dropped.
        QString out;
        for (QChar c : std::as_const(s))
            if (c >= u'0' && c != u':' && c != u';' && c != u'\\' && c != u'|') out += c;
        s = std::move(out);
    } else if (type == QLatin1String("InsuranceNumType")) {
        QString out;
        for (QChar c : std::as_const(s))
            if (IsAsciiDigit(c)) out += c;
        s = std::move(out);
    } else if (IsDelimitedNumberType(type)) {
        s.replace(u'.', u',');
        s.replace(u'\'', u' ');
        s.replace(u'`', u' ');
        // A currency amount with one decimal digit gets a second, so "12,5" becomes "12,50".
        if (type == QLatin1String("CurrencyAmountType") && s.size() >= 2 && s[s.size() - 2] == u',')
            s += u'0';
        GroupThousands(s);
    }
    return s;
}

} // namespace

QString NormaliseValue(const QString& value, const QString& typeName) {
    // Boolean texts are returned as they are, before upper-casing could change them.
    if (value == QLatin1String("true") || value == QLatin1String("false")) return value;
    QString s = value;
    // Removing a blank next to a quote can make a new pair of quotes or blanks: go again until stable.
    for (int round = 0; round < 64; ++round) {
        bool blankRemoved = false;
        QString next = NormaliseOnce(s, typeName, blankRemoved);
        // Stops as soon as a round removes no blank next to a quote or changes nothing; the
        // 64-round bound ends the loop otherwise.
        if (!blankRemoved || next == s) return next;
        s = std::move(next);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------
void WalkRecord(const XSDSchema* schema, const TXMLNode* context, TXMLNode& node, const FieldVisitor& visitor,
                bool withAttributes) {
    // Without a schema no declaration is looked up, and the visitor gets empty type, nillable and
    // documentation texts.
    if (!schema) context = nullptr;

    if (withAttributes) {
        for (int i = 0; i < node.Attributes().Count(); ++i) {
            TXMLNode* attr = node.Attributes().Item(i);
            // Attributes are looked up with the attribute flag, and the nillable argument is
            // always empty for them.
            const TXMLNode* decl = context ? schema->FindDeclBelow(context, true, attr->Name()) : nullptr;
            if (decl) {
                const XSDDeclInfo& info = schema->Info(decl);
                visitor(*attr, decl, info.typeText, QString(), info.documentation);
            } else {
                visitor(*attr, nullptr, QString(), QString(), QString());
            }
        }
    }

    const TXMLNode* decl = nullptr;
    if (schema) {
        if (context) decl = schema->FindDeclBelow(context, false, node.Name());
        // An element not found under its context is looked up from the schema root when the schema
        // reports it as referenced.
        if (!decl && schema->IsReferenced(node.Name()))
            decl = schema->FindDeclBelow(&schema->Root(), false, node.Name());
    }
    const XSDDeclInfo* info = decl ? &schema->Info(decl) : nullptr;
    const TXMLNode* typeDef = info ? info->walkTypeDef : nullptr;

    const int count = node.ChildCount();
    // A leaf has no children or a single text or CDATA child; an element whose only child is a
    // comment counts as a branch.
    const bool leaf = count == 0 || (count == 1 && (node.Child(0)->Kind() == XMLNodeKind::Text ||
                                                    node.Child(0)->Kind() == XMLNodeKind::CData));
    if (leaf) {
        // Leaves whose type definition is complex get no visitor call.
        if (info && info->walkTypeDefIsComplex) return;
        if (info)
            visitor(node, decl, info->typeText, info->nillable, info->documentation);
        else
            visitor(node, nullptr, QString(), QString(), QString());
        return;
    }
    // Children are resolved under the type definition when there is one, else under the
    // declaration; with neither, their context is null.
    const TXMLNode* childContext = typeDef ? typeDef : decl;
    for (int i = 0; i < node.ChildCount(); ++i) {
        TXMLNode* child = node.Child(i);
        // Comments are not fields.
        if (child->Kind() == XMLNodeKind::Comment) continue;
        WalkRecord(schema, childContext, *child, visitor, withAttributes);
    }
}

void MarkNil(TXMLNode& node) {
    if (!node.IsElement()) return;
    static const QString kNil = QStringLiteral("xsi:nil");
    // Empty text marks the element nil; any text removes a nil mark left by an earlier pass.
    if (node.GetText().isEmpty())
        node.SetAttr(kNil, QStringLiteral("true"));
    else
        node.Attributes().RemoveByName(kNil);
}

void NormaliseField(TXMLNode& node, const TXMLNode* declaration, const QString& type, const QString& nillable,
                    const QString& documentation) {
    Q_UNUSED(declaration);
    Q_UNUSED(nillable);
    Q_UNUSED(documentation);
    const QString value = node.GetText();
    // Nodes whose name contains xmlns keep their text as it is, though the nil rule below still
    // applies.
    if (!value.isEmpty() && !node.Name().contains(QLatin1String("xmlns"))) {
        const QString normalised = NormaliseValue(value, type);
        if (normalised != value) node.SetText(normalised);
    }
    MarkNil(node);
    // These two names keep digits only, whatever their type; the nil mark was already set from the
    // normalised text.
    if (node.Name() == QLatin1String("InsuranceNum") || node.Name() == QLatin1String("INN")) {
        const QString v = node.GetText();
        QString digits;
        for (QChar c : v)
            if (IsAsciiDigit(c)) digits += c;
        if (digits != v) node.SetText(digits);
    }
}

void RenderFieldLine::operator()(TXMLNode& node, const TXMLNode* declaration, const QString& type,
                                 const QString& nillable, const QString& documentation) {
    Q_UNUSED(declaration);
    Q_UNUSED(nillable);
    QString value = node.GetText();
    // Empty values show as a dash run; a ten-character YYYY-MM-DD text in a field whose name
    // contains Date is shown as DD.MM.YYYY.
    if (value.isEmpty()) value = QStringLiteral("----------");
    if (value.size() == 10 && value[4] == u'-' && value[7] == u'-' &&
        node.Name().contains(QLatin1String("Date")))
        value = value.mid(8, 2) + u'.' + value.mid(5, 2) + u'.' + value.left(4);
    // Only the exact lower-case texts are translated to yes or no words.
    if (type == m_booleanType) {
        if (value == QLatin1String("true"))
            value = QStringLiteral("Да");
        else if (value == QLatin1String("false"))
            value = QStringLiteral("Нет");
    }
    // Each line is the field's documentation text, then the value in brackets, ended by CR LF.
    m_text += documentation + QStringLiteral(": [") + value + QStringLiteral("]\r\n");
}

QString SanitiseFileName(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // Reserved file-name characters are dropped, ':' becomes '-', and CR or LF become a blank.
        switch (c.unicode()) {
        case u'"':
        case u'?':
        case u'>':
        case u'<':
        case u'[':
        case u']':
        case u'\\':
        case u'/':
        case u'|':
        case u'*':
            continue;
        case u':':
            out += u'-';
            continue;
        case u'\r':
        case u'\n':
            out += u' ';
            continue;
        default:
            break;
        }
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control) continue;
        out += c;
    }
    // Repeated until no ".." remains, so "a...b" becomes "a.b"; a lone dot is then cleared.
    while (out.contains(QLatin1String("..")))
        out.replace(QLatin1String(".."), QLatin1String("."));
    if (out == QLatin1String(".")) out.clear();
    return out;
}

QString HexWithColons(const QByteArray& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    out.reserve(bytes.size() * 3);
    // Example: bytes 0x0A and 0xFF give "0A:FF", and no bytes give an empty string.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += u':';
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += QLatin1Char(digits[b >> 4]);
        out += QLatin1Char(digits[b & 0x0F]);
    }
    return out;
}

} // namespace qv
