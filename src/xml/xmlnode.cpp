/*
 * Parses Windows-1251 bytes or text into a TXMLNode tree, and reads, edits, searches, writes,
 * copies and frees that tree. The parser keeps open elements on a vector and holds finished
 * children in m_pending until their parent closes. It places nodes and item blocks in an arena,
 * shares names through a per-thread table and slices values out of shared buffers. Node lists hold
 * no item, one node, or a block from the arena or the small-block cache, and whole trees are freed
 * iteratively through a Releaser. Writers, Clone and the deep search use explicit stacks; the
 * skeleton builder recurses to a fixed depth.
 */
#include "xml/xmlnode.h"

#include "common/cp1251.h"
#include "xml/textutils.h"
#include "xml/xmlarena.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The parser reads a document straight from its Windows-1251 bytes or from a QString (same grammar,
// the letters U+0410..U+044F standing for the bytes 0xC0..0xFF). It is iterative: nesting costs heap,
// not stack, and is bounded by kXmlMaxDepth. The tree's destructor, writers and copies are iterative too,
// so a deep tree never exhausts the stack.

namespace qv {

namespace {

// Fixed names that CDATA and comment nodes point to instead of owning a copy.
const QString kCDataName = QStringLiteral("#cdata-section");
const QString kCommentName = QStringLiteral("#comment");
// Every line of pretty text ends in CR LF.
const QString kCrLf = QStringLiteral("\r\n");

// Indentation stops growing below this depth: pretty text of a hostile, very deep tree would otherwise
// grow with the square of its depth.
constexpr int kPrettyIndentLevels = 100;

// The ASCII characters allowed in names, beside letters and digits.
constexpr bool asciiNameChar(unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' ||
           c == '%' || c == '*' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
}

// Byte documents also take every byte from 0xC0 up as a name character: the Windows-1251 letters.
constexpr std::array<bool, 256> makeByteNameTable() {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        t[c] = asciiNameChar(c) || c >= 0xC0;
    return t;
}
constexpr std::array<bool, 256> kByteName = makeByteNameTable();

// Byte-to-character table for decoding, built once from cp1251::toUnicode.
std::array<char16_t, 256> makeByteToUnicode() {
    std::array<char16_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[static_cast<size_t>(b)] = cp1251::toUnicode(static_cast<unsigned char>(b)).unicode();
    return t;
}
// Filled before main; the decoders read it without a guard.
const std::array<char16_t, 256> kByteToUnicode = makeByteToUnicode();

const std::array<char16_t, 256>& byteToUnicode() {
    return kByteToUnicode;
}

struct ByteTraits {
    using Ch = unsigned char;
    // One table lookup per byte.
    static bool isName(Ch c) { return kByteName[c]; }
};

struct WideTraits {
    using Ch = char16_t;
    // In text, codes below 256 count only when ASCII name characters; above that only
    // U+0410..U+044F, the letters standing for bytes 0xC0..0xFF.
    static bool isName(Ch c) { return c < 256 ? (c < 128 && kByteName[c]) : (c >= 0x0410 && c <= 0x044F); }
};

// The unescaping rules as one pass: "&gt;", "&lt;", "&quot;", "&amp;" each become their character.
// A pass never produces text that a later pass of the four-pass form would match, so the results agree.
template <typename Ch> inline int entityAt(const Ch* p, const Ch* e, char16_t& out) {
    // `p` is at the "&", and n counts it too. An entity cut off by the end, or another name such
    // as "&apos;", matches nothing, so the "&" stays.
    const auto n = e - p;
    if (n >= 4 && p[1] == 'g' && p[2] == 't' && p[3] == ';') return out = u'>', 4;
    if (n >= 4 && p[1] == 'l' && p[2] == 't' && p[3] == ';') return out = u'<', 4;
    if (n >= 6 && p[1] == 'q' && p[2] == 'u' && p[3] == 'o' && p[4] == 't' && p[5] == ';')
        return out = u'"', 6;
    if (n >= 5 && p[1] == 'a' && p[2] == 'm' && p[3] == 'p' && p[4] == ';') return out = u'&', 5;
    return 0;
}

// Bytes go through the table; wide characters are already decoded.
inline char16_t widen(unsigned char c, const char16_t* table) {
    return table[c];
}
inline char16_t widen(char16_t c, const char16_t*) {
    return c;
}

// Widens a run of ASCII bytes without "&" sixteen at a time; returns where it stopped.
inline const unsigned char* widenAscii(const unsigned char* b, const unsigned char* e, char16_t*& d) {
#if defined(__SSE2__)
    // A block of sixteen ends the fast loop if any byte has its high bit set (the sign bits of v)
    // or equals "&". Those bytes need the table or the entity check.
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i zero = _mm_setzero_si128();
    while (e - b >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, amp))) != 0) break;
        // Bytes below 0x80 have the same code in Windows-1251 and Unicode, so zero extension
        // widens them.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
        b += 16;
        d += 16;
    }
#else
    (void)e;
    (void)d;
#endif
    return b;
}

// Decodes (and with `unescape` resolves the entities of) a range into `d`, which has room for as many
// characters as the range; returns the number written.
template <typename Ch> qsizetype decodeInto(const Ch* b, const Ch* e, bool unescape, char16_t* d) {
    const char16_t* table = byteToUnicode().data();
    char16_t* const d0 = d;
    // Only byte input has a fast path; whatever it leaves is decoded one unit at a time below.
    if constexpr (sizeof(Ch) == 1) b = widenAscii(b, e, d);
    if (!unescape) {
        // Wide text without unescaping is copied unchanged.
        if constexpr (sizeof(Ch) == 2) {
            std::copy(b, e, d);
            return e - b;
        }
        while (b < e)
            *d++ = widen(*b++, table);
        return d - d0;
    }
    while (b < e) {
        const Ch c = *b;
        // An "&" that starts no known entity is copied as itself.
        if (c == '&') {
            char16_t rep = 0;
            if (const int len = entityAt(b, e, rep)) {
                *d++ = rep;
                b += len;
                continue;
            }
        }
        *d++ = widen(c, table);
        ++b;
    }
    return d - d0;
}

template <typename Ch> QString decodeRange(const Ch* b, const Ch* e, bool unescape) {
    // Wide text with nothing to resolve becomes a plain copy.
    if constexpr (sizeof(Ch) == 2) {
        if (!unescape || std::find(b, e, Ch('&')) == e)
            return QString(reinterpret_cast<const QChar*>(b), e - b);
    }
    // Decoding never lengthens text, so the range's length is an upper bound; the string is cut to
    // what was written.
    QString out(e - b, Qt::Uninitialized);
    out.resize(decodeInto(b, e, unescape, reinterpret_cast<char16_t*>(out.data())));
    return out;
}

// Text written straight into a QString's buffer: the writers append many short pieces, and a
// QString::append each costs a call and a check of sharing.
class TextSink {
public:
    // Writes `out` from its beginning.
    // `firstCapacity`: the size of the first buffer.
    explicit TextSink(QString& out, qsizetype firstCapacity = 0)
        : m_out(out), m_firstCapacity(firstCapacity) {
        // Anything already in `out` is dropped.
        m_out.clear();
    }
    ~TextSink() { finish(); }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    // Room for `n` more characters; the pointer is valid until the next call.
    char16_t* room(qsizetype n) {
        // Grows only when fewer than n characters are left.
        if (m_end - m_p < n) grow(n);
        return m_p;
    }
    // Ends a write made through room(); `p` must lie within the room taken.
    void advanceTo(char16_t* p) { m_p = p; }

    TextSink& operator+=(QStringView text) {
        char16_t* d = room(text.size());
        std::memcpy(d, text.utf16(), static_cast<std::size_t>(text.size()) * sizeof(char16_t));
        m_p = d + text.size();
        return *this;
    }
    TextSink& operator+=(const QString& text) { return *this += QStringView(text); }
    TextSink& operator+=(QLatin1StringView text) {
        char16_t* d = room(text.size());
        for (const char c : text)
            *d++ = static_cast<unsigned char>(c);
        m_p = d;
        return *this;
    }
    TextSink& operator+=(char16_t c) {
        *room(1) = c;
        ++m_p;
        return *this;
    }

    void finish() {
        // Cuts `out` to what was written. A second call, as from the destructor, finds no buffer
        // and changes nothing.
        if (m_begin) m_out.resize(m_p - m_begin);
        // A short text does not keep a big first buffer.
        if (m_end - m_begin > 2 * (m_p - m_begin) + 256) m_out.squeeze();
        m_begin = m_p = m_end = nullptr;
    }

private:
    void grow(qsizetype n) {
        const qsizetype used = m_p - m_begin;
        // The buffer at least doubles and never starts below the first capacity. With 4096 of
        // room, 4000 used and n = 200, it becomes 8192; the first growth gives max(n,
        // firstCapacity).
        const qsizetype capacity = std::max<qsizetype>({used + n, 2 * (m_end - m_begin), m_firstCapacity});
        m_out.resize(capacity);
        m_begin = reinterpret_cast<char16_t*>(m_out.data());
        m_p = m_begin + used;
        m_end = m_begin + capacity;
    }

    QString& m_out;
    qsizetype m_firstCapacity;
    char16_t* m_begin = nullptr;
    char16_t* m_p = nullptr;
    char16_t* m_end = nullptr;
};

// Where the writers start: a stored record is a few thousand characters.
constexpr qsizetype kFirstDocumentCapacity = 4096;

constexpr std::array<bool, 64> makeSpecialTable() {
    std::array<bool, 64> t{};
    // Only these four are escaped. All lie below 64, which is why the table has 64 entries.
    t['&'] = t['"'] = t['<'] = t['>'] = true;
    return t;
}
constexpr std::array<bool, 64> kSpecial = makeSpecialTable();

