#pragma once
// The one conversion between the program's Unicode text and the Windows-1251 bytes that are stored,
// signed, hashed and exchanged. Nothing is ever replaced silently: a character without a
// Windows-1251 code is refused.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace qv::cp1251 {

// Every byte decodes to exactly one character (0x98, unassigned, decodes to U+0098), so
// decode followed by encode gives back the same bytes.
QString decode(QByteArrayView bytes);
QChar toUnicode(unsigned char byte);

// Throws EQrtError naming the first character that Windows-1251 cannot hold.
QByteArray encode(QStringView text);

// The Windows-1251 code of a character, or -1 when it has none.
int code(QChar c);

// Index of the first character that cannot be encoded, or -1 when all can.
qsizetype firstUnencodable(QStringView text);
inline bool canEncode(QStringView text) {
    return firstUnencodable(text) < 0;
}

// Compares two texts by the Windows-1251 codes of their characters (what a byte comparison of the
// encoded texts gives). Characters without a code sort after all others, by their UTF-16 value.
int compare(QStringView a, QStringView b);

} // namespace qv::cp1251
