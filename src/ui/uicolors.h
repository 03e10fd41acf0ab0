#pragma once
// Colours of the forms are stored as Windows colour numbers: blue in the high byte, red in the low one.
#include <QColor>

namespace qv {

inline QColor colorFromBgr(quint32 bgr) {
    return QColor(int(bgr & 0xFFu), int((bgr >> 8) & 0xFFu), int((bgr >> 16) & 0xFFu));
}

} // namespace qv
