/*
 * Converts between Windows-1251 bytes and Qt text using one 128-entry table for the upper half and
 * a reverse array indexed by UTF-16 unit. Decoding reads the table directly. Encoding, the code
 * lookup, the scan for unencodable characters and the comparison all consult the shared reverse
 * array, which is built once on first use.
 */
#include "cp1251.h"

#include "errors.h"

#include <array>

namespace qv::cp1251 {
namespace {

// Entry i is the character of byte 128 + i; bytes below 128 decode to the same code point.
constexpr std::array<char16_t, 128> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// Reverse table for the characters below U+2200 (the highest mapped one is U+2122); -1 = no code.
struct Reverse {
    std::array<short, 0x2200> codes{};
    Reverse() {
        // Slots that neither loop writes keep -1, which every lookup reads as "no code".
        codes.fill(-1);
        for (int i = 0; i < 128; ++i)
            codes[static_cast<size_t>(i)] = static_cast<short>(i);
        for (int i = 0; i < 128; ++i)
            codes[kHigh[static_cast<size_t>(i)]] = static_cast<short>(128 + i);
    }
};

const Reverse& reverse() {
    // A function-local static, so the array is built on the first call only, and the language
    // initialises it once even when first calls overlap.
    static const Reverse r;
    return r;
}

} // namespace

QChar toUnicode(unsigned char byte) {
    return byte < 128 ? QChar(char16_t(byte)) : QChar(kHigh[byte - 128u]);
}

QString decode(QByteArrayView bytes) {
    // One byte always gives one UTF-16 unit, so the string is sized to the byte count and filled
    // in place; an empty view gives an empty string.
    QString out(bytes.size(), Qt::Uninitialized);
    QChar* dst = out.data();
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    for (qsizetype i = 0; i < bytes.size(); ++i)
        dst[i] = toUnicode(src[i]);
    return out;
}

int code(QChar c) {
    const char16_t u = c.unicode();
    // Units at 0x2200 or above, surrogate halves included, give -1 without indexing the array.
    return u < 0x2200 ? reverse().codes[u] : -1;
}

qsizetype firstUnencodable(QStringView text) {
    const auto& r = reverse().codes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // For a surrogate pair, the index returned is that of its first half.
        if (u >= 0x2200 || r[u] < 0) return i;
    }
    return -1;
}

QByteArray encode(QStringView text) {
    const auto& r = reverse().codes;
    QByteArray out(text.size(), Qt::Uninitialized);
    char* dst = out.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        const int c = u < 0x2200 ? r[u] : -1;
        if (c < 0) {
            // For a pair, both halves are shown so that the message names the whole character. The
            // U+ value is the first unit only, padded to four hex digits, and the position is
            // one-based: a failure at index 4 reports 5.
            QString shown =
                text[i].isSurrogate() && i + 1 < text.size() ? text.mid(i, 2).toString() : QString(text[i]);
            throw EQrtError(
                QStringLiteral("Символ \u00AB%1\u00BB (U+%2) в позиции %3 нельзя записать в "
                               "кодировке Windows-1251")
                    .arg(shown)
                    .arg(QString::number(uint(u), 16).toUpper().rightJustified(4, QLatin1Char('0')))
                    .arg(i + 1));
        }
        dst[i] = static_cast<char>(c);
    }
    return out;
}

int compare(QStringView a, QStringView b) {
    const auto& r = reverse().codes;
    auto key = [&r](QChar c) {
        const char16_t u = c.unicode();
        const int k = u < 0x2200 ? r[u] : -1;
        // Uncoded units map to 0x10000 + unit, above every code 0–255, so they sort after all
        // coded characters and by UTF-16 value among themselves.
        return k >= 0 ? k : 0x10000 + u;
    };
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int ka = key(a[i]), kb = key(b[i]);
        if (ka != kb) return ka < kb ? -1 : 1;
    }
    // With an equal common prefix, the shorter text sorts first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace qv::cp1251
