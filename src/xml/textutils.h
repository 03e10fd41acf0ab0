#pragma once
// Small text helpers shared by the XML model, the dictionaries, the record table and the schema code.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace qv::text {

// True when `text` begins with `prefix`, character for character; an empty prefix gives false
// unless the text is empty too.
bool startsWith(QStringView text, QStringView prefix);

// The part of `text` before the first `separator`; empty when the separator does not occur.
QString textBefore(QStringView text, QStringView separator);

// True when `text` equals one of the list's texts exactly.
bool inList(QStringView text, const QStringList& list);

// `accumulator` becomes `item` when it was empty, else accumulator + separator + item.
void appendWithSeparator(QString& accumulator, QStringView separator, QStringView item);

// Every non-overlapping occurrence of `what`, searched left to right, replaced (case-sensitive).
// An empty `what` leaves the text unchanged.
QString replaceAll(QStringView text, QStringView what, QStringView with);

// Reads a date and time by walking `format` ("yyyy", "yy", "mm", "mmm", "dd", "d", "hh", "nn", "ss";
// any other format character skips one character) and `text` side by side. Throws EQrtError:
// "Invalid date/time" for values out of range or not in the calendar, "'x' is not a valid integer
// value" for a field that is no integer. The result is a local date and time.
QDateTime parseDateTime(QStringView text, QStringView format);

// Reads a whole decimal integer (blanks around it allowed, optional sign); throws EQrtError
// "'x' is not a valid integer value" otherwise.
qint64 toInteger(QStringView text);

// Folds Latin and Cyrillic letters of Windows-1251 to capitals ("ё" to "Ё"); other characters stay.
QChar upperCp1251(QChar c);
// Compares without regard to the case of those letters.
bool equalsIgnoreCaseCp1251(QStringView a, QStringView b);

} // namespace qv::text
