/*
 * Wraps a sorted, owning TFastList that ignores duplicates, so each key has one entry and its
 * element is freed with the entry.
 */
#include "xml/xmldictionary.h"

namespace qv {

// Sorted with DuplicatesMode::Ignore and owning its objects: Add on an existing key swaps the
// element instead of adding a row.
TXMLDictionary::TXMLDictionary() : m_list(true, DuplicatesMode::Ignore, true) {}

TXMLDictionary::~TXMLDictionary() = default;

TXMLNode* TXMLDictionary::Item(int index) const {
    return m_list.GetObject(index);
}

QString TXMLDictionary::Key(int index) const {
    return m_list.Get(index);
}

QString TXMLDictionary::DisplayName(int index) const {
    const TXMLNode* element = m_list.GetObject(index);
    return element ? element->GetAttr(u"name") : QString();
}

TXMLNode* TXMLDictionary::Find(QStringView key) const {
    const int index = m_list.IndexOf(key);
    return index < 0 ? nullptr : m_list.GetObject(index);
}

int TXMLDictionary::IndexOf(QStringView key) const {
    return m_list.IndexOf(key);
}

// If AddObject throws, `element` still owns the node and frees it. Only after success does the
// list take it over.
int TXMLDictionary::Add(const QString& key, std::unique_ptr<TXMLNode> element) {
    TXMLNode* raw = element.get();
    const int index = m_list.AddObject(key, raw);
    element.release(); // the list owns it now
    return index;
}

bool TXMLDictionary::Replace(QStringView key, TXMLNode* element) {
    const int index = m_list.IndexOf(key);
    if (index < 0) return false;
    TXMLNode* old = m_list.GetObject(index);
    // PutObject does not free, so the replaced element is deleted here, after the list no longer
    // refers to it.
    if (old != element) {
        m_list.PutObject(index, element);
        delete old;
    }
    return true;
}

void TXMLDictionary::Delete(QStringView key) {
    const int index = m_list.IndexOf(key);
    if (index < 0) throw EQrtError(QStringLiteral("ID %1 not found in dictionary").arg(key));
    m_list.Delete(index);
}

} // namespace qv
