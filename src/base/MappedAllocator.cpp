/*
 * Picks heap or mapping by size alone; nothing records the choice, so deallocation must get the
 * same byte count as allocation.
 */
#include "base/MappedAllocator.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

// Every instantiation shares the one threshold.
const std::size_t kMappedBytes = MappedAllocator<char>::kMappedBytes;

}  // namespace

void* mappedAllocate(std::size_t bytes) {
    if (bytes < kMappedBytes) {
        // malloc(0) may return null, which would look like exhaustion.
        void* memory = std::malloc(bytes == 0 ? 1 : bytes);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
}

void mappedDeallocate(void* pointer, std::size_t bytes) noexcept {
    if (pointer == nullptr) return;
    // 65535 bytes go to free, 65536 to munmap.
    if (bytes < kMappedBytes)
        std::free(pointer);
    else
        munmap(pointer, bytes);
}
