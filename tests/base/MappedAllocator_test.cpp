// The allocator of the message list: large buffers are mappings of their
// own and are gone from the address space as soon as the list lets go of
// them; small ones come from the heap.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/MappedAllocator.h"

namespace {

// Whether the page holding `address` is mapped (mincore fails with ENOMEM
// on an unmapped range).
bool mapped(const void* address) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
    unsigned char resident = 0;
    if (mincore(start, 1, &resident) == 0) return true;
    EXPECT_EQ(ENOMEM, errno);
    return false;
}

}  // namespace

TEST(MappedAllocator, AGrowingListLeavesNoLargeBufferBehindAndKeepsItsElements) {
    std::vector<uint64_t, MappedAllocator<uint64_t>> list;
    const uint64_t* buffer = nullptr;
    size_t bufferBytes = 0;
    int largeMoves = 0;
    for (uint64_t i = 0; i < 1000000; ++i) {
        list.push_back(i * 7);
        if (list.data() == buffer) continue;
        // Checked at once, before any other mapping could take the address.
        if (bufferBytes >= MappedAllocator<uint64_t>::kMappedBytes) {
            EXPECT_FALSE(mapped(buffer)) << "a buffer of " << bufferBytes << " bytes stayed mapped";
            ++largeMoves;
        }
        buffer = list.data();
        bufferBytes = list.capacity() * sizeof(uint64_t);
    }
    EXPECT_GE(largeMoves, 5);
    for (uint64_t i = 0; i < list.size(); i += 4099) ASSERT_EQ(i * 7, list[i]);

    ASSERT_TRUE(mapped(buffer));
    decltype(list)().swap(list);
    EXPECT_FALSE(mapped(buffer));
}

TEST(MappedAllocator, AnImpossibleSizeIsBadAlloc) {
    MappedAllocator<uint64_t> allocator;
    EXPECT_THROW(allocator.allocate(static_cast<size_t>(-1) / 4), std::bad_alloc);
    EXPECT_THROW(allocator.allocate(static_cast<size_t>(1) << 60), std::bad_alloc);
}
