// MessageQueue: the agent's shared state. It holds the probe messages waiting
// for the next send cycle and the host samples taken since the last one,
// with the one mutex that guards both.
//
// Threads, and who may call what:
//   - connection threads (one per probe connection) call appendMessage;
//   - the sampler thread calls appendSample;
//   - the sender thread calls takeAll once per cycle, or storeOffline in
//     offline mode;
//   - nobody else touches the two lists: every access goes through these
//     methods, each of which takes the mutex itself for its whole duration
//     and releases it on every path out. No method calls out of the queue
//     while holding the mutex, except storeOffline, whose writer runs under
//     it by design (see there), and readCountersInStep, whose reader only
//     copies counters.
// The mutex is the only lock of the agent; the rest of each thread's state is
// its own.
#ifndef KELVO_MESSAGE_QUEUE_H
#define KELVO_MESSAGE_QUEUE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "AgentCounters.h"
#include "Mutex.h"
#include "SystemBean.h"

class MessageQueue {
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Appends one complete probe message (without its NUL); returns the
    // number of messages queued after the append. `afterAppend` runs under
    // the mutex with that number (the connection path logs the queue length
    // there, so that the figure is the one its own append produced).
    size_t appendMessage(std::string message,
                         const std::function<void(size_t)>& afterAppend = nullptr) EXCLUDES(mutex);
    void appendSample(const SystemBean& sample) EXCLUDES(mutex);

    // Moves every queued message and sample into the two lists, newest
    // first, and leaves the queue empty. The lists must be empty.
    void takeAll(std::vector<std::string>& messages, std::vector<SystemBean>& samples) EXCLUDES(mutex);

    // Offline mode: hands the message list itself to `write`, which writes
    // what it can, oldest first, and removes what it wrote; then drops the
    // samples, which are never stored offline. `write` runs under the mutex,
    // so connection threads wait for the day's file to be written.
    void storeOffline(const std::function<void(std::vector<std::string>*)>& write) EXCLUDES(mutex);

    // Runs `read` under the mutex, so that the counters the queue moves
    // together (received with queued, stored_offline with queued) are seen
    // in step. `read` must not call the queue. Any thread.
    void readCountersInStep(const std::function<void(const AgentCounters&)>& read) EXCLUDES(mutex);

    size_t messageCount() EXCLUDES(mutex);
    size_t sampleCount() EXCLUDES(mutex);

    // The agent's counters; the queue keeps received, received_bytes,
    // queued and queued_bytes itself. Any thread.
    AgentCounters& counters() { return agentCounters; }

private:
    AgentCounters agentCounters;
    Mutex mutex;
    std::vector<std::string> messages GUARDED_BY(mutex);  // oldest first
    std::vector<SystemBean> samples GUARDED_BY(mutex);    // oldest first
};

#endif
