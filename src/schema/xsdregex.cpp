#include "schema/xsdregex.h"

#include "common/errors.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

#include <memory>

#include <utility>

namespace qv {

namespace {

// XML name characters: the ranges behind \i (first character of a name) and \c (any name character).
const QString& NameStartRanges() {
    static const QString r = QStringLiteral(
        ":A-Z_a-z\\x{C0}-\\x{D6}\\x{D8}-\\x{F6}\\x{F8}-\\x{2FF}\\x{370}-\\x{37D}\\x{37F}-\\x{1FFF}"
        "\\x{200C}-\\x{200D}\\x{2070}-\\x{218F}\\x{2C00}-\\x{2FEF}\\x{3001}-\\x{D7FF}\\x{F900}-\\x{FDCF}"
        "\\x{FDF0}-\\x{FFFD}");
    return r;
}

const QString& NameCharRanges() {
    static const QString r =
        NameStartRanges() + QStringLiteral("\\-.0-9\\x{B7}\\x{300}-\\x{36F}\\x{203F}-\\x{2040}");
    return r;
}

[[noreturn]] void ThrowBadPattern(QStringView pattern, const QString& why) {
    throw EQrtError(QStringLiteral("Ошибка в шаблоне значения \"%1\": %2").arg(pattern.toString(), why));
}

class Translator {
public:
    explicit Translator(QStringView p) : m_p(p) {}

    QString Run() {
        QString out;
        out.reserve(m_p.size() + 16);
        while (m_i < m_p.size()) {
            const QChar c = m_p[m_i];
            if (c == u'\\') {
                out += Escape();
            } else if (c == u'[') {
                ++m_i;
                out += CharClass();
            } else if (c == u'.') {
                ++m_i;
                out += QStringLiteral("[^\\n\\r]");
            } else {
                out += c;
                ++m_i;
            }
        }
        return out;
    }

private:
    // An escape outside a class; m_i is at the backslash.
    QString Escape() {
        if (m_i + 1 >= m_p.size()) ThrowBadPattern(m_p, QStringLiteral("обратная косая черта в конце"));
        const QChar e = m_p[m_i + 1];
        m_i += 2;
        if (e == u'i') return u'[' + NameStartRanges() + u']';
        if (e == u'c') return u'[' + NameCharRanges() + u']';
        if (e == u'I') return QStringLiteral("[^") + NameStartRanges() + u']';
        if (e == u'C') return QStringLiteral("[^") + NameCharRanges() + u']';
        QString s = QStringLiteral("\\") + e;
        if ((e == u'p' || e == u'P') && m_i < m_p.size() && m_p[m_i] == u'{') s += TakeBraces();
        return s;
    }

    QString TakeBraces() {
        const qsizetype close = m_p.indexOf(u'}', m_i);
        if (close < 0) ThrowBadPattern(m_p, QStringLiteral("не закрыта фигурная скобка"));
        QString s = m_p.mid(m_i, close - m_i + 1).toString();
        m_i = close + 1;
        return s;
    }

    // A character class; m_i is just after its "[". Returns a PCRE construct matching one character.
    QString CharClass() {
        bool negated = false;
        if (m_i < m_p.size() && m_p[m_i] == u'^') {
            negated = true;
            ++m_i;
        }
        QString positive;
        QStringList negativeSets; // from \I and \C: the ranges they exclude
        QString subtraction;
        bool closed = false;
        while (m_i < m_p.size()) {
            const QChar c = m_p[m_i];
            if (c == u']') {
                ++m_i;
                closed = true;
                break;
            }
            if (c == u'-' && m_i + 1 < m_p.size() && m_p[m_i + 1] == u'[') {
                m_i += 2;
                subtraction = CharClass();
                if (m_i >= m_p.size() || m_p[m_i] != u']')
                    ThrowBadPattern(m_p, QStringLiteral("вычитание должно завершать класс символов"));
                ++m_i;
                closed = true;
                break;
            }
            if (c == u'\\') {
                if (m_i + 1 >= m_p.size()) break;
                const QChar e = m_p[m_i + 1];
                m_i += 2;
                if (e == u'i')
                    positive += NameStartRanges();
                else if (e == u'c')
                    positive += NameCharRanges();
                else if (e == u'I')
                    negativeSets << NameStartRanges();
                else if (e == u'C')
                    negativeSets << NameCharRanges();
                else {
                    positive += u'\\';
                    positive += e;
                    if ((e == u'p' || e == u'P') && m_i < m_p.size() && m_p[m_i] == u'{')
                        positive += TakeBraces();
                }
                continue;
            }
            if (c == u'[')
                positive += QStringLiteral("\\["); // PCRE would read "[:" as a POSIX class
            else
                positive += c;
            ++m_i;
        }
        if (!closed) ThrowBadPattern(m_p, QStringLiteral("не закрыт класс символов"));

        QString base;
        if (negativeSets.isEmpty()) {
            base = (negated ? QStringLiteral("[^") : QStringLiteral("[")) + positive + u']';
        } else {
            QStringList alternatives;
            if (!positive.isEmpty()) alternatives << u'[' + positive + u']';
            for (const QString& n : std::as_const(negativeSets))
                alternatives << QStringLiteral("[^") + n + u']';
            const QString any = QStringLiteral("(?:") + alternatives.join(u'|') + u')';
            base = negated ? QStringLiteral("(?:(?!") + any + QStringLiteral(")[\\s\\S])") : any;
        }
        if (subtraction.isEmpty()) return base;
        return QStringLiteral("(?:(?!") + subtraction + u')' + base + u')';
    }

    QStringView m_p;
    qsizetype m_i = 0;
};

} // namespace

QString TranslateXsdPattern(QStringView xsdPattern) {
    return Translator(xsdPattern).Run();
}

namespace {
struct CompiledPattern {
    QRegularExpression re;
    QString error; // non-empty when the pattern cannot be used
};
} // namespace

const QRegularExpression& CompiledXsdPattern(const QString& xsdPattern) {
    // Entries are never removed, so references handed out stay valid. A compiled expression is only
    // read by matching, which may happen from several threads at once.
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const CompiledPattern>> cache;
    std::shared_ptr<const CompiledPattern> entry;
    {
        QMutexLocker lock(&mutex);
        entry = cache.value(xsdPattern);
    }
    if (!entry) {
        auto made = std::make_shared<CompiledPattern>();
        try {
            // \d and \w follow Unicode as XSD defines them, so Cyrillic letters are word characters.
            // Groups never need capturing: only whether the whole value matches counts.
            made->re = QRegularExpression(
                QRegularExpression::anchoredPattern(TranslateXsdPattern(xsdPattern)),
                QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::DontCaptureOption);
            if (!made->re.isValid()) {
                made->error = QStringLiteral("Ошибка в шаблоне значения \"%1\": %2 (позиция %3)")
                                  .arg(xsdPattern, made->re.errorString())
                                  .arg(made->re.patternErrorOffset());
            } else {
                made->re.optimize();
            }
        } catch (const EQrtError& e) {
            made->error = e.message();
        }
        QMutexLocker lock(&mutex);
        auto it = cache.constFind(xsdPattern); // another thread may have been first
        entry = it != cache.constEnd() ? *it : *cache.insert(xsdPattern, std::move(made));
    }
    if (!entry->error.isEmpty()) throw EQrtError(entry->error);
    return entry->re;
}

bool XsdPatternMatches(const QString& xsdPattern, QStringView value) {
    return CompiledXsdPattern(xsdPattern).match(value).hasMatch();
}

} // namespace qv
