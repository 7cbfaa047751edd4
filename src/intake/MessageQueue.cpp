#include "intake/MessageQueue.h"

#include <algorithm>
#include <new>
#include <utility>

#include "intake/BlockWriter.h"

MessageQueue::MessageQueue(int64_t maxBytes) : limit(maxBytes) {}

MessageQueue::Append MessageQueue::appendMessage(std::string_view message,
                                                 const std::function<void(size_t)>& afterAppend) {
    const int64_t size = static_cast<int64_t>(message.size());
    // The copy, and the page faults of a fresh block, happen before the
    // mutex is taken; a message that could never fit is not copied at all.
    BlockWriter& writer = BlockWriter::ofThisThread();
    QueuedMessage stored;
    const bool copied = size <= limit && writer.write(message, cycle.load(std::memory_order_acquire), stored);
    Append result;
    {
        MutexLock lock(mutex);
        agentCounters.received += 1;
        agentCounters.received_bytes += static_cast<uint64_t>(size);
        if (!copied) {
            // Could never fit, or no memory to hold it: the kept messages stay.
            agentCounters.dropped_queue_full += 1;
            result.length = messages.size() - head;
            return result;
        }
        // Kept messages make room only for a message that then fits.
        while (head < keptEnd && bytes + size > limit && bytes - keptBytes + size <= limit) {
            const int64_t oldest = static_cast<int64_t>(messages[head].size());
            messages[head].reset();
            ++head;
            bytes -= oldest;
            keptBytes -= oldest;
            ++result.evicted;
        }
        if (result.evicted != 0) {
            agentCounters.dropped_queue_full += result.evicted;
            if (head * 2 >= messages.size()) compact();
        }
        if (bytes + size > limit) {
            agentCounters.dropped_queue_full += 1;
        } else {
            messages.push_back(std::move(stored));
            bytes += size;
            result.queued = true;
        }
        result.length = messages.size() - head;
        agentCounters.queued = static_cast<int64_t>(result.length);
        agentCounters.queued_bytes = bytes;
        if (result.queued && afterAppend) afterAppend(result.length);
    }
    // Dropped: its room in the block takes the next message.
    if (!result.queued) writer.takeBack(stored);
    return result;
}

void MessageQueue::letGoOfIdleBlock() {
    BlockWriter::ofThisThread().letGoIfStale(cycle.load(std::memory_order_acquire));
}

void MessageQueue::appendSample(const SystemBean& sample) {
    MutexLock lock(mutex);
    samples.push_back(sample);
}

void MessageQueue::compact() {
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head));
    keptEnd -= head;
    head = 0;
}

void MessageQueue::takeMessages(QueuedMessages& taken) {
    compact();
    taken.swap(messages);
    head = 0;
    keptEnd = 0;
    bytes = 0;
    keptBytes = 0;
    agentCounters.queued = 0;
    agentCounters.queued_bytes = 0;
    // From here, writers put new messages in new blocks, and the blocks of
    // the taken messages go back once these are mapped.
    cycle.fetch_add(1, std::memory_order_release);
    // The next cycle's list starts with room for as many messages as this
    // one took (mapped, not yet touched), so that a steady load does not
    // grow it step by step under the mutex; the room of a burst goes with
    // the burst. Only room: without it the list grows as messages come.
    try {
        messages.reserve(taken.size());
    } catch (const std::bad_alloc&) {
    }
}

void MessageQueue::takeAll(QueuedMessages& takenMessages, std::vector<SystemBean>& takenSamples) {
    {
        // Only the lists change hands under the lock; parsing and upload
        // work on the taken lists without holding up the connection threads
        // and the sampler.
        MutexLock lock(mutex);
        takeMessages(takenMessages);
        takenSamples.swap(samples);
    }
    std::reverse(takenMessages.begin(), takenMessages.end());
    std::reverse(takenSamples.begin(), takenSamples.end());
}

void MessageQueue::storeOffline(const std::function<void(std::vector<std::string>*)>& write) {
    MutexLock lock(mutex);
    compact();
    // The writer takes texts of its own: each message lets go of its block
    // as soon as its text is copied, so the blocks go back while the list
    // fills and the queue's text is not held twice.
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (QueuedMessage& message : messages) {
        texts.emplace_back(message.text());
        message.reset();
    }
    messages.clear();
    const size_t before = texts.size();
    write(&texts);
    // The writer removes what it wrote from the front.
    agentCounters.stored_offline += before - texts.size();
    keepUnwritten(texts);
    agentCounters.queued = static_cast<int64_t>(messages.size());
    agentCounters.queued_bytes = bytes;
    // Writers start new blocks, so the written messages' blocks go back.
    cycle.fetch_add(1, std::memory_order_release);
    // Samples are never sent or stored while offline; dropping them each
    // cycle keeps the list from growing for as long as the agent runs.
    samples.clear();
}

void MessageQueue::keepUnwritten(const std::vector<std::string>& texts) {
    // Whatever the writer left is kept, in blocks of this thread's, and is
    // the first to go when new messages need the room. One that no block
    // can be mapped for is lost, and counted as a message that did not fit.
    BlockWriter& writer = BlockWriter::ofThisThread();
    const uint64_t current = cycle.load(std::memory_order_relaxed);
    // The block of the last call's leftovers, which are all copied out now.
    writer.letGoIfStale(current);
    int64_t left = 0;
    for (const std::string& text : texts) {
        QueuedMessage kept;
        if (!writer.write(text, current, kept)) {
            agentCounters.dropped_queue_full += 1;
            continue;
        }
        messages.push_back(std::move(kept));
        left += static_cast<int64_t>(text.size());
    }
    bytes = left;
    keptBytes = left;
    keptEnd = messages.size();
}

void MessageQueue::readCountersInStep(const std::function<void(const AgentCounters&)>& read) {
    MutexLock lock(mutex);
    read(agentCounters);
}

size_t MessageQueue::messageCount() {
    MutexLock lock(mutex);
    return messages.size() - head;
}

size_t MessageQueue::sampleCount() {
    MutexLock lock(mutex);
    return samples.size();
}
