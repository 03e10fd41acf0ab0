/*
 * Keeps freed blocks of up to 256 bytes on per-thread lists, one list per 16-byte size class, and
 * hands them out again before asking the heap. allocate pops a block of the request's class, or
 * gets a new one of the full class size. deallocate pushes the block back while the thread's cache
 * is under its limit. A thread-exit object frees what is cached and marks the cache dead, and
 * after that blocks go straight to the heap.
 */
#include "xml/smallpool.h"

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QV_POOL_DISABLED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_POOL_DISABLED 1
#endif
#endif

namespace qv::smallpool {

#ifndef QV_POOL_DISABLED
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 16;               // blocks up to 256 bytes
constexpr std::size_t kMaxCachedBytes = 64u << 20; // per thread: the nodes of a 10 MB document

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so that reaching it costs no guard; PoolDrain empties it at thread exit.
struct PoolState {
    FreeBlock* heads[kClasses];
    std::size_t cachedBytes;
    bool registered;
    bool dead;
};
thread_local PoolState t_pool;

struct PoolDrain {
    ~PoolDrain() {
        for (std::size_t c = 0; c < kClasses; ++c) {
            while (FreeBlock* b = t_pool.heads[c]) {
                t_pool.heads[c] = b->next;
                ::operator delete(b);
            }
        }
        t_pool.cachedBytes = 0;
        t_pool.dead = true;
    }
};

void registerDrain() {
    thread_local PoolDrain drain;
    (void)drain;
    t_pool.registered = true;
}

// Size 1..16 is class 0, 17..32 is class 1 and 256 is class 15. Size 257 gives class 16, which is
// too big. Size 0 wraps to a huge class.
inline std::size_t classOf(std::size_t size) {
    return (size + kGranule - 1) / kGranule - 1;
}

} // namespace

void* allocate(std::size_t size) {
    const std::size_t c = classOf(size);
    if (size == 0 || c >= kClasses) return ::operator new(size);
    PoolState& p = t_pool;
    if (FreeBlock* b = p.heads[c]) {
        p.heads[c] = b->next;
        p.cachedBytes -= (c + 1) * kGranule;
        return b;
    }
    // A thread's first pooled allocation sets up its drain. Once the drain has run, none is set up
    // again.
    if (!p.registered && !p.dead) registerDrain();
    return ::operator new((c + 1) * kGranule);
}

void deallocate(void* ptr, std::size_t size) noexcept {
    if (!ptr) return;
    const std::size_t c = classOf(size);
    PoolState& p = t_pool;
    // A thread without a drain never caches, since nothing would free its list at exit.
    if (size == 0 || c >= kClasses || !p.registered || p.dead || p.cachedBytes >= kMaxCachedBytes) {
        ::operator delete(ptr);
        return;
    }
    auto* b = static_cast<FreeBlock*>(ptr);
    b->next = p.heads[c];
    p.heads[c] = b;
    p.cachedBytes += (c + 1) * kGranule;
}

#else

void* allocate(std::size_t size) {
    return ::operator new(size);
}
void deallocate(void* ptr, std::size_t) noexcept {
    ::operator delete(ptr);
}

#endif

} // namespace qv::smallpool
