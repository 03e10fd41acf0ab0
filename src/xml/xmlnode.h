#pragma once
// The program's own XML tree: records, XSD templates and the bureau's messages all pass through it.
// Text is QString; documents are read from and written to Windows-1251 bytes through common/cp1251.h.
// The parser is deliberately small and lenient in the ways the stored records rely on (see xmlnode.cpp).
#include "common/errors.h"
#include "xml/smallpool.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <memory>
#include <vector>

namespace qv {

class TXMLNode;

// Parse failures (English diagnostics with the position or a piece of the document).
class EXMLError : public EQrtError {
public:
    using EQrtError::EQrtError;
};

enum class XMLNodeKind : unsigned char {
    Element = 0,
    Attribute = 1,
    Text = 2,
    CData = 3,
    Comment = 4,
};

// Deepest element nesting the parser accepts; deeper documents fail with a parse error.
inline constexpr int kXmlMaxDepth = 10000;

// An ordered list of nodes that owns them: removing a node or clearing the list frees the nodes.
class TXMLNodeList {
public:
    explicit TXMLNodeList(TXMLNode* owner) : m_owner(owner) {}
    ~TXMLNodeList();
    TXMLNodeList(const TXMLNodeList&) = delete;
    TXMLNodeList& operator=(const TXMLNodeList&) = delete;

    TXMLNode* Owner() const { return m_owner; }
    int Count() const { return static_cast<int>(m_items.size()); }
    bool IsEmpty() const { return m_items.empty(); }
    // Index 0..Count()-1; anything else returns nullptr.
    TXMLNode* Item(int index) const;
    TXMLNode* First() const { return m_items.empty() ? nullptr : m_items.front().get(); }
    TXMLNode* Last() const { return m_items.empty() ? nullptr : m_items.back().get(); }
    int IndexOf(const TXMLNode* node) const;

    // First node with exactly that name, or nullptr.
    TXMLNode* FindChild(QStringView name) const;
    // First node with that name whose attribute has exactly that value; with an empty value, the
    // first one whose attribute is missing or empty.
    TXMLNode* FindNamedWithAttr(QStringView name, QStringView attribute, QStringView value) const;

    // Creates a node (parent = the list's owner), appends it and returns it. Throws EXMLError for an
    // attribute with an empty name.
    TXMLNode* AddChild(const QString& name, const QString& value = {},
                       XMLNodeKind kind = XMLNodeKind::Element);
    // Takes ownership of a node made elsewhere (for example by TXMLNode::FromText), sets its parent
    // to the list's owner and appends (or inserts before `index`) it.
    TXMLNode* Append(std::unique_ptr<TXMLNode> node);
    TXMLNode* Insert(int index, std::unique_ptr<TXMLNode> node);
    // Takes the node out without freeing it; nullptr when it is not in the list.
    std::unique_ptr<TXMLNode> Take(TXMLNode* node);

    // Takes the node out and frees it; false when it is not in the list.
    bool Remove(TXMLNode* node);
    // Frees every node named `name`, or with `invert` every node whose name differs.
    void RemoveByName(QStringView name, bool invert = false);
    void Clear() {
        if (!m_items.empty()) ClearItems();
    }

    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

private:
    friend class TXMLNode;
    friend class XmlParser;
    void ClearItems();
    static void ReleaseTree(std::unique_ptr<TXMLNode> node, int depth,
                            std::vector<std::unique_ptr<TXMLNode>>& deferred);
    using Items = std::vector<std::unique_ptr<TXMLNode>, smallpool::Allocator<std::unique_ptr<TXMLNode>>>;
    TXMLNode* m_owner;
    Items m_items;
};

class TXMLNode {
public:
    // A named node. The name is trimmed; an attribute with an empty name throws EXMLError
    // ("Attribute/Node name cannot be empty"). `parent` is only recorded: ownership belongs to whoever
    // holds the node (normally a parent's list, see TXMLNodeList::Append).
    explicit TXMLNode(const QString& name = {}, TXMLNode* parent = nullptr,
                      XMLNodeKind kind = XMLNodeKind::Element, const QString& value = {});
    ~TXMLNode();
    TXMLNode(const TXMLNode&) = delete;
    TXMLNode& operator=(const TXMLNode&) = delete;

