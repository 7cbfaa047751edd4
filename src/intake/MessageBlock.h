// MessageBlock: one piece of memory, mapped from the system on its own and
// outside the malloc heap, that a connection thread copies its complete
// probe messages into, back to back. Every queued message holds a reference
// to its block, and so does the thread while it writes there; the last
// reference to go gives the block back at once: to the system (munmap), or
// to BlockPool, which keeps it for a next block of its size while the work
// needs as much. So memory follows the work without a trim, and no message
// takes the allocator's lock.
//
//   [ header | m1 | m2 | m3 ... written | room ]
//   ^ mapping  ^ room()                         ^ room() + capacity()
//
// Blocks of 2 MiB and more are aligned to 2 MiB and asked to be backed by
// transparent huge pages (where the kernel's setting is "madvise" or
// "always"): a burst then faults them in one huge page at a time.
//
// Threads: the writing thread alone writes a block's room (BlockWriter);
// references are atomic and may be dropped on any thread (the sender maps
// the messages, the writer lets go of the block).
#ifndef KELVO_MESSAGE_BLOCK_H
#define KELVO_MESSAGE_BLOCK_H

#include <atomic>
#include <cstddef>
#include <cstdint>

class MessageBlock {
public:
    // The smallest block: what a quiet connection holds.
    static constexpr size_t kLeastBytes = 64 << 10;
    // The largest block made for ordinary messages; a longer message gets a
    // block of its own size.
    static constexpr size_t kLargestBytes = 4 << 20;
    // What a block's mapping holds besides its room; it takes a cache line
    // of its own, so the reference count shares none with the messages.
    static constexpr size_t kHeaderBytes = 64;
    // Mappings of this size and more are made of transparent huge pages.
    static constexpr size_t kHugePageBytes = 2 << 20;

    // Maps a block with room for at least `bytes` of messages (its mapping,
    // header included, rounded up to the page), holding one reference for
    // the caller; null, with errno set, when the system refuses.
    static MessageBlock* create(size_t bytes);

    MessageBlock(const MessageBlock&) = delete;
    MessageBlock& operator=(const MessageBlock&) = delete;

    char* room() { return reinterpret_cast<char*>(this) + kHeaderBytes; }
    size_t capacity() const { return mappedBytes - kHeaderBytes; }

    // The writer is done with the block after `written` bytes of its room:
    // the whole pages past them go back to the system, so that a block left
    // half written (a huge page is faulted in whole, a kept block is in
    // memory whole) holds no more than its messages until they are mapped;
    // a block of huge pages is no longer asked to be made of them, so that
    // the kernel does not fill it again in the background (MessageBlock::
    // create asks again when the pool serves it to a writer). Writing there
    // again finds zeros.
    void dropUnwritten(size_t written);

    // One more holder; the caller holds one already.
    void retain() { references.fetch_add(1, std::memory_order_relaxed); }
    // One holder fewer; the last one gives the block back (it must not be
    // used after this call).
    void release();

private:
    MessageBlock(size_t mappedBytes) : mappedBytes(mappedBytes) {}

    std::atomic<int64_t> references{1};
    const size_t mappedBytes;  // the whole mapping, header included
};

#endif
