#include "intake/BlockWriter.h"

#include <algorithm>
#include <cstring>

namespace {

// The smallest block mapping, a power of two, that holds `bytes`, within
// the least and the largest block.
size_t blockFor(size_t bytes) {
    size_t size = MessageBlock::kLeastBytes;
    while (size < bytes && size < MessageBlock::kLargestBytes) size *= 2;
    return size;
}

// The block that starts a cycle, sized for what the last cycle wrote, but
// below a huge page: a huge page is faulted in whole by the first message
// written there, and a thousand connections that were busy once and then
// send one small message each would each hold one. A block of huge pages
// is only made for a connection that has filled the smaller ones in this
// very cycle, so the room it holds faulted in but unwritten stays within
// twice what it has written in the cycle.
size_t firstBlockFor(size_t bytes) { return std::min(blockFor(bytes), MessageBlock::kHugePageBytes / 2); }

}  // namespace

BlockWriter& BlockWriter::ofThisThread() {
    static thread_local BlockWriter writer;
    return writer;
}

bool BlockWriter::write(std::string_view text, uint64_t cycle, QueuedMessage& message) {
    if (text.empty()) {
        message = QueuedMessage();
        return true;
    }
    if (block != nullptr && blockCycle != cycle) {
        // The cycle took the block's messages: the next block is sized for
        // what this cycle wrote. The connection is busy, so the room left is
        // kept: the cycle under way maps the block's messages soon, and the
        // pool then serves the block whole, to be written again without a
        // page fault (giving the room back cost a sixth of the readers' CPU
        // under a steady load, in faults on the same pages a moment later).
        nextBytes = firstBlockFor(used);
        letGo(false);
    }
    if (block != nullptr && text.size() > block->capacity() - used) {
        // Filled within a cycle: the connection is busy, blocks grow. What
        // room is left is less than a message.
        nextBytes = std::min(MessageBlock::kLargestBytes, nextBytes * 2);
        letGo(false);
    }
    if (block == nullptr) {
        startBlock(std::max(nextBytes - MessageBlock::kHeaderBytes, text.size()), cycle);
        if (block == nullptr) return false;
    }
    char* at = block->room() + used;
    std::memcpy(at, text.data(), text.size());
    used += text.size();
    block->retain();
    message = QueuedMessage(block, at, text.size());
    return true;
}

void BlockWriter::takeBack(QueuedMessage& message) {
    const size_t size = message.size();
    // Only the newest message's room can be written again.
    if (block != nullptr && size != 0 && size <= used && message.text().data() == block->room() + used - size)
        used -= size;
    message.reset();
}

void BlockWriter::letGoIfStale(uint64_t cycle) {
    if (block == nullptr || blockCycle == cycle) return;
    nextBytes = firstBlockFor(used);
    letGo();
}

void BlockWriter::startBlock(size_t bytes, uint64_t cycle) {
    block = MessageBlock::create(bytes);
    used = 0;
    blockCycle = cycle;
}

void BlockWriter::letGo(bool dropRoom) {
    if (block == nullptr) return;
    // A block let go of half written by a connection that went quiet or
    // ended keeps only its messages' pages until they are mapped.
    if (dropRoom) block->dropUnwritten(used);
    block->release();
    block = nullptr;
    used = 0;
}
