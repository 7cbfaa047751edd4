#include "intake/MessageBlock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "intake/BlockPool.h"

namespace {

const size_t kHugePage = MessageBlock::kHugePageBytes;

size_t roundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

size_t pageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// A mapping of `bytes` (a multiple of the huge page) that starts on a huge
// page, so that every 2 MiB of it can be one: a larger mapping is cut down
// to the aligned part.
void* mapAligned(size_t bytes) {
    void* mapped = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned != start) munmap(mapped, aligned - start);
    const size_t tail = kHugePage - (aligned - start);
    if (tail != 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* block = reinterpret_cast<void*>(aligned);
    // Only a hint: a kernel without transparent huge pages serves 4 KiB
    // pages, as for the smaller blocks.
    madvise(block, bytes, MADV_HUGEPAGE);
    return block;
}

}  // namespace

MessageBlock* MessageBlock::create(size_t bytes) {
    const size_t page = pageBytes();
    if (bytes > SIZE_MAX - kHeaderBytes - 2 * kHugePage) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t mapped = roundUp(bytes + kHeaderBytes, page);
    if (mapped >= kHugePage) mapped = roundUp(mapped, kHugePage);
    void* memory = BlockPool::shared().take(mapped);
    if (memory != nullptr) {
        // A kept block of huge pages may have been let go of half written
        // (see dropUnwritten): its room is written again now.
        if (mapped >= kHugePage) madvise(memory, mapped, MADV_HUGEPAGE);
        return new (memory) MessageBlock(mapped);
    }
    if (mapped >= kHugePage) {
        memory = mapAligned(mapped);
    } else {
        memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) memory = nullptr;
    }
    if (memory == nullptr) return nullptr;
    return new (memory) MessageBlock(mapped);
}

void MessageBlock::dropUnwritten(size_t written) {
    const size_t from = roundUp(kHeaderBytes + written, pageBytes());
    if (from >= mappedBytes) return;
    char* const start = reinterpret_cast<char*>(this);
    // The kernel's background collapsing of huge pages would fault the
    // pages given back in again, zeroed, to make the block's huge pages
    // whole while its messages wait for their cycle (a burst's blocks grew
    // by several MiB between two cycles): the block is no longer written,
    // so it is no longer asked to be made of huge pages.
    if (mappedBytes >= kHugePage) madvise(start, mappedBytes, MADV_NOHUGEPAGE);
    // Only savings: a refusal leaves the pages where they are.
    madvise(start + from, mappedBytes - from, MADV_DONTNEED);
}

void MessageBlock::release() {
    // The decrement that reaches zero sees every write made under the
    // other references (acquire), and theirs were published (release).
    if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const size_t bytes = mappedBytes;
    this->~MessageBlock();
    BlockPool::shared().giveBack(this, bytes);
}
