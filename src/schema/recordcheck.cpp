/*
 * Checks a record's leaf fields against its XSD schema and collects the problems as FieldProblem
 * values instead of throwing them. Every public entry point ends in CheckRecordFields, which
 * builds a Checker and hands it to WalkRecord. The walk calls the checker once per leaf with the
 * declaration it found, and the checker appends to its own list. Schema look-ups (Info,
 * PatternMatches, the tag names) go through the XSDSchema given, and the year for the plausibility
 * checks comes from the caller or from the current date.
 */
#include "schema/recordcheck.h"

#include "schema/normalise.h"
#include "schema/schemaeditor.h"
#include "schema/xsdregex.h"

#include <QDate>

namespace qv {

namespace {

// Fixed shapes used in place of any schema facet for the date, dateTime and time types, each with
// an optional "Z" or signed offset at the end. Each string is built once and kept in a
// function-local static.
const QString& DatePattern() {
    static const QString p =
        QStringLiteral("-?[1-9]\\d{3}-((0[1-9])|(1[0-2]))-((0[1-9])|([1-2]\\d)|(3[01]))((Z)|([-+].+))?");
    return p;
}
const QString& DateTimePattern() {
    static const QString p = QStringLiteral("-?[1-9]\\d{3}-((0[1-9])|(1[0-2]))-((0[1-9])|([1-2]\\d)|(3[01]))"
                                            "T(([01]\\d)|(2[0-3])):[0-5]\\d:[0-5]\\d((Z)|([-+].+))?");
    return p;
}
const QString& TimePattern() {
    static const QString p = QStringLiteral("(([01]\\d)|(2[0-3])):[0-5]\\d:[0-5]\\d((Z)|([-+].+))?");
    return p;
}

class Checker {
public:
    Checker(const XSDSchema& schema, int year) : m_schema(schema), m_year(year) {}

    // The visitor WalkRecord calls for each leaf. A nil element is judged only on nillable and
    // then skipped, so an empty nil value never reaches the pattern, enumeration or length checks.
    // Only a nillable of exactly "false" or "0" reports it, so an absent nillable lets nil pass.
    void operator()(TXMLNode& node, const TXMLNode* decl, const QString& type, const QString& nillable,
                    const QString& documentation) {
        // Attributes and other non-element nodes get no checks here.
        if (!node.IsElement()) return;
        static const QString kNil = QStringLiteral("xsi:nil");
        const TXMLNode* nilAttr = node.Attributes().IsEmpty() ? nullptr : node.GetAttrNode(kNil);
        if (nilAttr &&
            (nilAttr->Value() == QLatin1String("true") || nilAttr->Value() == QLatin1String("1"))) {
            if (nillable == QLatin1String("false") || nillable == QLatin1String("0"))
                Add(node, documentation, QStringLiteral("Это поле обязательно для заполнения"));
            return;
        }
        // An undeclared element gets no caption and declared=false, which makes FormatFieldProblem
        // print the shorter entry.
        if (!decl) {
            FieldProblem p;
            p.path = node.PathFromRoot();
            p.xml = node.WriteCompact();
            p.message = QStringLiteral("Описание элемента отсутствует в схеме XML");
            p.declared = false;
            m_problems << p;
            return;
        }
        const XSDDeclInfo& info = m_schema.Info(decl);
        const QString text = node.GetText();

        enum class Kind { Other, Date, DateTime, Time } kind = Kind::Other;
        QString pattern;
        if (type == m_schema.Tag().xsDate) {
            kind = Kind::Date;
            pattern = DatePattern();
        } else if (type == m_schema.Tag().xsDateTime) {
            kind = Kind::DateTime;
            pattern = DateTimePattern();
        } else if (type == m_schema.Tag().xsTime) {
            kind = Kind::Time;
            pattern = TimePattern();
        } else {
            pattern = info.pattern;
        }
        // With no pattern (no fixed type and no facet), the pattern check and the plausibility
        // checks are both skipped.
        if (!pattern.isEmpty()) {
            bool matches = false;
            try {
                // For other types the declaration info goes to the schema, which matches against
                // the declaration's own facet; the three date kinds match the fixed text.
                matches = kind == Kind::Other ? m_schema.PatternMatches(info, text)
                                              : m_schema.PatternMatches(pattern, text);
            } catch (const EQrtError& e) {
                Add(node, documentation, e.message());
                matches = true; // reported above; the other checks still run
                // Clearing the pattern keeps both branches below from running, so neither the
                // plausibility checks nor a second mismatch entry follows the compile error;
                // enumeration and length still run.
                pattern.clear();
            }
            if (matches && !pattern.isEmpty()) {
                Plausibility(node, documentation, text);
            } else if (!matches) {
                QString reason;
                switch (kind) {
                case Kind::Date:
                    reason = QStringLiteral(
                        "Формат даты должен соответствовать стандарту W3C XML Schema: \"YYYY-MM-DD\"");
                    break;
                case Kind::DateTime:
                    reason = QStringLiteral("Формат даты/времени должен соответствовать стандарту W3C XML "
                                            "Schema: \"YYYY-MM-DDThh:mn:ss\"");
                    break;
                case Kind::Time:
                    reason = QStringLiteral(
                        "Формат времени должен соответствовать стандарту W3C XML Schema: \"hh:mn:ss\"");
                    break;
                case Kind::Other:
                    reason = info.patternExplanation.isEmpty()
                                 ? QStringLiteral("Значение не соответствует формату по схеме")
                                 : info.patternExplanation;
                    break;
                }
                Add(node, documentation, reason);
            }
        }
        // contains compares case-sensitively, and an empty text is reported unless the list holds
        // an empty entry.
        if (info.hasEnumeration && !info.enumeration.contains(text))
            Add(node, documentation,
                QStringLiteral("Значение элемента ") + text +
                    QStringLiteral(" отсутствует в списке допустимых"));
        // CharacterCount counts code points, so a character outside the BMP counts once although
        // it takes two QChars.
        if (!info.maxLengthText.isEmpty() && CharacterCount(text) > info.maxLengthLimit)
            Add(node, documentation, MsgMaxLengthPrefix() + info.maxLengthText);
    }

