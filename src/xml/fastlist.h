#pragma once
// TFastList: an ordered key-to-object list with the behaviour of the class library's string list.
// A sorted list keeps its keys in Windows-1251 code order (or by integer value with numeric keys) and
// finds them by binary search; an unsorted list keeps insertion order and looks keys up without
// regard to letter case. With OwnsObjects the list frees its objects when entries go away.
#include "common/cp1251.h"
#include "common/errors.h"
#include "xml/textutils.h"

#include <QString>
#include <QStringView>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

enum class DuplicatesMode { Ignore, Accept, Error };

namespace fastlist_detail {
// The class library's list errors.
[[noreturn]] void throwIndexError(qsizetype index);
[[noreturn]] void throwDuplicate();
[[noreturn]] void throwSortedInsert();
// Compare keys as a sorted list does: Windows-1251 codes, or integer values with numeric keys.
int compareKeys(QStringView a, QStringView b, bool numeric);
} // namespace fastlist_detail

// `T` is the type of the objects; TFastList<void> holds keys (and untyped pointers) only and cannot
// own them.
template <typename T = void> class TFastList {
public:
    struct Entry {
        QString key;
        T* object = nullptr;
    };

    TFastList() = default;
    TFastList(bool sorted, DuplicatesMode duplicates, bool ownsObjects)
        : m_sorted(sorted), m_duplicates(duplicates), m_ownsObjects(ownsObjects && !std::is_void_v<T>) {}
    ~TFastList() { Clear(); }
    TFastList(const TFastList&) = delete;
    TFastList& operator=(const TFastList&) = delete;

    // ---- Settings.
    bool Sorted() const { return m_sorted; }
    void SetSorted(bool sorted) {
        if (sorted && !m_sorted) {
            m_sorted = true;
            Sort();
        }
        m_sorted = sorted;
    }
    DuplicatesMode Duplicates() const { return m_duplicates; }
    void SetDuplicates(DuplicatesMode d) { m_duplicates = d; }
    bool NumericKeys() const { return m_numeric; }
    // Changing the comparison re-sorts a sorted list.
    void SetNumericKeys(bool numeric) {
        if (numeric == m_numeric) return;
        m_numeric = numeric;
        if (m_sorted) Sort();
    }
    bool OwnsObjects() const { return m_ownsObjects; }
    void SetOwnsObjects(bool owns) { m_ownsObjects = owns && !std::is_void_v<T>; }

    // ---- Size.
    int Count() const { return static_cast<int>(m_entries.size()); }
    int Capacity() const { return m_capacity; }
    void SetCapacity(int capacity) {
        if (capacity < Count()) fastlist_detail::throwIndexError(capacity);
        m_capacity = capacity;
        m_entries.reserve(static_cast<size_t>(capacity));
    }

    // ---- Entries by index (0..Count()-1, else the list index error).
    const QString& Get(int index) const { return m_entries[checked(index)].key; }
    T* GetObject(int index) const { return m_entries[checked(index)].object; }
    // Replaces a key; a sorted list is re-sorted afterwards.
    void Put(int index, const QString& key) {
        m_entries[checked(index)].key = key;
        if (m_sorted) Sort();
    }
    // Stores another object in the entry (the previous one is not freed, as in the class library).
    void PutObject(int index, T* object) { m_entries[checked(index)].object = object; }

    // ---- Adding and removing.
    // Sorted: an existing key returns its index (Ignore), throws (Error) or is added again (Accept).
    int Add(const QString& key) { return AddObject(key, nullptr, false); }
    // As Add, then the entry refers to `object`. When the list owns its objects and an existing entry
    // held another object, that one is freed.
    int AddObject(const QString& key, T* object) { return AddObject(key, object, true); }
    // Refused in a sorted list; index 0..Count().
    void Insert(int index, const QString& key, T* object = nullptr) {
        if (m_sorted) fastlist_detail::throwSortedInsert();
        if (index < 0 || index > Count()) fastlist_detail::throwIndexError(index);
        insertAt(index, key, object);
    }
    // Removes the entry; an owned object is freed.
    void Delete(int index) {
        const size_t i = checked(index);
        T* object = m_entries[i].object;
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
        freeObject(object);
    }
    // Removes the entry and hands its object to the caller (never freed).
    T* Extract(int index) {
        const size_t i = checked(index);
        T* object = m_entries[i].object;
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
        return object;
    }
    void Exchange(int a, int b) { std::swap(m_entries[checked(a)], m_entries[checked(b)]); }
    // Frees owned objects, then removes every entry.
    void Clear() {
        std::vector<Entry> old;
        old.swap(m_entries);
        m_capacity = 0;
        for (Entry& e : old)
            freeObject(e.object);
    }

    // ---- Lookup.
    // Binary search in a sorted list: the index where the key is (the first of equal keys) or
    // would be inserted.
    bool Find(QStringView key, int& index) const {
        const auto it =
            std::lower_bound(m_entries.begin(), m_entries.end(), key,
                             [this](const Entry& e, QStringView k) { return compare(e.key, k) < 0; });
        index = static_cast<int>(it - m_entries.begin());
        return it != m_entries.end() && compare(it->key, key) == 0;
    }
    // Sorted: Find. Unsorted: the first key equal without regard to letter case. -1 when absent.
    int IndexOf(QStringView key) const {
        if (m_sorted) {
            int index = -1;
            return Find(key, index) ? index : -1;
        }
        for (size_t i = 0; i < m_entries.size(); ++i)
            if (text::equalsIgnoreCaseCp1251(m_entries[i].key, key)) return static_cast<int>(i);
        return -1;
    }
    int IndexOfObject(const T* object) const {
        for (size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].object == object) return static_cast<int>(i);
        return -1;
    }
    // With numeric keys every key is read first, so that a key that is no integer fails before the
    // order changes.
    void Sort() {
        if (m_numeric)
            for (const Entry& e : m_entries)
                text::toInteger(e.key);
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [this](const Entry& a, const Entry& b) { return compare(a.key, b.key) < 0; });
    }

    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

