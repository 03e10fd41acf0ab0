/*
 * Implements the text helpers: prefix and separator tests, list membership, joining, replacing,
 * integer and date parsing, and folding the Windows-1251 letters to capitals. Errors are thrown as
 * EQrtError.
 */
#include "xml/textutils.h"

#include "common/errors.h"

#include <QDate>
#include <QTime>

namespace qv::text {

bool startsWith(QStringView text, QStringView prefix) {
    if (prefix.isEmpty()) return text.isEmpty();
    return text.startsWith(prefix, Qt::CaseSensitive);
}

// An empty separator counts as absent, so the result is empty.
QString textBefore(QStringView text, QStringView separator) {
    const qsizetype at = separator.isEmpty() ? -1 : text.indexOf(separator);
    return at < 0 ? QString() : text.left(at).toString();
}

bool inList(QStringView text, const QStringList& list) {
    for (const QString& item : list)
        if (item == text) return true;
    return false;
}

void appendWithSeparator(QString& accumulator, QStringView separator, QStringView item) {
    if (accumulator.isEmpty()) {
        accumulator = item.toString();
    } else {
        accumulator += separator;
        accumulator += item;
    }
}

// Scans left to right and resumes past each match, so replacing "aa" in "aaa" by "b" gives "ba".
QString replaceAll(QStringView text, QStringView what, QStringView with) {
    if (what.isEmpty()) return text.toString();
    qsizetype at = text.indexOf(what);
    if (at < 0) return text.toString();
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    while (at >= 0) {
        out += text.mid(from, at - from);
        out += with;
        from = at + what.size();
        at = text.indexOf(what, from);
    }
    out += text.mid(from);
    return out;
}

// Blanks are trimmed before reading, but the message quotes the text as given. A non-decimal
// character or an out-of-range number fails.
qint64 toInteger(QStringView text) {
    const QStringView t = text.trimmed();
    bool ok = false;
    const qint64 v = t.toLongLong(&ok, 10);
    if (!ok) throw EQrtError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return v;
}

// Lower-case ranges map onto their capitals by a fixed distance: a..z and а..я move by 32, and
// U+0450..U+045F move by 80 onto U+0400..U+040F.
QChar upperCp1251(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z') return QChar(char16_t(u - 32));
    if (u >= 0x0430 && u <= 0x044F) return QChar(char16_t(u - 32)); // а..я
    if (u >= 0x0450 && u <= 0x045F)
        return QChar(char16_t(u - 80));              // ё, ђ, ѓ, є, ѕ, і, ї, ј, љ, њ, ћ, ќ, ў, џ
    if (u == 0x0491) return QChar(char16_t(0x0490)); // ґ
    return c;
}

// Different lengths never match, and equal characters skip the folding.
bool equalsIgnoreCaseCp1251(QStringView a, QStringView b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && upperCp1251(a[i]) != upperCp1251(b[i])) return false;
    return true;
}

namespace {

[[noreturn]] void invalidDateTime() {
    throw EQrtError(QStringLiteral("Invalid date/time"));
}

bool formatAt(QStringView format, qsizetype at, QStringView token) {
    return format.mid(at).startsWith(token);
}

} // namespace

QDateTime parseDateTime(QStringView text, QStringView format) {
    static const char16_t* const kMonths[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                              u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
    // Fields the format lacks stay 0. A missing time gives midnight, but a missing day or month
    // fails the range check below.
    qint64 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool timeRead = false;
    qsizetype t = 0;
    qsizetype f = 0;
    // Reads `length` characters at the text position. Past the end it reads an empty text, which
    // throws the integer error.
    auto field = [&](qsizetype length) {
        const qint64 v = toInteger(text.mid(std::min(t, text.size()), length));
        t += length;
        return v;
    };
    while (f < format.size()) {
        // Longer tokens are tried first, so "yyyy" is never read as two "yy", nor "mmm" as "mm".
        if (formatAt(format, f, u"yyyy")) {
            if (text.size() - t < 4) invalidDateTime();
            year = field(4);
            f += 4;
        } else if (formatAt(format, f, u"yy")) {
            year = field(2);
            // Two-digit years pivot at 50: "49" becomes 2049 and "50" becomes 1950.
            year += year >= 50 ? 1900 : 2000;
            f += 2;
        } else if (formatAt(format, f, u"mmm")) {
            // Compared exactly with the lower-case English abbreviations. No match leaves month 0,
            // which fails below.
            const QStringView abbr = text.mid(std::min(t, text.size()), 3);
            month = 0;
            for (int m = 0; m < 12; ++m)
                if (abbr == QStringView(kMonths[m])) month = m + 1;
            t += 3;
            f += 3;
        } else if (formatAt(format, f, u"mm")) {
            month = field(2);
            f += 2;
        } else if (formatAt(format, f, u"dd")) {
            day = field(2);
            f += 2;
        } else if (format[f] == u'd') {
            // A lone "d" reads one digit when the next text character is not a digit, so both "7."
            // and "17." fit.
            const bool oneChar = t + 1 >= text.size() || !text[t + 1].isDigit();
            day = field(oneChar ? 1 : 2);
            f += 1;
        } else if (formatAt(format, f, u"hh")) {
            hour = field(2);
            timeRead = true;
            f += 2;
        } else if (formatAt(format, f, u"nn")) {
            minute = field(2);
            timeRead = true;
            f += 2;
        } else if (formatAt(format, f, u"ss")) {
            second = field(2);
            timeRead = true;
            f += 2;
        } else {
            // Any other format character skips one text character, whatever it is.
            ++t;
            ++f;
        }
    }
    // Ranges are checked first, then the calendar. The time is checked only when the format read
    // one.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year > 9999) invalidDateTime();
    if (timeRead && (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59))
        invalidDateTime();
    // The calendar has the last word (30 February, year 0).
    const QDate date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
    if (year < 1 || !date.isValid()) invalidDateTime();
    return QDateTime(date, QTime(static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second)));
}

} // namespace qv::text