    static void* operator new(std::size_t size) { return smallpool::allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { smallpool::deallocate(p, size); }

    // ---- Construction from documents. All throw EXMLError on malformed input. An empty text gives
    // an empty element with no name. A NUL character ends the document.
    static std::unique_ptr<TXMLNode> FromText(QStringView text);
    // The bytes are Windows-1251 text (the declared encoding is not looked at).
    static std::unique_ptr<TXMLNode> FromBytes(QByteArrayView cp1251Bytes);
    // Reads the whole file as Windows-1251 bytes; a file that cannot be read throws EQrtError.
    static std::unique_ptr<TXMLNode> FromFile(const QString& fileName);

    // ---- Fields.
    XMLNodeKind Kind() const { return m_kind; }
    void SetKind(XMLNodeKind kind) { m_kind = kind; }
    const QString& Name() const { return m_name; }
    void SetName(const QString& name) { m_name = name.trimmed(); }
    // Text of a text, CDATA or comment node, value of an attribute; empty for elements.
    const QString& Value() const { return m_value; }
    void SetValue(const QString& value) { m_value = value; }
    TXMLNode* Parent() const { return m_parent; }
    bool IsElement() const { return m_kind == XMLNodeKind::Element; }

    TXMLNodeList& Attributes() { return m_attributes; }
    const TXMLNodeList& Attributes() const { return m_attributes; }
    TXMLNodeList& Children() { return m_children; }
    const TXMLNodeList& Children() const { return m_children; }
    // Processing instructions that stand ahead of this node (the xml declaration sits on the top
    // element). Declarations() creates the list on first use; HasDeclarations() does not.
    TXMLNodeList& Declarations();
    const TXMLNodeList* DeclarationsOrNull() const { return m_declarations.get(); }
    bool HasDeclarations() const { return m_declarations && !m_declarations->IsEmpty(); }

    // ---- Node operations.
    int ChildCount() const { return m_children.Count(); }
    TXMLNode* Child(int index) const { return m_children.Item(index); }
    QString GetAttr(QStringView name) const;
    TXMLNode* GetAttrNode(QStringView name) const { return m_attributes.FindChild(name); }
    bool HasAttr(QStringView name) const { return GetAttrNode(name) != nullptr; }
    // Adds the attribute at the end when missing; an empty value removes it.
    void SetAttr(const QString& name, const QString& value);
    QString GetText() const;
    void SetText(const QString& value);
    TXMLNode* FindChildByAttr(QStringView attribute, QStringView value) const;
    // Depth-first: the direct children first, then each child's subtree in order.
    TXMLNode* FindDeep(QStringView elementName, QStringView attribute, QStringView value) const;

    // ---- Path language (steps separated by "/": ".", "..", name, name[n], name[last()],
    // name[key=value], @attr; a leading "//" or ".//" evaluates from the top node).
    // With `set`, the node reached gets `value` as its text (an @attr step sets the attribute);
    // with `set` and `create`, missing elements on the way are appended.
    TXMLNode* SelectNode(QStringView path, bool set = false, bool create = false, const QString& value = {});
    QString GetPathText(QStringView path) const;
    void SetPathText(QStringView path, const QString& value);
    // Evaluates at this node and, when nothing is found or when setting, at every descendant in
    // document order. Without `set` the first node found; with `set` every match is set and the last
    // result is returned.
    TXMLNode* SelectDeep(QStringView path, bool set = false, const QString& value = {});

    TXMLNode* RootNode() const;
    // Names of the ancestors below the top node and of this node, joined with "/".
    QString PathFromRoot() const;
    // The top node's name up to and including its first ":" ("xs:" for "xs:schema"), else empty.
    QString SchemaPrefix() const;

    // ---- Writing.
    QString WriteCompact() const;
    // Callers pass two blanks for a document. Declarations are not written (see StoredDocumentBytes).
    QString WritePretty(const QString& indent = QStringLiteral("  ")) const;

    // Clears this node's attributes and children and copies those of `other` (deeply).
    void CopyFrom(const TXMLNode& other);
    // A deep copy of this node (name, kind, value, declarations, attributes, children) with no parent.
    std::unique_ptr<TXMLNode> Clone() const;

    // Called on an XSD element declaration inside a parsed schema: a new record skeleton.
    std::unique_ptr<TXMLNode> BuildFromSchemaElement(bool includeOptional, bool includeOptionalRepeating,
                                                     bool fillDefaults) const;

private:
    friend class TXMLNodeList;
    friend class XmlParser;
    struct RawTag {};
    // For the parser: no trimming, no checks.
    TXMLNode(RawTag, TXMLNode* parent, XMLNodeKind kind)
        : m_parent(parent), m_kind(kind), m_attributes(this), m_children(this) {}

    QString m_value;
    TXMLNode* m_parent;
    XMLNodeKind m_kind;
    QString m_name;
    TXMLNodeList m_attributes;
    TXMLNodeList m_children;
    std::unique_ptr<TXMLNodeList> m_declarations;
};

// The header that every stored document begins with (followed by CR LF).
QString XmlStoredHeader();
// The text a stored document is made of: the header + CR LF + the pretty text with two blanks of
// indent (the header is left out when the pretty text already begins with "<?xml").
QString StoredDocumentText(const TXMLNode& node);
// The same, encoded to Windows-1251; throws EQrtError for characters the code page cannot hold.
QByteArray StoredDocumentBytes(const TXMLNode& node);

// Escaping and unescaping of attribute values and text, as the parser and the writers use them.
QString XmlEscape(QStringView text);
QString XmlUnescape(QStringView text);

} // namespace qv
