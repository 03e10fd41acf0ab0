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

#include <cstdint>
#include <memory>
#include <new>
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

namespace xmlarena {
class Releaser;
} // namespace xmlarena

// An ordered list of nodes that owns them: removing a node or clearing the list frees the nodes.
// It is one word: the items live in a block of their own (none while the list is empty), and the
// list finds its owner from where it sits.
class TXMLNodeList {
public:
    ~TXMLNodeList();
    TXMLNodeList(const TXMLNodeList&) = delete;
    TXMLNodeList& operator=(const TXMLNodeList&) = delete;

    TXMLNode* Owner() const;
    int Count() const { return hasBlock() ? static_cast<int>(block()->size) : (m_bits > 7 ? 1 : 0); }
    bool IsEmpty() const { return Count() == 0; }
    // Index 0..Count()-1; anything else returns nullptr.
    TXMLNode* Item(int index) const;
    TXMLNode* First() const { return IsEmpty() ? nullptr : begin()->get(); }
    TXMLNode* Last() const { return IsEmpty() ? nullptr : (end() - 1)->get(); }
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
        if (m_bits > 7) ClearItems();
    }

    const std::unique_ptr<TXMLNode>* begin() const {
        if (hasBlock()) return block()->items();
        // A single item is the word itself.
        return m_bits > 7 ? reinterpret_cast<const std::unique_ptr<TXMLNode>*>(&m_bits) : nullptr;
    }
    const std::unique_ptr<TXMLNode>* end() const {
        const std::unique_ptr<TXMLNode>* b = begin();
        return b ? b + Count() : nullptr;
    }

private:
    friend class TXMLNode;
    friend class XmlParser;
    friend struct DeclarationsHolder;

    enum Role : std::uintptr_t { AttributesRole = 0, ChildrenRole = 1, DeclarationsRole = 2 };
    explicit TXMLNodeList(Role role) : m_bits(role) {}

    // The items follow the header. A block made by the parser sits in the document's arena, holds
    // exactly its items and is replaced by one from the heap when the list grows.
    struct Block {
        static constexpr std::uint32_t kInArena = 0x80000000u;
        std::uint32_t size;
        std::uint32_t spare; // the capacity; with kInArena, the offset of the block in its chunk
        bool inArena() const { return (spare & kInArena) != 0; }
        std::uint32_t capacity() const { return inArena() ? size : spare; }
        std::unique_ptr<TXMLNode>* items() { return reinterpret_cast<std::unique_ptr<TXMLNode>*>(this + 1); }
        const std::unique_ptr<TXMLNode>* items() const {
            return reinterpret_cast<const std::unique_ptr<TXMLNode>*>(this + 1);
        }
    };
    static_assert(sizeof(Block) == sizeof(void*));

    // The word: for an empty list its role; for one item the node's address (the role follows from
    // where the node's parent keeps the list); else the block's address | kBlockTag | the role.
    static constexpr std::uintptr_t kBlockTag = 4;
    bool hasBlock() const { return (m_bits & kBlockTag) != 0; }
    Block* block() const {
        return hasBlock() ? reinterpret_cast<Block*>(m_bits & ~std::uintptr_t(7)) : nullptr;
    }
    TXMLNode* single() const {
        return !hasBlock() && m_bits > 7 ? reinterpret_cast<TXMLNode*>(m_bits) : nullptr;
    }
    Role role() const;
    void setBlock(Block* b, Role role) { m_bits = reinterpret_cast<std::uintptr_t>(b) | kBlockTag | role; }
    void setSingle(TXMLNode* n) { m_bits = reinterpret_cast<std::uintptr_t>(n); }
    void setEmpty(Role role) { m_bits = role; }
    // A block with room for `capacity` items holding the present ones.
    Block* blockWithRoom(std::uint32_t capacity);
    static void freeBlock(Block* b) noexcept;
    void ClearItems();
    // Frees what hangs below `node` and then the node.
    static void ReleaseTree(TXMLNode* node, int depth, std::vector<TXMLNode*>& deferred,
                            xmlarena::Releaser& releaser);

    std::uintptr_t m_bits;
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
    // For a constructor that throws.
    static void operator delete(void* p, std::size_t size) noexcept { smallpool::deallocate(p, size); }
    // A parsed node goes back to its document's arena, any other to the small-block cache.
    static void operator delete(TXMLNode* p, std::destroying_delete_t) noexcept;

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
    const QString& Name() const { return *m_name; }
    void SetName(const QString& name);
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
    const TXMLNodeList* DeclarationsOrNull() const;
    bool HasDeclarations() const {
        const TXMLNodeList* d = DeclarationsOrNull();
        return d && !d->IsEmpty();
    }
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
    // For the parser: the name is already interned, no checks.
    TXMLNode(RawTag, TXMLNode* parent, XMLNodeKind kind, const QString* name)
        : m_parent(parent), m_name(name), m_kind(kind), m_flags(0), m_arenaOffset(0),
          m_attributes(TXMLNodeList::AttributesRole), m_children(TXMLNodeList::ChildrenRole) {}
    void assignName(QStringView trimmed);
    bool hasSubtree() const {
        return m_attributes.m_bits > 3 || m_children.m_bits > 3 || (m_flags & HasDeclarationList) != 0;
    }
    void releaseName() noexcept;

    enum Flags : std::uint8_t { OwnsName = 1, HasDeclarationList = 2 };

    QString m_value;
    TXMLNode* m_parent;
    // Shared names live for good in a per-thread table; a name the table cannot hold is owned.
    const QString* m_name;
    XMLNodeKind m_kind;
    std::uint8_t m_flags;
    std::uint32_t m_arenaOffset; // offset of the node in its arena chunk; 0 on the heap
    TXMLNodeList m_attributes;
    TXMLNodeList m_children;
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
