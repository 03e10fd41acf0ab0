#pragma once
// A value dictionary: identifier (the text stored in a record) -> XML item carrying the value's
// display name in its `name` attribute and the item's other data. Keys are kept in Windows-1251 code
// order and compared exactly.
#include "xml/fastlist.h"
#include "xml/xmlnode.h"

#include <QString>
#include <QStringView>

#include <memory>

namespace qv {

class TXMLDictionary {
public:
    TXMLDictionary();
    ~TXMLDictionary();
    TXMLDictionary(const TXMLDictionary&) = delete;
    TXMLDictionary& operator=(const TXMLDictionary&) = delete;

    int Count() const { return m_list.Count(); }
    // Index 0..Count()-1 in key order; other indexes throw the list index error.
    TXMLNode* Item(int index) const;
    QString Key(int index) const;
    // The `name` attribute of the entry's element.
    QString DisplayName(int index) const;
    TXMLNode* Find(QStringView key) const;
    int IndexOf(QStringView key) const;
    // Adds in key order and returns the index. For a key that is already there the entry is kept and
    // refers to the new element from then on; the element it held before is freed.
    int Add(const QString& key, std::unique_ptr<TXMLNode> element);
    // When the key exists and holds another element: frees that one, takes `element` and returns true.
    // When the key holds this very element: nothing changes, true. When the key does not exist: false,
    // and the caller keeps `element`.
    bool Replace(QStringView key, TXMLNode* element);
    // Frees the entry's element and removes the entry; throws EQrtError "ID <key> not found in
    // dictionary" for an unknown key.
    void Delete(QStringView key);
    void Clear() { m_list.Clear(); }

private:
    TFastList<TXMLNode> m_list;
};

} // namespace qv
