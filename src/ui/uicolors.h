#pragma once
// Colours as the form's settings and events store them: integers with blue in the high byte (0x00BBGGRR).
#include <QColor>

namespace qv {

inline QColor colorFromBgr(quint32 bgr) {
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

// The colour of the current row and of the in-place editor (light blue).
inline constexpr quint32 kCurrentRowBgr = 16768443;
// Value text (navy).
inline constexpr quint32 kPropColorBgr = 8388608;

} // namespace qv