void appendEscaped(TextSink& out, QStringView value) {
    const auto* b = reinterpret_cast<const char16_t*>(value.utf16());
    const char16_t* const e = b + value.size();
    // The worst case, every character "&quot;", is reserved once.
    char16_t* d = out.room(6 * value.size());
    for (; b < e; ++b) {
        const char16_t c = *b;
        // Characters from 64 up, and those below that are not special, are copied as they are.
        if (c >= 64 || !kSpecial[c]) {
            *d++ = c;
            continue;
        }
        const char* rep = c == u'&' ? "&amp;" : c == u'"' ? "&quot;" : c == u'<' ? "&lt;" : "&gt;";
        while (*rep)
            *d++ = static_cast<unsigned char>(*rep++);
    }
    out.advanceTo(d);
}

// Every parse error leaves as EXMLError with its message.
[[noreturn]] void fail(const QString& message) {
    throw EXMLError(message);
}

} // namespace

// For example, a<"b" becomes a&lt;&quot;b&quot;.
QString XmlEscape(QStringView text) {
    QString out;
    TextSink sink(out);
    appendEscaped(sink, text);
    sink.finish();
    return out;
}

// Entities are resolved in one pass, so "&amp;lt;" becomes "&lt;", not "<".
QString XmlUnescape(QStringView text) {
    const auto* b = reinterpret_cast<const char16_t*>(text.data());
    return decodeRange(b, b + text.size(), true);
}

// ---------------------------------------------------------------------------------------------------
// Parser

namespace {

// memcpy reads an unaligned word without undefined behaviour.
inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Equal bytes, for the short runs of names: word compares instead of a call.
inline bool sameBytes(const void* x, const void* y, std::size_t n) {
    const char* a = static_cast<const char*>(x);
    const char* b = static_cast<const char*>(y);
    // Whole words up to the last, then the last eight bytes, which overlap the previous word when
    // n is not a multiple of 8. For n = 12 it compares bytes 0..7 and 4..11.
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i)) return false;
        return load64(a + n - 8) == load64(b + n - 8);
    }
    // For n = 4..7, the first and last four bytes, overlapping.
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A name's first and last eight bytes (with its length, all of a name of up to sixteen bytes) and a
// hash of them.
struct NameKey {
    std::uint64_t head;
    std::uint64_t tail;
    std::uint32_t bytes;
    std::uint32_t hash;
};

// From 8 bytes up, head and tail are the first and last eight bytes, overlapping when the name is
// short. From 4 to 7 bytes two overlapping words are packed into head, and shorter names byte by
// byte. A name of up to 16 bytes is therefore wholly in the key, e.g. a 3-character wide name (6
// bytes) as two 4-byte loads.
template <typename Ch> inline NameKey nameKey(const Ch* p, qsizetype n) {
    const char* c = reinterpret_cast<const char*>(p);
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(Ch);
    NameKey k{0, 0, static_cast<std::uint32_t>(bytes), 0};
    if (bytes >= 8) {
        k.head = load64(c);
        k.tail = load64(c + bytes - 8);
    } else if (bytes >= 4) {
        k.head = load32(c) | (std::uint64_t(load32(c + bytes - 4)) << 32);
    } else {
        for (std::size_t i = 0; i < bytes; ++i)
            k.head |= std::uint64_t(static_cast<unsigned char>(c[i])) << (8 * i);
    }
    // Mixes head, tail and length, then folds to 32 bits for the slot index.
    std::uint64_t h = (k.head * 0x9E3779B97F4A7C15ull) ^ (k.tail * 0xC2B2AE3D27D4EB4Full) ^ bytes;
    h ^= h >> 29;
    k.hash = static_cast<std::uint32_t>(h ^ (h >> 32));
    return k;
}

// The empty name that nameless nodes point at; it is never deleted.
const QString kNoName;

// Names repeat all over every document: each distinct name is decoded once per thread and kept for
// good, so a node refers to its name instead of holding a copy. The table is bounded; names beyond its
// limits are owned by their nodes.
template <typename Ch> class NameTable {
public:
    // Each thread creates its table on first use and never frees it.
    static NameTable& local() {
        thread_local NameTable* table = keep(new NameTable);
        return *table;
    }

    // The shared name, or nullptr when the table cannot take it.
    const QString* find(const Ch* b, qsizetype n, const NameKey& key) {
        // Empty names and names over 128 units are left for the node to own.
        if (n <= 0 || n > kMaxNameLength) return nullptr;
        // Linear probing over a power-of-two table. The table stays at most half full, so a probe
        // always reaches a match or an empty slot.
        for (std::size_t i = key.hash & m_mask;; i = (i + 1) & m_mask) {
            Entry& e = m_slots[i];
            if (!e.raw) {
                // A full table (16384 names or 256K units) stores nothing new, but names already
                // in it are still found before the empty slot.
                if (m_count >= kMaxEntries || m_chars + n > kMaxChars) return nullptr;
                e.raw = store(b, n);
                e.key = key;
                e.name = new QString(decodeRange(b, b + n, false));
                m_chars += n;
                const QString* name = e.name;
                // The QString lives on the heap, so its pointer stays valid when grow() moves the
                // entries.
                if (++m_count * 2 > m_slots.size()) grow();
                return name;
            }
            // Keys of up to 16 bytes are compared whole through the key. Longer names also compare
            // the bytes between their first and last eight.
            if (e.key.hash == key.hash && e.key.bytes == key.bytes && e.key.head == key.head &&
                e.key.tail == key.tail &&
                (key.bytes <= 16 || sameBytes(e.raw + 8 / sizeof(Ch), b + 8 / sizeof(Ch), key.bytes - 16)))
                return e.name;
        }
    }

private:
    // Bounds on one thread's table: name length, number of names, and units stored in total.
    static constexpr qsizetype kMaxNameLength = 128;
    static constexpr std::size_t kMaxEntries = 16384;
    static constexpr qsizetype kMaxChars = 256 * 1024;

    struct Entry {
        const Ch* raw = nullptr;
        NameKey key{};
        const QString* name = nullptr;
    };

    // Starts with 1024 slots; the mask keeps a hash's low ten bits.
    NameTable() : m_slots(1024), m_mask(1023) {}

    // Nodes refer to the names after their thread has ended: every table stays, listed here.
    static NameTable* keep(NameTable* table) {
        // Registered under a lock, since threads create their tables independently.
        static std::mutex mutex;
        static auto* all = new std::vector<NameTable*>;
        const std::lock_guard lock(mutex);
        all->push_back(table);
        return table;
    }

    // Raw names are copied into 64 KiB chunks, 8-byte aligned; entries point into these chunks,
    // which are never freed.
    const Ch* store(const Ch* b, qsizetype n) {
        const std::size_t bytes = (static_cast<std::size_t>(n) * sizeof(Ch) + 7) & ~std::size_t(7);
        // When a name does not fit, the rest of the chunk stays unused. A name is at most 256
        // bytes, so a fresh chunk always takes it.
        if (bytes > m_left) {
            m_next = static_cast<char*>(::operator new(kChunk));
            m_left = kChunk;
        }
        Ch* p = reinterpret_cast<Ch*>(m_next);
        m_next += bytes;
        m_left -= bytes;
        std::copy(b, b + n, p);
        return p;
    }

    // Doubles the slots and reinserts every entry by its stored hash. The name strings and raw
    // copies do not move.
    void grow() {
        std::vector<Entry> old(m_slots.size() * 2);
        old.swap(m_slots);
        m_mask = m_slots.size() - 1;
        for (Entry& e : old) {
            if (!e.raw) continue;
            std::size_t i = e.key.hash & m_mask;
            while (m_slots[i].raw)
                i = (i + 1) & m_mask;
            m_slots[i] = e;
        }
    }

    static constexpr std::size_t kChunk = 64 * 1024;
    std::vector<Entry> m_slots;
    std::size_t m_mask;
    std::size_t m_count = 0;
    qsizetype m_chars = 0;
    char* m_next = nullptr;
    std::size_t m_left = 0;
};

// The values of one document, decoded into a few shared buffers: each value is a slice of a buffer
// (followed by a NUL, as every QString's data is) that holds a reference to it. A value changed later
// gets its own copy the usual way.
class ValueBuffer {
public:
    // The first block is the document's length plus one, kept within 64..65536 units, so a
    // 100-unit document gets 101.
    explicit ValueBuffer(qsizetype documentLength)
        : m_firstSize(std::clamp<qsizetype>(documentLength + 1, 64, kBlock)) {}

    template <typename Ch> QString take(const Ch* b, const Ch* e, bool unescape) {
        const qsizetype n = e - b;
        // An empty value takes no block space.
        if (n == 0) return QString(0, Qt::Uninitialized);
        // A value that does not fit with its NUL starts a new block. The old block first gives
        // back the references it did not use.
        if (n + 1 > m_left) newBlock(n + 1);
        const qsizetype len = decodeInto(b, e, unescape, m_next);
        m_next[len] = 0;
        ++m_used;
        // The string points into the block and shares its header. Its reference was taken in
        // advance in newBlock.
        QString value(QString::DataPointer(m_block.d_ptr(), m_next, len));
        m_next += len + 1;
        m_left -= len + 1;
        return value;
    }

    ~ValueBuffer() { retire(); }
    ValueBuffer(const ValueBuffer&) = delete;
    ValueBuffer& operator=(const ValueBuffer&) = delete;

private:
    static constexpr qsizetype kBlock = 64 * 1024;

    // Every value takes at least two characters of a block (the NUL after it), so a block never has
    // more values than half its size: their references are taken at once, the unused ones given back
    // when the block is done. The buffer's own reference keeps the count above zero meanwhile.
    void newBlock(qsizetype need) {
        retire();
        // At least the need: m_firstSize for the first block, 64K units for later ones.
        const qsizetype size = std::max(need, m_block.d_ptr() ? kBlock : m_firstSize);
        m_block = QString::DataPointer(QTypedArrayData<char16_t>::allocate(size));
        if (!m_block.data()) throw std::bad_alloc();
        m_next = m_block.data();
        m_left = size;
        m_budget = static_cast<int>(size / 2);
        m_used = 0;
        // One reference for each value the block could hold, taken in one atomic step.
        m_block.d_ptr()->ref_.fetchAndAddRelaxed(m_budget);
    }
    void retire() noexcept {
        // m_used − m_budget is zero or negative: the references no value took go back.
        if (m_block.d_ptr()) m_block.d_ptr()->ref_.fetchAndAddRelease(m_used - m_budget);
        m_budget = m_used = 0;
    }

