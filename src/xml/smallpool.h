#pragma once
// A per-thread cache of small freed blocks for the XML tree's nodes and node lists. A record is hundreds
// of small objects that come and go together; recycling their blocks costs a few instructions where
// the general allocator costs tens of nanoseconds. The cache is bounded and drained at thread exit.
// Under AddressSanitizer it is bypassed so that use-after-free stays detectable.
#include <cstddef>
#include <new>

namespace qv::smallpool {

void* allocate(std::size_t size);
void deallocate(void* p, std::size_t size) noexcept;

// A standard allocator over the cache, for the node lists' arrays.
template <typename T> struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <typename U> Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(smallpool::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { smallpool::deallocate(p, n * sizeof(T)); }
    template <typename U> bool operator==(const Allocator<U>&) const noexcept { return true; }
};

} // namespace qv::smallpool