private:
    int compare(QStringView a, QStringView b) const { return fastlist_detail::compareKeys(a, b, m_numeric); }

    size_t checked(int index) const {
        if (index < 0 || index >= Count()) fastlist_detail::throwIndexError(index);
        return static_cast<size_t>(index);
    }

    void freeObject(T* object) {
        if constexpr (!std::is_void_v<T>) {
            if (m_ownsObjects) delete object;
        }
    }

    int AddObject(const QString& key, T* object, bool withObject) {
        int index = Count();
        if (m_sorted && Find(key, index)) {
            if (m_duplicates == DuplicatesMode::Ignore) {
                if (withObject) {
                    Entry& e = m_entries[static_cast<size_t>(index)];
                    if (e.object != object) {
                        T* old = e.object;
                        e.object = object;
                        freeObject(old);
                    }
                }
                return index;
            }
            if (m_duplicates == DuplicatesMode::Error) fastlist_detail::throwDuplicate();
        }
        insertAt(index, key, object);
        return index;
    }

    void insertAt(int index, const QString& key, T* object) {
        if (Count() == m_capacity) grow();
        m_entries.insert(m_entries.begin() + index, Entry{key, object});
    }

    // The class library's growth steps: a quarter above 64, 16 from 9 to 64, 4 up to 8.
    void grow() {
        const int delta = m_capacity > 64 ? m_capacity / 4 : (m_capacity > 8 ? 16 : 4);
        m_capacity += delta;
        m_entries.reserve(static_cast<size_t>(m_capacity));
    }

    std::vector<Entry> m_entries;
    int m_capacity = 0;
    bool m_sorted = false;
    DuplicatesMode m_duplicates = DuplicatesMode::Ignore;
    bool m_numeric = false;
    bool m_ownsObjects = false;
};

} // namespace qv