    qsizetype m_firstSize;
    QString::DataPointer m_block;
    char16_t* m_next = nullptr;
    qsizetype m_left = 0;
    int m_budget = 0;
    int m_used = 0;
};

} // namespace

// The parser's only access to TXMLNode's private members, gathered in these static helpers.
class XmlParser {
public:
    template <typename Traits> class Impl;

    static void setValue(TXMLNode& n, QString value) { n.m_value = std::move(value); }
    static void setKind(TXMLNode& n, XMLNodeKind kind) { n.m_kind = kind; }
    static void setSharedName(TXMLNode& n, const QString* name) { n.m_name = name; }
    static void setOwnedName(TXMLNode& n, QString name) {
        n.m_name = new QString(std::move(name));
        n.m_flags |= TXMLNode::OwnsName;
    }
    // Builds the node in place in the arena and records its offset. The offset is at least the
    // chunk header's size, so a nonzero m_arenaOffset marks arena memory and zero marks a node
    // from elsewhere.
    static TXMLNode* newNode(xmlarena::Arena& arena, TXMLNode* parent, XMLNodeKind kind) {
        std::uint32_t offset = 0;
        void* memory = arena.allocate(sizeof(TXMLNode), offset);
        auto* n = ::new (memory) TXMLNode(TXMLNode::RawTag{}, parent, kind, &kNoName);
        n->m_arenaOffset = offset;
        return n;
    }
    // Puts nodes[0..count) into an empty list: one node as it is, more in one block of the arena.
    static void fill(xmlarena::Arena& arena, TXMLNodeList& list, TXMLNode* const* nodes, std::size_t count) {
        using Block = TXMLNodeList::Block;
        // A single node needs no block.
        if (count == 1) {
            list.setSingle(nodes[0]);
            return;
        }
        // Read before setBlock changes the list.
        const TXMLNodeList::Role role = list.role();
        std::uint32_t offset = 0;
        void* memory = arena.allocate(sizeof(Block) + count * sizeof(std::unique_ptr<TXMLNode>), offset);
        // For an arena block, spare holds the kInArena bit and the block's offset rather than a
        // capacity; freeBlock reads it back.
        auto* block = ::new (memory) Block{static_cast<std::uint32_t>(count), Block::kInArena | offset};
        std::unique_ptr<TXMLNode>* items = block->items();
        for (std::size_t i = 0; i < count; ++i)
            ::new (items + i) std::unique_ptr<TXMLNode>(nodes[i]);
        list.setBlock(block, role);
    }
    static TXMLNodeList& attributes(TXMLNode& n) { return n.m_attributes; }
    static TXMLNodeList& children(TXMLNode& n) { return n.m_children; }
};

template <typename Traits> class XmlParser::Impl {
    using Ch = typename Traits::Ch;

public:
    // The first arena chunk is four bytes per document unit, kept within 1 KiB..1 MiB, so a 10
    // 000-byte document starts with a 40 000-byte chunk.
    Impl(const Ch* begin, const Ch* end)
        : m_b(begin), m_p(begin), m_e(end),
          m_arena(std::clamp<std::size_t>(static_cast<std::size_t>(end - begin) * 4, 1024, 1 << 20)),
          m_values(end - begin) {
        // A NUL character ends the document, as the terminating zero always did.
        m_e = findChar(m_b, Ch(0));
        // Room for the pending children and attributes of typical records without regrowth.
        m_pending.reserve(256);
    }
    // Nodes already placed in lists belong to the tree under construction, which the caller's
    // unique_ptr frees when the exception passes.
    ~Impl() {
        // After a failure: nodes not yet in a list.
        for (TXMLNode* n : m_pending)
            delete n;
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void parseDocument(TXMLNode& top) {
        // An empty document, or one that starts with NUL, leaves `top` unchanged.
        if (m_b == m_e) return;
        // The root's head is read into `top`. A self-closing root, CDATA or other "<!" markup
        // leaves no content to walk.
        if (!parseHead(top, true)) return;
        // Children wait in m_pending until their parent closes and then move into one block.
        struct Open {
            TXMLNode* node;
            const Ch* name;
            qsizetype length;
            std::size_t firstChild;
        };
        std::vector<Open> stack;
        stack.reserve(64);
        stack.push_back({&top, m_name, m_nameLength, m_pending.size()});
        // Ends when the root's end tag pops it; anything after that is not read.
        while (!stack.empty()) {
            const Open& open = stack.back();
            // Running out before every open tag closes fails, naming the innermost open tag.
            if (m_p >= m_e)
                fail(
                    QStringLiteral("Unexpected end of XML: tag \"%1\" is not closed").arg(open.node->Name()));
            if (*m_p == '<') {
                if (m_p + 1 < m_e && m_p[1] == '/') {
                    const Ch* q = m_p + 2;
                    // An end tag is matched by its raw units against the innermost open element's
                    // name. Any other end tag is the tag order error, quoting 200 units from about
                    // 100 before its name.
                    if (m_e - q >= open.length &&
                        sameBytes(q, open.name, static_cast<std::size_t>(open.length) * sizeof(Ch))) {
                        // Past the name and one more character, the ">".
                        m_p = q + open.length + 1 <= m_e ? q + open.length + 1 : m_e;
                        // Closing moves the element's pending children into its child list in one
                        // block.
                        attachPending(XmlParser::children(*open.node), open.firstChild);
                        stack.pop_back();
                        continue;
                    }
                    fail(QStringLiteral("Tag order error. Tag: \"") + open.node->Name() +
                         QStringLiteral("\" code: ") + snippet(q - m_b - 101, 200));
                }
                // The child waits in m_pending until its parent closes. It is pushed as open only
                // when content follows its start tag.
                TXMLNode* child = pendingNode(open.node, XMLNodeKind::Element);
                if (parseHead(*child, false)) {
                    // Tested before the push, so kXmlMaxDepth open elements, the root included, is
                    // the most.
                    if (stack.size() >= static_cast<size_t>(kXmlMaxDepth))
                        fail(QStringLiteral("XML nesting deeper than %1 levels").arg(kXmlMaxDepth));
                    stack.push_back({child, m_name, m_nameLength, m_pending.size()});
                }
                continue;
            }
            // Text starts right after the tag, leading blanks included, and runs to the next "<".
            // A run of blanks up to "<" makes no node.
            const Ch* start = m_p;
            skipBlanks();
            if (m_p < m_e && *m_p != '<') {
                m_p = findChar(m_p, Ch('<'));
                TXMLNode* text = pendingNode(open.node, XMLNodeKind::Text);
                XmlParser::setValue(*text, m_values.take(start, m_p, true));
            }
        }
    }

private:
    qsizetype pos() const { return m_p - m_b; }

    // Clamps start and count to the document, so a start of −21 near the beginning becomes 0.
    QString snippet(qsizetype start, qsizetype count) const {
        const qsizetype size = m_e - m_b;
        if (start < 0) start = 0;
        if (start > size) start = size;
        if (count > size - start) count = size - start;
        return decodeRange(m_b + start, m_b + start + count, false);
    }

    // Reports the position and the offending character.
    [[noreturn]] void illegalSymbol() const {
        fail(QString::number(pos()) + QStringLiteral(" :Illegal symbol in XML:") +
             decodeRange(m_p, m_p + 1, false));
    }
    [[noreturn]] void tagNameExpected() const {
        fail(QStringLiteral("Tag name expected: ") + snippet(pos() - 21, 200));
    }

    // memchr for bytes. Without a hit the result is m_e, as with std::find.
    const Ch* findChar(const Ch* from, Ch c) const {
        if constexpr (sizeof(Ch) == 1) {
            const void* hit = std::memchr(from, c, static_cast<size_t>(m_e - from));
            return hit ? static_cast<const Ch*>(hit) : m_e;
        } else {
            return std::find(from, m_e, c);
        }
    }

#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    void
    skipBlanks() {
        const Ch* p = m_p;
#if defined(__SSE2__)
        // Indentation between elements is a good part of a stored record: sixteen bytes at a time.
        if constexpr (sizeof(Ch) == 1) {
            const __m128i space = _mm_set1_epi8(' ');
            while (m_e - p >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                // A byte is blank when max(byte, ' ') equals ' ', that is when it is at most 0x20
                // unsigned. The mask has one bit per byte.
                const unsigned blank =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, space), space)));
                if (blank != 0xFFFFu) {
                    // The first zero bit of the mask marks the first non-blank byte.
                    m_p = p + __builtin_ctz(~blank);
                    return;
                }
                p += 16;
            }
        }
