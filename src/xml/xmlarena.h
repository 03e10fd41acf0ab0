#pragma once
// Memory for the nodes and item blocks of one parsed document: a few large chunks instead of one
// allocation per node. Every chunk counts what still lives in it and goes back to the heap with the
// last of it, so nodes taken out of a document may outlive the document.
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace qv::xmlarena {

struct alignas(16) Chunk {
    // One more than the pieces alive while an arena still hands out of the chunk.
    std::atomic<std::uint32_t> live;
};

// Gives back one piece; `offset` is where it sits in its chunk.
inline void release(void* piece, std::uint32_t offset) noexcept {
    auto* chunk = reinterpret_cast<Chunk*>(static_cast<char*>(piece) - offset);
    if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(chunk);
}

// Gives back many pieces in a row with one atomic operation per run of pieces from the same chunk
// (the nodes of a subtree mostly sit side by side).
// Values shared in one buffer are let go of the same way, one count per run.
class Releaser {
public:
    Releaser() = default;
    ~Releaser() {
        flush();
        flushText();
    }
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;

    void add(void* piece, std::uint32_t offset) noexcept {
        auto* chunk = reinterpret_cast<Chunk*>(static_cast<char*>(piece) - offset);
        if (chunk != m_chunk) {
            flush();
            m_chunk = chunk;
        }
        ++m_count;
    }
    void flush() noexcept {
        if (m_count && m_chunk->live.fetch_sub(m_count, std::memory_order_acq_rel) == m_count)
            ::operator delete(m_chunk);
        m_count = 0;
        m_chunk = nullptr;
    }

    // Takes over the string's reference; the string object is left as it is.
    void addText(QString& text) noexcept {
        QArrayData* d = text.data_ptr().d_ptr();
        if (!d) return;
        if (d != m_text) {
            flushText();
            m_text = d;
        }
        ++m_textCount;
    }
    void flushText() noexcept {
        if (m_textCount && m_text->ref_.fetchAndAddOrdered(-m_textCount) == m_textCount)
            QTypedArrayData<char16_t>::deallocate(m_text);
        m_textCount = 0;
        m_text = nullptr;
    }

private:
    Chunk* m_chunk = nullptr;
    std::uint32_t m_count = 0;
    QArrayData* m_text = nullptr;
    int m_textCount = 0;
};

// Used by one parser on one thread; the pieces it hands out may be released anywhere later.
class Arena {
public:
    // The first chunk's size; later ones double up to a limit.
    explicit Arena(std::size_t firstChunk) : m_chunkSize(firstChunk) {}
    ~Arena() {
        if (m_chunk) release(m_chunk + 1, sizeof(Chunk));
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* allocate(std::size_t bytes, std::uint32_t& offset) {
        bytes = (bytes + 7) & ~std::size_t(7);
        if (bytes > static_cast<std::size_t>(m_end - m_next)) newChunk(bytes);
        void* p = m_next;
        offset = static_cast<std::uint32_t>(m_next - reinterpret_cast<char*>(m_chunk));
        m_next += bytes;
        // Nothing else touches the chunk until the arena lets go of it.
        m_chunk->live.store(m_chunk->live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return p;
    }

private:
    static constexpr std::size_t kMaxChunk = std::size_t(1) << 20;

    void newChunk(std::size_t atLeast) {
        if (m_chunk) release(m_chunk + 1, sizeof(Chunk));
        std::size_t size = m_chunkSize;
        m_chunkSize = m_chunkSize * 2 < kMaxChunk ? m_chunkSize * 2 : kMaxChunk;
        if (size < atLeast + sizeof(Chunk)) size = atLeast + sizeof(Chunk);
        m_chunk = new (::operator new(size)) Chunk{1};
        m_next = reinterpret_cast<char*>(m_chunk + 1);
        m_end = reinterpret_cast<char*>(m_chunk) + size;
    }

    Chunk* m_chunk = nullptr;
    char* m_next = nullptr;
    char* m_end = nullptr;
    std::size_t m_chunkSize;
};

} // namespace qv::xmlarena
