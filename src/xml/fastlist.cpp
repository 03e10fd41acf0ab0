/*
 * The list errors that TFastList throws, kept out of line, and the key comparison that sorted
 * lists use.
 */
#include "xml/fastlist.h"

namespace qv::fastlist_detail {

void throwIndexError(qsizetype index) {
    throw EQrtError(QStringLiteral("List index out of bounds (%1)").arg(index));
}

void throwDuplicate() {
    throw EQrtError(QStringLiteral("String list does not allow duplicates"));
}

void throwSortedInsert() {
    throw EQrtError(QStringLiteral("Operation not allowed on sorted list"));
}

// With numeric keys both keys are read as integers, and a key that is none throws, so "10" follows
// "9"; in code order "10" comes first.
int compareKeys(QStringView a, QStringView b, bool numeric) {
    if (numeric) {
        const qint64 x = text::toInteger(a);
        const qint64 y = text::toInteger(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return cp1251::compare(a, b);
}

} // namespace qv::fastlist_detail