#endif
        // The remainder, and all of wide text, one unit at a time; any code up to the space counts
        // as blank.
        while (p < m_e && *p <= ' ')
            ++p;
        m_p = p;
    }

    // Stops at the document end, so a marker cut off by the end does not match.
    bool startsWith(const Ch* p, const char* ascii) const {
        for (; *ascii; ++p, ++ascii)
            if (p >= m_e || *p != Ch(static_cast<unsigned char>(*ascii))) return false;
        return true;
    }

    // The first occurrence of an ASCII marker at or after `from`, or nullptr.
    const Ch* find(const Ch* from, const char* marker) const {
        // Jumps to each occurrence of the marker's first character, then checks the rest.
        const Ch first = Ch(static_cast<unsigned char>(marker[0]));
        for (const Ch* p = from; p < m_e; ++p) {
            p = std::find(p, m_e, first);
            if (p == m_e) break;
            if (startsWith(p, marker)) return p;
        }
        return nullptr;
    }

    TXMLNode* pendingNode(TXMLNode* parent, XMLNodeKind kind) {
        m_pending.push_back(nullptr); // the slot first, so that the node is never lost
        return m_pending.back() = XmlParser::newNode(m_arena, parent, kind);
    }

    // Moves the nodes from `first` to the end of m_pending into `list` and drops them from
    // m_pending. Nested elements took their children when they closed, so this tail holds only
    // this level.
    void attachPending(TXMLNodeList& list, std::size_t first) {
        const std::size_t count = m_pending.size() - first;
        if (count == 0) return;
        XmlParser::fill(m_arena, list, m_pending.data() + first, count);
        m_pending.resize(first);
    }

    // A node appended at once (declarations and their attributes, which are rare).
    TXMLNode* appendedNode(TXMLNodeList& list, XMLNodeKind kind) {
        // Goes through the list's own Insert, so the node gets its parent and the list a pooled
        // block.
        return list.Append(std::unique_ptr<TXMLNode>(XmlParser::newNode(m_arena, list.Owner(), kind)));
    }

    // A run of name characters at the position (non-empty: the caller checked the first one) becomes
    // the node's name.
    void readName(TXMLNode& node) {
        const Ch* start = m_p;
        const Ch* p = m_p;
        while (p < m_e && Traits::isName(*p))
            ++p;
        m_p = p;
        m_name = start;
        m_nameLength = m_p - start;
        // Names of 1..128 units come from the thread's table, keyed by the raw units. Longer
        // names, or any name once the table is full, become owned copies.
        if (const QString* shared = m_names.find(start, m_nameLength, nameKey(start, m_nameLength)))
            XmlParser::setSharedName(node, shared);
        else
            XmlParser::setOwnedName(node, decodeRange(start, m_p, false));
    }

    // A double-quoted value at the position.
    QString readValue() {
        // Only double quotes delimit a value, which is unescaped and may contain line breaks.
        if (m_p >= m_e) fail(QStringLiteral("Attribute value expected"));
        const Ch c = *m_p;
        if (c == '"') {
            const Ch* start = m_p + 1;
            const Ch* close = findChar(start, Ch('"'));
            if (close == m_e) fail(QStringLiteral("Unterminated attribute"));
            m_p = close + 1;
            return m_values.take(start, close, true);
        }
        // A name character, "!", "?", "/" or ">" is reported as a missing value; anything else as
        // an illegal symbol.
        if (Traits::isName(c) || c == '!' || c == '?' || c == '/' || c == '>')
            fail(QStringLiteral("Attribute value expected"));
        illegalSymbol();
    }

    // One node up to the end of its start tag: markup, processing instructions ahead of it, the
    // element's name and attributes. True when element content follows.
    bool parseHead(TXMLNode& node, bool isTop) {
        // Comments ahead of the root and processing instructions loop back here for the next tag.
        for (;;) {
            if (m_p >= m_e || *m_p != '<') fail(QStringLiteral("< expected"));
            ++m_p;
            if (m_p >= m_e) tagNameExpected();
            const Ch c = *m_p;
            if (c == '!') {
                // The raw text up to "]]>", or to the end when that is missing, becomes the value
                // without unescaping.
                if (startsWith(m_p + 1, "[CDATA[")) {
                    const Ch* start = m_p + 8;
                    const Ch* close = find(start, "]]>");
                    XmlParser::setKind(node, XMLNodeKind::CData);
                    XmlParser::setSharedName(node, &kCDataName);
                    XmlParser::setValue(node, m_values.take(start, close ? close : m_e, false));
                    m_p = close ? close + 3 : m_e;
                    return false;
                }
                if (startsWith(m_p + 1, "--")) {
                    const Ch* start = m_p + 3;
                    const Ch* close = find(start, "-->");
                    if (!close) fail(QStringLiteral("Unclosed Comment in XML"));
                    m_p = close + 3;
                    skipBlanks();
                    if (isTop) continue; // a comment ahead of the root element is dropped
                    XmlParser::setKind(node, XMLNodeKind::Comment);
                    XmlParser::setSharedName(node, &kCommentName);
                    // Inside content the comment becomes a node with its raw text as value.
                    XmlParser::setValue(node, m_values.take(start, close, false));
                    return false;
                }
                // A document type declaration or the like: the node stays empty.
                const Ch* close = std::find(m_p, m_e, Ch('>'));
                m_p = close == m_e ? m_e : close + 1;
                return false;
            }
            if (c == '?') {
                // The first "?>" ahead is remembered: instructions that end early must not make every
                // later one scan the rest of the document again.
                if (!m_piClose || m_piClose < m_p + 1) m_piClose = find(m_p + 1, "?>");
                // An instruction needs a "?>" somewhere ahead. Its attributes are read like an
                // element's, and the rest up to ">" is skipped.
                if (!m_piClose) fail(QStringLiteral("Unclosed XML header"));
                ++m_p;
                if (m_p >= m_e || !Traits::isName(*m_p)) tagNameExpected();
                // Instructions attach to the node being read, the root for an xml declaration,
                // through its declaration list.
                TXMLNode* decl = appendedNode(node.Declarations(), XMLNodeKind::Element);
                readName(*decl);
                for (;;) {
                    skipBlanks();
                    if (m_p >= m_e || !Traits::isName(*m_p)) break;
                    TXMLNode* attribute = appendedNode(XmlParser::attributes(*decl), XMLNodeKind::Attribute);
                    readName(*attribute);
                    skipBlanks();
                    if (m_p >= m_e || *m_p != '=') fail(QStringLiteral("= expected"));
                    ++m_p;
                    skipBlanks();
                    XmlParser::setValue(*attribute, readValue());
                }
                const Ch* close = std::find(m_p, m_e, Ch('>'));
                m_p = close == m_e ? m_e : close + 1;
                skipBlanks();
                continue;
            }
            if (Traits::isName(c)) {
                readName(node);
                const Ch* elementName = m_name;
                const qsizetype elementNameLength = m_nameLength;
                // Attributes wait in m_pending too and move into the attribute list at ">" in one
                // block.
                const std::size_t firstAttribute = m_pending.size();
                bool empty = false;
                for (;;) {
                    skipBlanks();
                    if (m_p >= m_e) fail(QStringLiteral("> expected"));
                    const Ch a = *m_p;
                    if (a == '>') {
                        ++m_p;
                        attachPending(XmlParser::attributes(node), firstAttribute);
                        break;
                    }
                    // A "/" before ">" marks the element empty: no content and no end tag follow.
                    if (a == '/') {
                        empty = true;
                        ++m_p;
                        continue;
                    }
                    if (Traits::isName(a)) {
                        TXMLNode* attribute = pendingNode(&node, XMLNodeKind::Attribute);
                        readName(*attribute);
                        skipBlanks();
                        if (m_p >= m_e || *m_p != '=')
                            fail(QStringLiteral("= expected:") + snippet(pos() - 51, 100));
                        ++m_p;
                        skipBlanks();
                        XmlParser::setValue(*attribute, readValue());
                        continue;
                    }
                    if (a == '!' || a == '?' || a == '"') fail(QStringLiteral("> expected"));
                    illegalSymbol();
                }
                // Reading the attributes overwrote m_name, and the caller needs the element's raw
                // name to match its end tag.
                m_name = elementName;
                m_nameLength = elementNameLength;
                return !empty;
            }
            // "/", ">" or a quote right after "<" means a missing tag name; anything else is an
            // illegal symbol.
            if (c == '/' || c == '>' || c == '"') tagNameExpected();
            illegalSymbol();
        }
    }

    // One table per unit type and thread, because byte and wide names are keyed by different raw
    // units.
    NameTable<Ch>& m_names = NameTable<Ch>::local();
    const Ch* m_b;
    const Ch* m_p;
    const Ch* m_e;
    // Declared ahead of m_pending's cleanup in ~Impl: the arena lets go of its chunk after that.
    xmlarena::Arena m_arena;
    // Values of this document are sliced out of shared blocks.
    ValueBuffer m_values;
    std::vector<TXMLNode*> m_pending;
    // The nearest "?>" found so far, reused while it still lies ahead of the position.
    const Ch* m_piClose = nullptr;
    const Ch* m_name = nullptr; // the raw name read last (the element's, after parseHead)
    qsizetype m_nameLength = 0;
};

// Parses a document held as text. A syntax error throws EXMLError, and what was built is freed.
std::unique_ptr<TXMLNode> TXMLNode::FromText(QStringView text) {
    auto node = std::make_unique<TXMLNode>();
    const auto* b = reinterpret_cast<const char16_t*>(text.data());
    XmlParser::Impl<WideTraits>(b, b + text.size()).parseDocument(*node);
    return node;
}

// Parses Windows-1251 bytes, decoding through the byte table.
std::unique_ptr<TXMLNode> TXMLNode::FromBytes(QByteArrayView bytes) {
    auto node = std::make_unique<TXMLNode>();
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    XmlParser::Impl<ByteTraits>(b, b + bytes.size()).parseDocument(*node);
    return node;
}

