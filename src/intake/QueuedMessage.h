// QueuedMessage: one complete probe message as the queue holds it and the
// batch cycle takes it: a view of its text in a MessageBlock, and one
// reference to that block. Move-only; the block goes back to the system when
// the last message in it (and its writer) let go, so a cycle that frees
// each message once mapped gives the memory back block by block.
//
// Threads: a message belongs to one thread at a time (the connection thread
// that wrote it, then the queue under its mutex, then the sender thread).
#ifndef KELVO_QUEUED_MESSAGE_H
#define KELVO_QUEUED_MESSAGE_H

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/MappedAllocator.h"
#include "intake/MessageBlock.h"

class QueuedMessage {
public:
    QueuedMessage() = default;
    // Takes over one reference to `block`, which holds `size` bytes at `data`.
    QueuedMessage(MessageBlock* block, const char* data, size_t size) : block(block), data(data), length(size) {}
    ~QueuedMessage() { reset(); }

    QueuedMessage(QueuedMessage&& other) noexcept
        : block(std::exchange(other.block, nullptr)),
          data(std::exchange(other.data, nullptr)),
          length(std::exchange(other.length, 0)) {}
    QueuedMessage& operator=(QueuedMessage&& other) noexcept {
        if (this != &other) {
            reset();
            block = std::exchange(other.block, nullptr);
            data = std::exchange(other.data, nullptr);
            length = std::exchange(other.length, 0);
        }
        return *this;
    }
    QueuedMessage(const QueuedMessage&) = delete;
    QueuedMessage& operator=(const QueuedMessage&) = delete;

    // The text, without its NUL; valid while this message holds it.
    std::string_view text() const { return std::string_view(data, length); }
    size_t size() const { return length; }

    // Lets go of the text (and, when it was the last holder, of its block).
    void reset() {
        if (block != nullptr) block->release();
        block = nullptr;
        data = nullptr;
        length = 0;
    }

private:
    MessageBlock* block = nullptr;  // one reference held; null for a message that holds nothing
    const char* data = nullptr;
    size_t length = 0;
};

// The queue's list of messages, as the cycle takes it: 24 bytes a message,
// several MB for a burst. Its memory is mapped apart from the heap, so the
// buffers it grew out of go back to the system at once, and so does the
// list itself once its cycle is done.
using QueuedMessages = std::vector<QueuedMessage, MappedAllocator<QueuedMessage>>;

#endif
