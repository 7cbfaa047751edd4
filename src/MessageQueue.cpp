#include "MessageQueue.h"

#include <utility>

size_t MessageQueue::appendMessage(std::string message, const std::function<void(size_t)>& afterAppend) {
    const int64_t bytes = static_cast<int64_t>(message.size());
    MutexLock lock(mutex);
    messages.push_back(std::move(message));
    agentCounters.received += 1;
    agentCounters.received_bytes += static_cast<uint64_t>(bytes);
    agentCounters.queued += 1;
    agentCounters.queued_bytes += bytes;
    if (afterAppend) afterAppend(messages.size());
    return messages.size();
}

void MessageQueue::appendSample(const SystemBean& sample) {
    MutexLock lock(mutex);
    samples.push_back(sample);
}

void MessageQueue::takeAll(std::vector<std::string>& takenMessages, std::vector<SystemBean>& takenSamples) {
    // Only the moves happen under the lock; parsing and upload work on the
    // taken lists without holding up the connection threads and the sampler.
    MutexLock lock(mutex);
    takenMessages.reserve(messages.size());
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) takenMessages.push_back(std::move(*it));
    messages.clear();
    agentCounters.queued = 0;
    agentCounters.queued_bytes = 0;
    takenSamples.reserve(samples.size());
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) takenSamples.push_back(*it);
    samples.clear();
}

void MessageQueue::storeOffline(const std::function<void(std::vector<std::string>*)>& write) {
    MutexLock lock(mutex);
    const size_t before = messages.size();
    write(&messages);
    // The writer removes what it wrote from the front.
    const size_t written = before - messages.size();
    agentCounters.stored_offline += written;
    int64_t bytes = 0;
    for (const std::string& message : messages) bytes += static_cast<int64_t>(message.size());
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
    return messages.size();
}

size_t MessageQueue::sampleCount() {
    MutexLock lock(mutex);
    return samples.size();
}