// Reads the whole file. Failing to open or read throws EQrtError with the file name and the
// device's message; a syntax error throws EXMLError.
std::unique_ptr<TXMLNode> TXMLNode::FromFile(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EQrtError(
            QStringLiteral("Не удалось открыть файл \"%1\": %2").arg(fileName, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EQrtError(
            QStringLiteral("Не удалось прочитать файл \"%1\": %2").arg(fileName, file.errorString()));
    return FromBytes(bytes);
}

// ---------------------------------------------------------------------------------------------------
// Lists

// The declaration lists are rare (the xml declaration of a document), so nodes do not carry a field
// for them: they are kept aside, by node.
struct DeclarationsHolder {
    // Lives in the declarations table until its node's destructor deletes it.
    explicit DeclarationsHolder(TXMLNode* owner) : list(TXMLNodeList::DeclarationsRole), owner(owner) {}
    TXMLNodeList list; // first: the list's owner is found from its address
    TXMLNode* owner;
};

namespace {

// Every node's declaration list, found by node address under one mutex. The table is never freed.
struct DeclarationsTable {
    std::mutex mutex;
    std::unordered_map<const TXMLNode*, DeclarationsHolder*> byNode;
};

DeclarationsTable& declarationsTable() {
    static DeclarationsTable* table = new DeclarationsTable; // lives as long as any node may
    return *table;
}

} // namespace

TXMLNodeList::~TXMLNodeList() {
    Clear();
}

// An empty list and a block list keep the role in the low two bits. A list with one node compares
// its own address with its parent's attribute and child lists, and is otherwise a declaration
// list.
TXMLNodeList::Role TXMLNodeList::role() const {
    if (m_bits <= 7) return static_cast<Role>(m_bits & 3);
    if (hasBlock()) return static_cast<Role>(m_bits & 3);
    const TXMLNode* owner = single()->m_parent;
    if (this == &owner->m_attributes) return AttributesRole;
    if (this == &owner->m_children) return ChildrenRole;
    return DeclarationsRole;
}

// The single node's parent, or found from the list's own address: back by the member's offset
// inside TXMLNode, or through DeclarationsHolder, whose list is its first member.
TXMLNode* TXMLNodeList::Owner() const {
    if (const TXMLNode* one = single()) return one->m_parent;
    const char* self = reinterpret_cast<const char*>(this);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
    switch (role()) {
    case AttributesRole:
        return const_cast<TXMLNode*>(
            reinterpret_cast<const TXMLNode*>(self - offsetof(TXMLNode, m_attributes)));
    case ChildrenRole:
        return const_cast<TXMLNode*>(
            reinterpret_cast<const TXMLNode*>(self - offsetof(TXMLNode, m_children)));
    default:
        return reinterpret_cast<const DeclarationsHolder*>(self)->owner;
    }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Out-of-range indexes give nullptr instead of throwing.
TXMLNode* TXMLNodeList::Item(int index) const {
    return index >= 0 && index < Count() ? begin()[index].get() : nullptr;
}

int TXMLNodeList::IndexOf(const TXMLNode* node) const {
    const int count = Count();
    const std::unique_ptr<TXMLNode>* items = begin();
    for (int i = 0; i < count; ++i)
        if (items[i].get() == node) return i;
    return -1;
}

// The first item whose name equals `name` exactly.
TXMLNode* TXMLNodeList::FindChild(QStringView name) const {
    for (const auto& n : *this)
        if (n->Name() == name) return n.get();
    return nullptr;
}

// An empty `value` matches items whose attribute is missing or empty; otherwise the value must be
// equal.
TXMLNode* TXMLNodeList::FindNamedWithAttr(QStringView name, QStringView attribute, QStringView value) const {
    for (const auto& n : *this) {
        if (n->Name() != name) continue;
        const TXMLNode* a = n->GetAttrNode(attribute);
        if (value.isEmpty() ? (!a || a->m_value.isEmpty()) : (a && a->m_value == value)) return n.get();
    }
    return nullptr;
}

TXMLNode* TXMLNodeList::AddChild(const QString& name, const QString& value, XMLNodeKind kind) {
    return Append(std::make_unique<TXMLNode>(name, Owner(), kind, value));
}

// Append is Insert at Count(), so it shares Insert's growth.
TXMLNode* TXMLNodeList::Append(std::unique_ptr<TXMLNode> node) {
    return Insert(Count(), std::move(node));
}

// Arena blocks count off their chunk by the offset kept in spare. Pooled blocks return to the
// cache with the size they were allocated with.
void TXMLNodeList::freeBlock(Block* b) noexcept {
    if (b->inArena())
        xmlarena::release(b, b->spare & ~Block::kInArena);
    else
        smallpool::deallocate(b, sizeof(Block) + b->spare * sizeof(std::unique_ptr<TXMLNode>));
}

// A block that already has room is kept. Otherwise a new pooled block takes the items, and the old
// block is freed, whichever memory it came from.
TXMLNodeList::Block* TXMLNodeList::blockWithRoom(std::uint32_t capacity) {
    Block* old = block();
    if (old && capacity <= old->capacity()) return old;
    const Role r = role();
    const std::uint32_t size = static_cast<std::uint32_t>(Count());
    auto* b = static_cast<Block*>(
        smallpool::allocate(sizeof(Block) + std::size_t(capacity) * sizeof(std::unique_ptr<TXMLNode>)));
    b->size = size;
    // For a pooled block spare records the capacity, which freeBlock needs to give back the right
    // size.
    b->spare = capacity;
    // The items are plain pointers: moving them is copying them.
    if (size)
        std::memcpy(static_cast<void*>(b->items()), static_cast<const void*>(begin()),
                    size * sizeof(std::unique_ptr<TXMLNode>));
    if (old) freeBlock(old);
    setBlock(b, r);
    return b;
}

// A null node changes nothing and gives nullptr.
TXMLNode* TXMLNodeList::Insert(int index, std::unique_ptr<TXMLNode> node) {
    if (!node) return nullptr;
    node->m_parent = Owner();
    // An empty list takes the node as its single item, whatever the index.
    if (m_bits <= 7) {
        setSingle(node.get());
        return node.release();
    }
    const std::uint32_t count = static_cast<std::uint32_t>(Count());
    Block* b = block();
    // A full or blockless list doubles: one node moves into a block of 2, then 4, 8, 16.
    if (!b || b->size == b->capacity()) b = blockWithRoom(count < 2 ? 2 : count * 2);
    // The index is clamped: −5 inserts first, and 99 in a list of 3 appends.
    index = std::clamp(index, 0, static_cast<int>(b->size));
    TXMLNode* raw = node.get();
    std::unique_ptr<TXMLNode>* items = b->items();
    std::memmove(static_cast<void*>(items + index + 1), static_cast<const void*>(items + index),
                 (b->size - index) * sizeof(std::unique_ptr<TXMLNode>));
    ::new (items + index) std::unique_ptr<TXMLNode>(node.release());
    ++b->size;
    return raw;
}

// Gives nullptr when the node is not in this list.
std::unique_ptr<TXMLNode> TXMLNodeList::Take(TXMLNode* node) {
    const int i = IndexOf(node);
    if (i < 0) return nullptr;
    std::unique_ptr<TXMLNode> taken;
    if (TXMLNode* one = single()) {
        setEmpty(role());
        taken.reset(one);
    } else {
        Block* b = block();
        std::unique_ptr<TXMLNode>* items = b->items();
        taken.reset(items[i].release());
        std::memmove(static_cast<void*>(items + i), static_cast<const void*>(items + i + 1),
                     (b->size - i - 1) * sizeof(std::unique_ptr<TXMLNode>));
        --b->size;
    }
    // The node comes back detached, with no parent.
    taken->m_parent = nullptr;
    return taken;
}

// The taken node is freed on return.
bool TXMLNodeList::Remove(TXMLNode* node) {
    std::unique_ptr<TXMLNode> taken = Take(node);
    return taken != nullptr;
}

// Removes the items named `name`, or with `invert` every other item. The kept items close up in
// their order.
void TXMLNodeList::RemoveByName(QStringView name, bool invert) {
    if (TXMLNode* one = single()) {
        if ((one->Name() == name) != invert) Remove(one);
        return;
    }
    Block* b = block();
    if (!b) return;
    std::vector<std::unique_ptr<TXMLNode>> removed;
    std::unique_ptr<TXMLNode>* items = b->items();
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < b->size; ++i) {
        TXMLNode* n = items[i].release();
        // Removed nodes collect in `removed` and are freed when it goes out of scope, after the
        // block holds only the kept items.
        if ((n->Name() == name) != invert)
            removed.emplace_back(n);
        else
            ::new (items + kept++) std::unique_ptr<TXMLNode>(n);
    }
    b->size = kept;
}

// Frees what hangs below a node, then the node: recursion for the first levels (cheap, no
// bookkeeping); deeper subtrees are handed back through `deferred`, so that any depth is freed with a
// bounded stack.
void TXMLNodeList::ReleaseTree(TXMLNode* node, int depth, std::vector<TXMLNode*>& deferred,
                               xmlarena::Releaser& releaser) {
    for (TXMLNodeList* list : {&node->m_attributes, &node->m_children}) {
        // An empty list holds only its role bits.
        if (list->m_bits <= 7) continue;
        Block* b = list->block();
        TXMLNode* const one = list->single();
        const std::unique_ptr<TXMLNode>* items = b ? b->items() : nullptr;
        const std::uint32_t count = b ? b->size : 1;
        // Emptied before its items are freed, so the node's destruction below finds nothing left
        // in its lists.
        list->setEmpty(list->role());
        for (std::uint32_t i = 0; i < count; ++i) {
            TXMLNode* c = b ? items[i].get() : one; // a block goes as a whole
            // An arena leaf without flags runs no destructor. The releaser takes over its value's
            // reference and counts its memory off the chunk.
            if (!c->hasSubtree() && !c->m_flags && c->m_arenaOffset) {
                // The common leaf, freed here: only its value holds anything.
                releaser.addText(c->m_value);
                releaser.add(c, c->m_arenaOffset);
            } else if (depth < 64 || !c->hasSubtree()) {
                ReleaseTree(c, depth + 1, deferred, releaser);
            } else {
                deferred.push_back(c);
            }
        }
        // A block goes whole: an arena block counts off its chunk, a pooled one returns to the
        // cache, and its item pointers need no destruction.
        if (!b)
            continue;
        else if (b->inArena())
            releaser.add(b, b->spare & ~Block::kInArena);
        else
            freeBlock(b);
    }
    // Read before destruction. Zero sends the node to the small-block cache, as the destroying
    // delete does.
    const std::uint32_t offset = node->m_arenaOffset;
    // With its lists empty and no flags, only the value is left to free.
    if (node->m_flags)
        node->~TXMLNode();
    else
        node->m_value.~QString();
    if (offset)
        releaser.add(node, offset);
    else
        smallpool::deallocate(node, sizeof(TXMLNode));
}

// Empties the list first, then frees each item's tree, the old block, and last every deferred deep
// subtree. The one Releaser batches the arena counts and settles them in its destructor.
void TXMLNodeList::ClearItems() {
    Block* b = block();
    TXMLNode* one = single();
    const std::uint32_t count = static_cast<std::uint32_t>(Count());
    const std::unique_ptr<TXMLNode>* items = b ? b->items() : nullptr;
    setEmpty(role());
    std::vector<TXMLNode*> deferred;
    xmlarena::Releaser releaser;
    if (one) ReleaseTree(one, 0, deferred, releaser);
    for (std::uint32_t i = 0; i < count && b; ++i)
        ReleaseTree(items[i].get(), 0, deferred, releaser);
    if (b) freeBlock(b);
    // Each deferred subtree may defer more, so the loop runs until nothing waits.
    while (!deferred.empty()) {
        TXMLNode* n = deferred.back();
        deferred.pop_back();
        ReleaseTree(n, 0, deferred, releaser);
    }
}

// ---------------------------------------------------------------------------------------------------
// Nodes

TXMLNode::TXMLNode(const QString& name, TXMLNode* parent, XMLNodeKind kind, const QString& value)
    : m_value(value), m_parent(parent), m_name(&kNoName), m_kind(kind), m_flags(0), m_arenaOffset(0),
      m_attributes(TXMLNodeList::AttributesRole), m_children(TXMLNodeList::ChildrenRole) {
    // The name is trimmed. An attribute must have a non-blank name, or EXMLError is thrown; other
    // kinds may have none.
    const QStringView trimmed = QStringView(name).trimmed();
    if (kind == XMLNodeKind::Attribute && trimmed.isEmpty())
        fail(QStringLiteral("Attribute/Node name cannot be empty"));
    assignName(trimmed);
}

// The name is let go first. A declaration list is unlisted under the table lock and deleted
// outside it, which frees its nodes. The attribute and child lists free themselves in their own
// destructors.
TXMLNode::~TXMLNode() {
    releaseName();
    if (m_flags & HasDeclarationList) {
        DeclarationsHolder* holder = nullptr;
        {
            DeclarationsTable& table = declarationsTable();
            const std::lock_guard lock(table.mutex);
            const auto it = table.byNode.find(this);
            holder = it->second;
            table.byNode.erase(it);
        }
        delete holder;
    }
}

// Frees a node from any source: the offset, read before destruction, chooses between the arena
// chunk and the small-block cache.
void TXMLNode::operator delete(TXMLNode* p, std::destroying_delete_t) noexcept {
    const std::uint32_t offset = p->m_arenaOffset;
    p->~TXMLNode();
    if (offset)
        xmlarena::release(p, offset);
    else
        smallpool::deallocate(p, sizeof(TXMLNode));
}

// Shared names belong to the table and are never deleted here.
void TXMLNode::releaseName() noexcept {
    if (m_flags & OwnsName) delete m_name;
    m_flags &= ~OwnsName;
    m_name = &kNoName;
}

void TXMLNode::assignName(QStringView trimmed) {
    // A name of its own stays the node's own: a reference to it keeps showing the name.
    if (m_flags & OwnsName) {
        *const_cast<QString*>(m_name) = trimmed.toString();
        return;
    }
    // A blank name points at the empty name and owns nothing.
    if (trimmed.isEmpty()) {
        m_name = &kNoName;
        return;
    }
    const auto* b = reinterpret_cast<const char16_t*>(trimmed.data());
    // Uses the thread's wide name table while it has room, else an owned copy.
    if (const QString* shared =
            NameTable<char16_t>::local().find(b, trimmed.size(), nameKey(b, trimmed.size()))) {
        m_name = shared;
    } else {
        m_name = new QString(trimmed.toString());
        m_flags |= OwnsName;
    }
}

void TXMLNode::SetName(const QString& name) {
    assignName(QStringView(name).trimmed());
}

// Created on first use and registered by node address. HasDeclarationList tells later calls and
// the destructor to look it up.
TXMLNodeList& TXMLNode::Declarations() {
    if (TXMLNodeList* existing = const_cast<TXMLNodeList*>(DeclarationsOrNull())) return *existing;
    auto holder = std::make_unique<DeclarationsHolder>(this);
    DeclarationsTable& table = declarationsTable();
    const std::lock_guard lock(table.mutex);
    table.byNode.emplace(this, holder.get());
    m_flags |= HasDeclarationList;
    return holder.release()->list;
}

namespace {

// Kept out of line: the flag check in front of it is what the writers run for every node.
[[gnu::noinline]] const TXMLNodeList* declarationsOf(const TXMLNode* node) {
    DeclarationsTable& table = declarationsTable();
    const std::lock_guard lock(table.mutex);
    return &table.byNode.at(node)->list;
}

} // namespace

const TXMLNodeList* TXMLNode::DeclarationsOrNull() const {
    return (m_flags & HasDeclarationList) ? declarationsOf(this) : nullptr;
}

// A missing attribute and an empty one both read as empty text.
QString TXMLNode::GetAttr(QStringView name) const {
    const TXMLNode* a = GetAttrNode(name);
    return a ? a->m_value : QString();
}

// The name is trimmed. An empty value removes the attribute; otherwise the value is updated in
// place or the attribute appended.
void TXMLNode::SetAttr(const QString& name, const QString& value) {
    const QString key = name.trimmed();
    TXMLNode* a = GetAttrNode(key);
    if (value.isEmpty()) {
        if (a) m_attributes.Remove(a);
        return;
    }
    if (a)
        a->m_value = value;
    else
        m_attributes.AddChild(key, value, XMLNodeKind::Attribute);
}

// An element's text is that of its first text or CDATA child. Other kinds return their own value.
QString TXMLNode::GetText() const {
    if (m_kind != XMLNodeKind::Element) return m_value;
    for (const auto& c : m_children)
        if (c->m_kind == XMLNodeKind::Text || c->m_kind == XMLNodeKind::CData) return c->m_value;
    return QString();
}

// An element overwrites its first text or CDATA child, or appends a text child. A comment ignores
// the call.
void TXMLNode::SetText(const QString& value) {
    switch (m_kind) {
    case XMLNodeKind::Element:
        for (const auto& c : m_children) {
            if (c->m_kind == XMLNodeKind::Text || c->m_kind == XMLNodeKind::CData) {
                c->m_value = value;
                return;
            }
        }
        m_children.AddChild(QString(), value, XMLNodeKind::Text);
        return;
    case XMLNodeKind::Comment:
        return;
    default:
        m_value = value;
        return;
    }
}

// Any child name: the first child whose attribute matches, with the same empty-value rule as
// FindNamedWithAttr.
TXMLNode* TXMLNode::FindChildByAttr(QStringView attribute, QStringView value) const {
    for (const auto& c : m_children) {
        const TXMLNode* a = c->GetAttrNode(attribute);
        if (value.isEmpty() ? (!a || a->m_value.isEmpty()) : (a && a->m_value == value)) return c.get();
    }
    return nullptr;
}

// Direct children first, then the children of each descendant in document order.
TXMLNode* TXMLNode::FindDeep(QStringView elementName, QStringView attribute, QStringView value) const {
    if (TXMLNode* r = m_children.FindNamedWithAttr(elementName, attribute, value)) return r;
    // The recursive order (a node's children, then each child's subtree) with an explicit stack.
    std::vector<std::pair<const TXMLNode*, int>> stack{{this, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next >= node->ChildCount()) {
            stack.pop_back();
            continue;
        }
        const TXMLNode* c = node->Child(next++);
        if (TXMLNode* r = c->m_children.FindNamedWithAttr(elementName, attribute, value)) return r;
        if (c->ChildCount() > 0) stack.emplace_back(c, 0);
    }
    return nullptr;
}

TXMLNode* TXMLNode::RootNode() const {
    const TXMLNode* n = this;
    while (n->m_parent)
        n = n->m_parent;
    return const_cast<TXMLNode*>(n);
}

// The root's name is left out: for root r with child a and grandchild b, b gives "a/b" and a gives
// "a".
QString TXMLNode::PathFromRoot() const {
    QString path = Name();
    for (const TXMLNode* p = m_parent; p && p->m_parent; p = p->m_parent)
        path = p->Name() + u'/' + path;
    return path;
}

// The root's name up to and including its colon: "xs:schema" gives "xs:", and a name without a
// colon gives empty text.
QString TXMLNode::SchemaPrefix() const {
    const QString& top = RootNode()->Name();
    const qsizetype colon = top.indexOf(u':');
    return colon < 0 ? QString() : top.left(colon + 1);
}

// ---------------------------------------------------------------------------------------------------
// Path language

namespace {

// Splits at "/" outside square brackets, so that a key=value test may hold a path of its own.
std::vector<QStringView> splitSteps(QStringView path) {
    // "a[b/c=1]/d" splits into "a[b/c=1]" and "d". A trailing "/" gives an empty last step, which
    // SelectNode skips.
    std::vector<QStringView> steps;
    int bracket = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        if (c == u'[')
            ++bracket;
        else if (c == u']' && bracket > 0)
            --bracket;
        else if (c == u'/' && bracket == 0) {
            steps.push_back(path.mid(start, i - start));
            start = i + 1;
        }
    }
    steps.push_back(path.mid(start));
    return steps;
}

// Leading "//" or ".//": evaluated deep from the top node. Returns the rest, or a null view.
QStringView deepRest(QStringView path) {
    // "//a" gives "a". A path that begins with neither form gives a null view.
    if (path.startsWith(u"//")) return path.mid(2);
    if (path.startsWith(u".//")) return path.mid(3);
    return QStringView();
}

} // namespace

// Walks the steps from this node and returns the node reached, or nullptr when a step finds
// nothing. With `set` the final node's text is set; with `create` as well, missing plain steps are
// added.
TXMLNode* TXMLNode::SelectNode(QStringView path, bool set, bool create, const QString& value) {
    const QStringView rest = deepRest(path);
    // A deep path is searched from the top node and never creates anything.
    if (!rest.isNull()) return RootNode()->SelectDeep(rest, set, value);

    TXMLNode* cur = this;
    for (const QStringView step : splitSteps(path)) {
        // Empty steps and "." stay on the node; ".." climbs and fails above the top.
        if (step.isEmpty() || step == u".") continue;
        if (step == u"..") {
            cur = cur->m_parent;
            if (!cur) return nullptr;
            continue;
        }
        // An attribute step ends the walk. Reading returns the attribute node; setting stores the
        // value (empty removes it) and returns the element. Later steps are ignored.
        if (step.startsWith(u'@')) {
            const QString name = step.mid(1).toString();
            if (!set) return cur->GetAttrNode(name);
            cur->SetAttr(name, value);
            return cur;
        }
        const qsizetype lb = step.indexOf(u'[');
        // The first child with exactly this name.
        if (lb < 0) {
            TXMLNode* child = cur->m_children.FindChild(step);
            if (!child) {
                if (!(set && create)) return nullptr;
                child = cur->m_children.AddChild(step.toString());
            }
            cur = child;
            continue;
        }
        const QStringView name = step.left(lb);
        QStringView inner = step.mid(lb + 1);
        if (inner.endsWith(u']')) inner.chop(1);
        const TXMLNodeList& items = cur->m_children;
        auto named = [&](const TXMLNode* n) { return name.isEmpty() || n->Name() == name; };
        // last() takes the last child with the name, or the last child of any name when the name
        // part is empty.
        if (inner == u"last()") {
            TXMLNode* found = nullptr;
            for (int i = items.Count() - 1; i >= 0 && !found; --i)
                if (named(items.Item(i))) found = items.Item(i);
            if (!found) return nullptr;
            cur = found;
        } else if (!inner.isEmpty() && inner[0].isDigit()) {
            qsizetype digits = 0;
            while (digits < inner.size() && inner[digits].isDigit())
                ++digits;
            bool ok = false;
            const qint64 wanted = inner.left(digits).toLongLong(&ok);
            TXMLNode* found = nullptr;
            qint64 seen = 0;
            for (const auto& n : items) {
                if (!named(n.get())) continue;
                if (ok && seen++ == wanted) {
                    found = n.get();
                    break;
                }
            }
            if (!found) return nullptr;
            cur = found;
        } else if (const qsizetype eq = inner.indexOf(u'='); eq >= 0) {
            const QStringView key = inner.left(eq);
            QStringView wanted = inner.mid(eq + 1);
            if (wanted.size() >= 2 && wanted.startsWith(u'"') && wanted.endsWith(u'"'))
                wanted = wanted.mid(1, wanted.size() - 2);
            // An empty name or "*" accepts any child.
            const bool any = name.isEmpty() || name == u"*";
            TXMLNode* found = nullptr;
            for (const auto& n : items) {
                // Each candidate is tested by reading `key` as a path relative to it, so keys such
                // as "a/b" or "@id" work. The first match wins.
                if ((any || n->Name() == name) && n->GetPathText(key) == wanted) {
                    found = n.get();
                    break;
                }
            }
            if (!found) return nullptr;
            cur = found;
        }
        // Any other bracket text leaves the step without effect.
    }
    // The final node gets the text, as SetText writes it for its kind.
    if (set) cur->SetText(value);
    return cur;
}

// Reads without creating; a missing node gives empty text.
QString TXMLNode::GetPathText(QStringView path) const {
    const TXMLNode* n = const_cast<TXMLNode*>(this)->SelectNode(path, false, false);
    return n ? n->GetText() : QString();
}

// Creates missing plain steps on the way, then sets the text.
void TXMLNode::SetPathText(QStringView path, const QString& value) {
    SelectNode(path, true, true, value);
}

// Looks for `path` relative to this node and to every element below it. Reading returns the first
// hit in document order; setting applies at every hit and returns the last.
TXMLNode* TXMLNode::SelectDeep(QStringView path, bool set, const QString& value) {
    // A leading "//" restarts the search at the top node; the rest no longer begins with it.
    while (true) {
        const QStringView rest = deepRest(path);
        if (rest.isNull()) break;
        path = rest;
        // A path that still starts with "//" after stripping restarts at the top node, so "////a"
        // ends as "a" searched from the top.
        if (deepRest(path).isNull()) return RootNode()->SelectDeep(path, set, value);
    }
    TXMLNode* result = SelectNode(path, set, false, value);
    // When reading, a hit relative to this node itself wins before any descendant.
    if (result && !set) return result;
    // Every element below, in document order; indexes keep the walk valid while setting adds nodes.
    std::vector<std::pair<TXMLNode*, int>> stack{{this, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next >= node->ChildCount()) {
            stack.pop_back();
            continue;
        }
        TXMLNode* c = node->Child(next++);
        // Only elements are tried as starting points.
        if (c->m_kind != XMLNodeKind::Element) continue;
        if (TXMLNode* r = c->SelectNode(path, set, false, value)) {
            if (!set) return r;
            result = r;
        }
        stack.emplace_back(c, 0);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Writers

namespace {

// Each attribute as name="value" with the value escaped; names are written as stored.
void writeAttributes(TextSink& out, const TXMLNode& n) {
    for (const auto& a : n.Attributes()) {
        out += u' ';
        out += a->Name();
        out += QLatin1String("=\"");
        appendEscaped(out, a->Value());
        out += u'"';
    }
}

// Each as <?name attributes ?>; a declaration's children are not written.
void writeDeclarations(TextSink& out, const TXMLNode& n) {
    const TXMLNodeList* decls = n.DeclarationsOrNull();
    if (!decls) return;
    for (const auto& d : *decls) {
        out += QLatin1String("<?");
        out += d->Name();
        writeAttributes(out, *d);
        out += QLatin1String(" ?>");
    }
}

// Writes the node's opening part; true when an element's children and end tag are still to come.
bool openCompact(TextSink& out, const TXMLNode& n) {
    // A node's declarations come before the node itself.
    if (n.HasDeclarations()) writeDeclarations(out, n);
    switch (n.Kind()) {
    case XMLNodeKind::Element:
        out += u'<';
        out += n.Name();
        writeAttributes(out, n);
        // An element without children is self-closed, as <a x="1"/>.
        if (n.Children().IsEmpty()) {
            out += QLatin1String("/>");
            return false;
        }
        out += u'>';
        return true;
    case XMLNodeKind::Attribute:
        out += n.Name();
        out += QLatin1String("=\"");
        appendEscaped(out, n.Value());
        out += u'"';
        return false;
    case XMLNodeKind::Text:
        appendEscaped(out, n.Value());
        return false;
    // CDATA and comment values are written as stored, without escaping.
    case XMLNodeKind::CData:
        out += QLatin1String("<![CDATA[");
        out += n.Value();
        out += QLatin1String("]]>");
        return false;
    case XMLNodeKind::Comment:
        out += QLatin1String("<!--");
        out += n.Value();
        out += QLatin1String("-->");
        return false;
    }
    return false;
}

void closeElement(TextSink& out, const TXMLNode& n) {
    out += QLatin1String("</");
    out += n.Name();
    out += u'>';
}

// Iterative, keeping begin/end pointers into each open element's items, so the tree must not
// change while it is written.
void writeCompact(TextSink& out, const TXMLNode& root) {
    if (!openCompact(out, root)) return;
    struct Frame {
        const TXMLNode* node;
        const std::unique_ptr<TXMLNode>* next;
        const std::unique_ptr<TXMLNode>* end;
    };
    std::vector<Frame> stack{{&root, root.Children().begin(), root.Children().end()}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next != f.end) {
            const TXMLNode* c = (f.next++)->get();
            if (openCompact(out, *c)) stack.push_back({c, c->Children().begin(), c->Children().end()});
            continue;
        }
        closeElement(out, *f.node);
        stack.pop_back();
    }
}

} // namespace

// Starts with room for 4096 characters; the result is cut to the text.
QString TXMLNode::WriteCompact() const {
    QString out;
    TextSink sink(out, kFirstDocumentCapacity);
    writeCompact(sink, *this);
    sink.finish();
    return out;
}

// Only elements are laid out; any other kind is written compactly. Lines end in CR LF.
QString TXMLNode::WritePretty(const QString& indent) const {
    QString text;
    TextSink out(text, kFirstDocumentCapacity);
    if (m_kind != XMLNodeKind::Element) {
        writeCompact(out, *this);
        out.finish();
        return text;
    }
    // The indent given to the element at `level` below this one (this node: level 0).
    auto writeIndent = [&](int level, qsizetype less = 0) {
        // With indent "  ", level 3 gives 2+6 = 8 blanks, the first two taken from `indent`.
        // `less` = 2 puts an end tag where its start tag began. Beyond level 100 the indent stops
        // growing.
        const qsizetype blanks = indent.size() + 2 * std::min(level, kPrettyIndentLevels) - less;
        if (blanks <= 0) return;
        char16_t* d = out.room(blanks);
        const qsizetype given = std::min(blanks, indent.size());
        std::memcpy(d, indent.utf16(), static_cast<std::size_t>(given) * sizeof(char16_t));
        std::fill(d + given, d + blanks, u' ');
        out.advanceTo(d + blanks);
    };
    auto open = [&](const TXMLNode& n) {
        out += u'<';
        out += n.Name();
        writeAttributes(out, n);
        if (n.m_children.IsEmpty()) {
            out += QLatin1String("/>");
            out += kCrLf;
            return false;
        }
        out += u'>';
        // When the first child is text no line break follows the start tag, so <a>x</a> stays on
        // one line.
        if (n.m_children.First()->m_kind != XMLNodeKind::Text) out += kCrLf;
        return true;
    };
    struct Frame {
        const TXMLNode* node;
        int next;
        int level;
        bool anyElement;
    };
    // A root without children is one self-closed line.
    if (!open(*this)) {
        out.finish();
        return text;
    }
    std::vector<Frame> stack{{this, 0, 0, false}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.node->ChildCount()) {
            const TXMLNode* c = f.node->Child(f.next++);
            // Text, CDATA and comments are written inline, without indent or line break.
            if (c->m_kind != XMLNodeKind::Element) {
                writeCompact(out, *c);
                continue;
            }
            f.anyElement = true;
            writeIndent(f.level);
            const int level = f.level + 1;
            if (open(*c)) stack.push_back({c, 0, level, false});
            continue;
        }
        // An end tag gets its own indented line only after element children; after text alone it
        // follows directly.
        if (f.anyElement) writeIndent(f.level, 2);
        closeElement(out, *f.node);
        out += kCrLf;
        stack.pop_back();
    }
    out.finish();
    return text;
}

QString XmlStoredHeader() {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>");
}

// Pretty text with a two-blank indent, led by the stored header and a line break unless it already
// begins with "<?xml".
QString StoredDocumentText(const TXMLNode& node) {
    QString pretty = node.WritePretty(QStringLiteral("  "));
    if (pretty.startsWith(u"<?xml")) return pretty;
    return XmlStoredHeader() + kCrLf + pretty;
}

// Encoded as Windows-1251, the encoding the header names.
QByteArray StoredDocumentBytes(const TXMLNode& node) {
    return cp1251::encode(StoredDocumentText(node));
}

// ---------------------------------------------------------------------------------------------------
// Copies

std::unique_ptr<TXMLNode> TXMLNode::Clone() const {
    // Copies name, value and kind but no lists. A shared name is shared again, since the table
    // keeps it; an owned name is copied.
    auto shallow = [](const TXMLNode& n) {
        auto c = std::make_unique<TXMLNode>();
        if (n.m_flags & OwnsName) {
            c->m_name = new QString(*n.m_name);
            c->m_flags |= OwnsName;
        } else {
            c->m_name = n.m_name;
        }
        c->m_value = n.m_value;
        c->m_kind = n.m_kind;
        return c;
    };
    auto root = shallow(*this);
    // Pairs of source and copy still to fill. Each pair's lists are filled in order in one go, so
    // the stack does not change document order.
    std::vector<std::pair<const TXMLNode*, TXMLNode*>> work{{this, root.get()}};
    while (!work.empty()) {
        const auto [src, dst] = work.back();
        work.pop_back();
        // Attribute nodes are copied without their own lists. Declarations and children go on the
        // stack to be filled in turn.
        for (const auto& a : src->m_attributes)
            dst->m_attributes.Append(shallow(*a));
        if (const TXMLNodeList* declarations = src->DeclarationsOrNull())
            for (const auto& d : *declarations)
                work.emplace_back(d.get(), dst->Declarations().Append(shallow(*d)));
        for (const auto& c : src->m_children)
            work.emplace_back(c.get(), dst->m_children.Append(shallow(*c)));
    }
    return root;
}

// Only attributes and children are replaced; this node's name, value, kind and declarations stay.
void TXMLNode::CopyFrom(const TXMLNode& other) {
    // Copy first: `other` may be this node or lie inside it.
    std::unique_ptr<TXMLNode> copy = other.Clone();
    m_attributes.Clear();
    m_children.Clear();
    for (auto [from, to] :
         {std::pair{&copy->m_attributes, &m_attributes}, std::pair{&copy->m_children, &m_children}}) {
        std::vector<TXMLNode*> nodes;
        for (const auto& c : *from)
            nodes.push_back(c.get());
        TXMLNodeList::Block* b = from->block();
        // The copy's list is emptied without freeing its nodes, which Append then hands to this
        // node with their parent set. Only the copy's root is freed on return.
        from->setEmpty(from->role());
        if (b) TXMLNodeList::freeBlock(b);
        for (TXMLNode* n : nodes)
            to->Append(std::unique_ptr<TXMLNode>(n));
    }
}

// ---------------------------------------------------------------------------------------------------
// Record skeleton from an XSD element declaration

namespace {

// Builds an empty record skeleton from an XSD element declaration, resolving types and references
// among the schema root's top-level children.
class SchemaBuilder {
public:
    SchemaBuilder(const TXMLNode& declaration, bool includeOptional, bool includeOptionalRepeating,
                  bool fillDefaults)
        : m_top(*declaration.RootNode()), m_prefix(declaration.SchemaPrefix()), m_optional(includeOptional),
          m_repeating(includeOptionalRepeating), m_defaults(fillDefaults) {}

    // The skeleton's top element is named by the declaration's `name` attribute.
    std::unique_ptr<TXMLNode> build(const TXMLNode& declaration) {
        auto doc = std::make_unique<TXMLNode>(declaration.GetAttr(u"name"));
        const TXMLNode* source = &declaration;
        const QString type = declaration.GetAttr(u"type");
        // A type with the schema prefix, such as "xs:string" with prefix "xs:", is built in and
        // needs no lookup. Any other type names a global complexType, or else a simpleType.
        if (!type.isEmpty() && !text::startsWith(type, m_prefix)) {
            if (const TXMLNode* t = global(u"complexType", type))
                source = t;
            else if (const TXMLNode* s = global(u"simpleType", type))
                source = s;
        }
        walk(*source, *doc, 1);
        return doc;
    }

private:
    // Content nested deeper than this is not built, which also ends cycles among named types.
    static constexpr int kMaxDepth = 25;

    // True only for the prefix plus `local` exactly: with prefix "xs:", "xs:element" is an element
    // and "element" is not.
    bool is(const TXMLNode& n, QStringView local) const {
        return n.Name().size() == m_prefix.size() + local.size() && n.Name().startsWith(m_prefix) &&
               QStringView(n.Name()).mid(m_prefix.size()) == local;
    }

    const TXMLNode* global(QStringView local, QStringView name) const {
        for (const auto& c : m_top.Children())
            if (is(*c, local) && c->GetAttr(u"name") == name) return c.get();
        return nullptr;
    }

    // Only minOccurs="0" can skip: maxOccurs "0" always does, "unbounded" unless
    // includeOptionalRepeating, and "1" or none unless includeOptional. Another count such as "5"
    // is kept.
    bool skipped(const TXMLNode& d) const {
        const QString min = d.GetAttr(u"minOccurs");
        if (min != u"0") return false;
        const QString max = d.GetAttr(u"maxOccurs");
        if (max == u"0") return true;
        if (!m_repeating && max == u"unbounded") return true;
        if (!m_optional && (max == u"1" || max.isEmpty())) return true;
        return false;
    }

    // A non-empty default becomes the element's text, only with fillDefaults.
    void setDefault(TXMLNode& element, const TXMLNode& declaration) const {
        if (!m_defaults) return;
        const QString def = declaration.GetAttr(u"default");
        if (!def.isEmpty()) element.SetText(def);
    }

    void walk(const TXMLNode& source, TXMLNode& target, int depth) {
        if (depth > kMaxDepth) return;
        // In a choice, building stops after the first sequence, element or nested group handled.
        const bool isChoice = is(source, u"choice");
        bool taken = false;
        for (const auto& item : source.Children()) {
            if (taken && isChoice) break;
            const TXMLNode& c = *item;
            // Attributes with a default become attributes of the target, only with fillDefaults.
            if (is(c, u"attribute")) {
                const QString def = c.GetAttr(u"default");
                if (m_defaults && !def.isEmpty()) target.SetAttr(c.GetAttr(u"name"), def);
            } else if (is(c, u"sequence")) {
                if (skipped(c)) continue;
                walk(c, target, depth + 1);
                taken = true;
            } else if (is(c, u"element")) {
                taken = true;
                if (skipped(c)) continue;
                element(c, target, depth);
            } else if (is(c, u"complexType") || is(c, u"choice") || is(c, u"simpleContent")) {
                walk(c, target, depth + 1);
                taken = true;
            }
            // extension, annotation and the rest add nothing.
        }
    }

    // Adds one child element to `target` for the declaration, by ref, built-in type, named type or
    // inline content.
    void element(const TXMLNode& decl, TXMLNode& target, int depth) {
        const QString ref = decl.GetAttr(u"ref");
        const QString type = decl.GetAttr(u"type");
        // A ref adds an element named by the ref text; a matching global element supplies its
        // default and content.
        if (!ref.isEmpty()) {
            TXMLNode* child = target.Children().AddChild(ref);
            if (const TXMLNode* g = global(u"element", ref)) {
                setDefault(*child, *g);
                walk(*g, *child, depth + 1);
            }
        } else if (!type.isEmpty() && text::startsWith(type, m_prefix)) {
            // A built-in type gives a leaf with the declaration's default.
            setDefault(*target.Children().AddChild(decl.GetAttr(u"name")), decl);
        } else if (!type.isEmpty()) {
            // A named complexType supplies the content; otherwise the type is taken as simple and
            // only the default is set.
            TXMLNode* child = target.Children().AddChild(decl.GetAttr(u"name"));
            if (const TXMLNode* t = global(u"complexType", type))
                walk(*t, *child, depth + 1);
            else
                setDefault(*child, decl);
        } else {
            // An inline declaration gets its default, then its own nested content.
            TXMLNode* child = target.Children().AddChild(decl.GetAttr(u"name"));
            setDefault(*child, decl);
            walk(decl, *child, depth + 1);
        }
    }

    const TXMLNode& m_top;
    QString m_prefix;
    bool m_optional;
    bool m_repeating;
    bool m_defaults;
};

} // namespace

// Called on an element declaration anywhere in a parsed schema; the result is a new tree with no
// parent.
std::unique_ptr<TXMLNode> TXMLNode::BuildFromSchemaElement(bool includeOptional,
                                                           bool includeOptionalRepeating,
                                                           bool fillDefaults) const {
    return SchemaBuilder(*this, includeOptional, includeOptionalRepeating, fillDefaults).build(*this);
}

} // namespace qv
