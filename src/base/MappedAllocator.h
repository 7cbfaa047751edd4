// MappedAllocator: an allocator for long lists and buffers whose memory must
// go back to the system as soon as they let go of it. Requests of
// kMappedBytes or more get a mapping of their own, unmapped when
// deallocated; smaller ones come from the heap. The heap keeps freed memory
// for the next cycle (see HeapPolicy), so every buffer a growing vector or
// string left behind, each as large as it once was, would otherwise stay
// resident beside it; and room reserved in a mapping costs nothing until it
// is written.
//
// Threads: stateless; safe from any thread.
#ifndef KELVO_MAPPED_ALLOCATOR_H
#define KELVO_MAPPED_ALLOCATOR_H

#include <cstddef>
#include <new>

// The allocation and release behind MappedAllocator, by size in bytes.
// mappedAllocate throws std::bad_alloc when there is no memory.
void* mappedAllocate(std::size_t bytes);
void mappedDeallocate(void* pointer, std::size_t bytes) noexcept;

template <typename T>
class MappedAllocator {
public:
    using value_type = T;

    // Below this a request comes from the heap.
    static constexpr std::size_t kMappedBytes = 64 * 1024;

    MappedAllocator() noexcept = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(mappedAllocate(count * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept { mappedDeallocate(pointer, count * sizeof(T)); }

    template <typename U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const MappedAllocator<U>&) const noexcept {
        return false;
    }
};

#endif