    // Moves the list out, so a second call returns an empty list.
    QList<FieldProblem> Take() { return std::move(m_problems); }

private:
    // Age is m_year minus the number before the first "-". A BornDate ten years before m_year
    // gives age 10, below 14, so a problem is added; a DocIssueDate in the year after m_year gives
    // age -1. A year with a leading minus leaves an empty first section, toInt fails and nothing
    // is checked.
    void Plausibility(const TXMLNode& node, const QString& documentation, const QString& text) {
        const bool born = node.Name() == QLatin1String("BornDate");
        const bool issue = node.Name() == QLatin1String("DocIssueDate");
        if (!born && !issue) return;
        bool ok = false;
        const int year = text.section(u'-', 0, 0).toInt(&ok);
        if (!ok) return;
        const int age = m_year - year;
        if (born && (age > 142 || age < 14))
            Add(node, documentation,
                QStringLiteral("Предполагается, что заёмщик должен иметь возраст от 14 до 142 лет"));
        if (issue && (age > 142 || age < 0))
            Add(node, documentation,
                QStringLiteral(
                    "Предполагается, что документ, удостоверяющий личность заёмщика, должен быть выдан не "
                    "ранее текущего года и не более 142 лет назад"));
    }

    void Add(const TXMLNode& node, const QString& caption, const QString& message) {
        FieldProblem p;
        p.path = node.PathFromRoot();
        p.caption = caption;
        p.xml = node.WriteCompact();
        p.message = message;
        m_problems << p;
    }

    const XSDSchema& m_schema;
    int m_year;
    QList<FieldProblem> m_problems;
};

} // namespace

// std::ref makes the std::function hold a reference to checker. A copy made inside the walk would
// collect problems that Take here would never see.
QList<FieldProblem> CheckRecordFields(const XSDSchema& schema, const TXMLNode* context,
                                      const TXMLNode& element, int currentYear) {
    Checker checker(schema, currentYear);
    // The walk hands out mutable nodes for the visitors that tidy values; this one only reads.
    WalkRecord(&schema, context, const_cast<TXMLNode&>(element), std::ref(checker), false);
    return checker.Take();
}

QList<FieldProblem> CheckRecordFields(const XSDSchema& schema, const TXMLNode* context,
                                      const TXMLNode& element) {
    return CheckRecordFields(schema, context, element, QDate::currentDate().year());
}

QList<FieldProblem> CheckRecordXml(const TXMLNode& schemaRoot, const TXMLNode& record) {
    const XSDSchema schema(schemaRoot);
    return CheckRecordFields(schema, &schemaRoot, record);
}

// The schema is built afresh from the declaration's document on every call; a declaration without
// a parent is its own context.
QList<FieldProblem> CheckElementAgainstDeclaration(const TXMLNode& declaration, const TXMLNode& element) {
    const XSDSchema schema(*declaration.RootNode());
    const TXMLNode* context = declaration.Parent() ? declaration.Parent() : &declaration;
    return CheckRecordFields(schema, context, element);
}

// Both forms end in a blank line, so entries can be joined one after another.
QString FormatFieldProblem(const FieldProblem& problem) {
    if (!problem.declared)
        return QStringLiteral("Код XML: ") + problem.xml + QStringLiteral("\r\n") + problem.message +
               QStringLiteral("\r\n\r\n");
    return QStringLiteral("Элемент: ") + problem.caption + QStringLiteral("; код XML: ") + problem.xml +
           QStringLiteral("\r\n") + problem.message + QStringLiteral("\r\n\r\n");
}

} // namespace qv
