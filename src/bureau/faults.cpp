/*
 * Parses text fault rules into FaultRule values, prints them back, and keeps a mutex-guarded list
 * that each request consults through take. A rule is items split by commas, ampersands or
 * semicolons: exactly one kind (result=, drop, drop=after, delay= or http=) plus optional op= and
 * count=. take walks the rules in insertion order, adding up every matching delay and letting only
 * the first matching non-delay rule decide the action.
 */
#include "bureau/faults.h"

#include "bureau/operations.h"

#include <QRegularExpression>

#include <stdexcept>

namespace qv::bureau {

namespace {

[[noreturn]] void bad(const QString& text) {
    throw std::invalid_argument(text.toStdString());
}

// Accepts only a whole number within min..max inclusive; the error names the key and echoes the
// text given.
int number(const QString& key, const QString& value, int min, int max) {
    bool ok = false;
    const int v = value.toInt(&ok);
    if (!ok || v < min || v > max) {
        bad(QStringLiteral("fault %1 needs a number from %2 to %3, not \"%4\"")
                .arg(key)
                .arg(min)
                .arg(max)
                .arg(value));
    }
    return v;
}

} // namespace

FaultRule parseFaultRule(const QString& ruleText) {
    FaultRule rule;
    bool kindSeen = false;
    static const QRegularExpression separators(QStringLiteral("[,&;]"));
    // For example, "result=6, op=X;count=2" gives three items; empty pieces from doubled
    // separators are dropped.
    const QStringList items = ruleText.split(separators, Qt::SkipEmptyParts);
    for (const QString& raw : items) {
        const QString item = raw.trimmed();
        const qsizetype eq = item.indexOf(u'=');
        // The key is lower-cased but the value keeps its case. An item without '=' gets an empty
        // value, so a bare "drop" is valid while a bare "result" fails in number().
        const QString key = (eq < 0 ? item : item.left(eq)).trimmed().toLower();
        const QString value = eq < 0 ? QString() : item.mid(eq + 1).trimmed();
        auto setKind = [&](FaultKind k) {
            // A second kind item in the same rule is rejected instead of overwriting the first.
            if (kindSeen) bad(QStringLiteral("a fault rule has one kind: \"%1\"").arg(ruleText));
            kindSeen = true;
            rule.kind = k;
        };
        if (key == QLatin1String("result")) {
            setKind(FaultKind::Result);
            rule.value = number(key, value, 0, 9999);
        } else if (key == QLatin1String("drop")) {
            setKind(FaultKind::Drop);
            if (value.isEmpty() || value.compare(QLatin1String("before"), Qt::CaseInsensitive) == 0) {
                // Drop encodes its timing in value: 0 for before, 1 for after. describeFaultRule
                // and take read the same encoding.
                rule.value = 0;
            } else if (value.compare(QLatin1String("after"), Qt::CaseInsensitive) == 0) {
                rule.value = 1;
            } else {
                bad(QStringLiteral("drop is \"drop\" or \"drop=after\", not \"%1\"").arg(item));
            }
        } else if (key == QLatin1String("delay")) {
            setKind(FaultKind::Delay);
            rule.value = number(key, value, 0, 600000);
        } else if (key == QLatin1String("http")) {
            setKind(FaultKind::Http);
            rule.value = number(key, value, 300, 599);
        } else if (key == QLatin1String("op")) {
            // An empty op is allowed and matches every operation in take.
            if (!value.isEmpty() && !findOperation(value))
                bad(QStringLiteral("unknown operation \"%1\"").arg(value));
            rule.operation = value;
        } else if (key == QLatin1String("count")) {
            // -1 keeps the rule in force for good, because take only counts down positive values.
            rule.remaining = number(key, value, -1, 1000000000);
            if (rule.remaining == 0) bad(QStringLiteral("count=0 would never apply"));
        } else {
            bad(QStringLiteral("unknown fault item \"%1\"").arg(item));
        }
    }
    // A rule made only of op= and/or count= has no effect, so it is refused.
    if (!kindSeen)
        bad(QStringLiteral("a fault rule needs result=, drop, drop=after, delay= or http=: \"%1\"")
                .arg(ruleText));
    return rule;
}

QString describeFaultRule(const FaultRule& rule) {
    QString s;
    switch (rule.kind) {
    case FaultKind::Result:
        s = QStringLiteral("result=%1").arg(rule.value);
        break;
    case FaultKind::Drop:
        s = rule.value == 1 ? QStringLiteral("drop=after") : QStringLiteral("drop");
        break;
    case FaultKind::Delay:
        s = QStringLiteral("delay=%1").arg(rule.value);
        break;
    case FaultKind::Http:
        s = QStringLiteral("http=%1").arg(rule.value);
        break;
    }
    if (!rule.operation.isEmpty()) s += QStringLiteral(",op=") + rule.operation;
    // take counts remaining down, so a rule printed later shows the uses it has left, not the
    // count it was given.
    if (rule.remaining >= 0) s += QStringLiteral(",count=%1").arg(rule.remaining);
    return s;
}

void FaultInjector::add(const FaultRule& rule) {
    std::lock_guard lock(m_mutex);
    m_rules.append(rule);
}

void FaultInjector::clear() {
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

QList<FaultRule> FaultInjector::rules() const {
    std::lock_guard lock(m_mutex);
    return m_rules;
}

FaultAction FaultInjector::take(const QString& operation) {
    std::lock_guard lock(m_mutex);
    FaultAction action;
    bool decided = false;
    for (auto it = m_rules.begin(); it != m_rules.end();) {
        const bool matches = it->operation.isEmpty() || it->operation == operation;
        bool applied = false;
        if (matches) {
            if (it->kind == FaultKind::Delay) {
                action.delayMs += it->value;
                applied = true;
            } else if (!decided) {
                decided = true;
                applied = true;
                if (it->kind == FaultKind::Result) action.serverResult = it->value;
                if (it->kind == FaultKind::Drop) (it->value == 1 ? action.dropAfter : action.drop) = true;
                if (it->kind == FaultKind::Http) action.httpStatus = it->value;
            }
        }
        // A rule is removed when its last use is taken. erase returns the next iterator, so the
        // loop does not advance twice.
        if (applied && it->remaining > 0 && --it->remaining == 0) {
            it = m_rules.erase(it);
        } else {
            ++it;
        }
    }
    return action;
}

} // namespace qv::bureau
