#include "intake/MessageQueue.h"

#include <utility>

MessageQueue::MessageQueue(int64_t maxBytes) : limit(maxBytes) {}

MessageQueue::Append MessageQueue::appendMessage(std::string message,
                                                 const std::function<void(size_t)>& afterAppend) {
    const int64_t size = static_cast<int64_t>(message.size());
    Append result;
    MutexLock lock(mutex);
    agentCounters.received += 1;
    agentCounters.received_bytes += static_cast<uint64_t>(size);
    if (size > limit) {
        // Could never fit: the kept messages stay.
        agentCounters.dropped_queue_full += 1;
        result.length = messages.size() - head;
        return result;
    }
    // Kept messages make room only for a message that then fits.
    while (head < keptEnd && bytes + size > limit && bytes - keptBytes + size <= limit) {
        std::string oldest;
        oldest.swap(messages[head]);
        ++head;
        bytes -= static_cast<int64_t>(oldest.size());
        keptBytes -= static_cast<int64_t>(oldest.size());
        ++result.evicted;
    }
    if (result.evicted != 0) {
        agentCounters.dropped_queue_full += result.evicted;
        if (head * 2 >= messages.size()) compact();
    }
    if (bytes + size > limit) {
        agentCounters.dropped_queue_full += 1;
    } else {
        messages.push_back(std::move(message));
        bytes += size;
        result.queued = true;
    }
    result.length = messages.size() - head;
    agentCounters.queued = static_cast<int64_t>(result.length);
    agentCounters.queued_bytes = bytes;
    if (result.queued && afterAppend) afterAppend(result.length);
    return result;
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

void MessageQueue::takeAll(std::vector<std::string>& takenMessages, std::vector<SystemBean>& takenSamples) {
    // Only the moves happen under the lock; parsing and upload work on the
    // taken lists without holding up the connection threads and the sampler.
    MutexLock lock(mutex);
    takenMessages.reserve(messages.size() - head);
    for (size_t i = messages.size(); i > head; --i) takenMessages.push_back(std::move(messages[i - 1]));
    // After a burst the list gives its room back; a steady load keeps it.
    if (messages.capacity() > kKeptListCapacity && messages.capacity() > 4 * takenMessages.size())
        std::vector<std::string>().swap(messages);
    else
        messages.clear();
    head = 0;
    keptEnd = 0;
    bytes = 0;
    keptBytes = 0;
    agentCounters.queued = 0;
    agentCounters.queued_bytes = 0;
    takenSamples.reserve(samples.size());
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) takenSamples.push_back(*it);
    samples.clear();
}

void MessageQueue::storeOffline(const std::function<void(std::vector<std::string>*)>& write) {
    MutexLock lock(mutex);
    compact();
    const size_t before = messages.size();
    write(&messages);
    // The writer removes what it wrote from the front.
    const size_t written = before - messages.size();
    agentCounters.stored_offline += written;
    int64_t left = 0;
    for (const std::string& message : messages) left += static_cast<int64_t>(message.size());
    // Whatever the writer left is kept, and is the first to go when new
    // messages need the room.
    bytes = left;
    keptBytes = left;
    keptEnd = messages.size();
    agentCounters.queued = static_cast<int64_t>(messages.size());
    agentCounters.queued_bytes = bytes;
    // Samples are never sent or stored while offline; dropping them each
    // cycle keeps the list from growing for as long as the agent runs.
    samples.clear();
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
