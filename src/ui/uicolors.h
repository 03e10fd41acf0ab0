#pragma once
// Colours of the forms are stored as Windows colour numbers: blue in the high byte, red in the low one.
#include <QColor>

namespace qv {

inline QColor colorFromBgr(quint32 bgr) {
    return QColor(int(bgr & 0xFFu), int((bgr >> 8) & 0xFFu), int((bgr >> 16) & 0xFFu));
}

// The current row and the in-place editor (light blue).
inline constexpr quint32 kCurrentRowBgr = 16768443;
// Value text (navy).
inline constexpr quint32 kPropColorBgr = 8388608;

} // namespace qv
