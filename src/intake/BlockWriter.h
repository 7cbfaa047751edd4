// BlockWriter: the MessageBlock that one thread copies its complete probe
// messages into. Each connection thread has its own (ofThisThread), so
// intake copies a message without taking any lock, the allocator's
// included; the queue then only records where the message lies.
//
// A block serves the messages of one send cycle: the writer starts a new
// one when a message does not fit, or when the queue's cycle has moved on
// since the block was started, so that a block is given back soon after
// the cycle that takes its messages has mapped them. Its size follows the
// connection's traffic: a writer that fills blocks within a cycle doubles
// the next one (up to MessageBlock::kLargestBytes), one that wrote little
// in a cycle starts the next cycle's block small, and no cycle starts with
// a block of huge pages (see firstBlockFor); a message longer than a block
// gets one of its own size.
//
// Threads: a writer belongs to its thread; nothing in it is shared but the
// block's references.
#ifndef KELVO_BLOCK_WRITER_H
#define KELVO_BLOCK_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "intake/MessageBlock.h"
#include "intake/QueuedMessage.h"

class BlockWriter {
public:
    // The calling thread's writer, made at its first use; it lets go of its
    // block when the thread ends.
    static BlockWriter& ofThisThread();

    BlockWriter() = default;
    ~BlockWriter() { letGo(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Copies `text` into the block of `cycle` and makes `message` hold it
    // (an empty text needs no block). False, with errno set, when no block
    // could be mapped; `message` is then left as it was.
    bool write(std::string_view text, uint64_t cycle, QueuedMessage& message);
    // `message`, the last one written, was not queued after all: it lets go
    // of its text, and the room is used for the next message.
    void takeBack(QueuedMessage& message);
    // Lets go of the block when it serves another cycle than `cycle`: the
    // thread has nothing to write for now and should not keep a block whose
    // messages the sender is done with.
    void letGoIfStale(uint64_t cycle);

private:
    void startBlock(size_t bytes, uint64_t cycle);
    // Lets go of the block; `dropRoom`: its unwritten pages go back to the
    // system first.
    void letGo(bool dropRoom = true);

    MessageBlock* block = nullptr;  // one reference held; null before the first message
    size_t used = 0;                // bytes of the block's room written
    uint64_t blockCycle = 0;        // the queue's cycle when the block was started
    size_t nextBytes = MessageBlock::kLeastBytes;  // the mapping of the next block
};

#endif
