#pragma once
// XSD `pattern` facets matched with PCRE2 (QRegularExpression): the XSD-only syntax is translated
// first, the whole value must match, and each pattern is compiled once.
#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace qv {

// The PCRE2 text of an XSD pattern, not anchored. Translates the name-character escapes \i \c \I \C,
// character-class subtraction ("[a-z-[aeiou]]") and "." (which in XSD excludes CR as well as LF).
// Throws EQrtError naming the pattern when a character class is not closed.
QString TranslateXsdPattern(QStringView xsdPattern);

// The compiled, anchored expression for an XSD pattern, compiled once per process and kept for its
// lifetime (the reference stays valid; matching on it is safe from any thread). Throws EQrtError naming the
// pattern and the engine's diagnostic when the pattern cannot be compiled; such a pattern never matches
// anything.
const QRegularExpression& CompiledXsdPattern(const QString& xsdPattern);

// True when the whole value matches the XSD pattern. Throws as CompiledXsdPattern.
bool XsdPatternMatches(const QString& xsdPattern, QStringView value);

} // namespace qv
