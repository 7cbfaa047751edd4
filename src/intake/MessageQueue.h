// MessageQueue: the agent's shared state. It holds the probe messages waiting
// for the next send cycle and the host samples taken since the last one,
// with the one mutex that guards both.
//
// Memory is bounded: the text of the messages held (queued for the next
// cycle, or kept after the offline file could not be written) never exceeds
// maxBytes. A new message that does not fit is dropped; when messages kept
// for the offline file take the room, the oldest of them go first, since a
// file that keeps failing would otherwise pin the bound with stale data
// while every fresh record is lost. Either way the drop is counted in
// dropped_queue_full.
//
// Message text lives outside the malloc heap: each connection thread copies
// its messages into MessageBlocks of its own (BlockWriter), without a lock,
// and the queue records where each one lies (QueuedMessage). Taking the
// queue starts a new cycle, after which writers start new blocks; a block
// goes back to the system once the messages in it are mapped (or written
// offline, or dropped) and its writer has let go of it.
//
// Threads, and who may call what:
//   - connection threads (one per probe connection) call appendMessage,
//     and letGoOfIdleBlock when their connection is silent;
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"
#include "host/SampleSink.h"
#include "host/SystemBean.h"
#include "intake/QueuedMessage.h"
#include "operations/AgentCounters.h"
#include "operations/CountersInStep.h"

class MessageQueue : public SampleSink, public CountersInStep {
public:
    // `maxBytes`: the most message text held at once (max_queue_bytes).
    explicit MessageQueue(int64_t maxBytes);
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // What became of one appended message.
    struct Append {
        bool queued = false;   // false: it did not fit and was dropped
        size_t length = 0;     // messages held after the append
        uint64_t evicted = 0;  // kept offline messages dropped to make room
    };

    // Appends one complete probe message (without its NUL) when it fits in
    // the bound, and counts it as received either way. The text is copied
    // into the calling thread's block before the mutex is taken. A message
    // for which no block can be mapped is dropped as one that does not
    // fit. `afterAppend` runs under the mutex with the number of messages
    // held, only when the message was queued (the connection path logs the
    // queue length there, so that the figure is the one its own append
    // produced).
    Append appendMessage(std::string_view message,
                         const std::function<void(size_t)>& afterAppend = nullptr) EXCLUDES(mutex);
    // The calling thread lets go of its block if the cycle has taken the
    // block's messages since it was started. Connection threads, when their
    // connection has been silent for a while. No lock.
    void letGoOfIdleBlock();
    void appendSample(const SystemBean& sample) override EXCLUDES(mutex);

    // Moves every held message and sample into the two lists, newest
    // first, and leaves the queue empty. The lists must be empty. The
    // messages hold their blocks until the caller lets go of them. Under
    // the mutex the message list only changes hands (the caller's empty
    // list becomes the queue's); it is put newest first after the mutex is
    // released, so connection threads never wait for a long list to move.
    void takeAll(QueuedMessages& messages, std::vector<SystemBean>& samples) EXCLUDES(mutex);

    // Offline mode: hands the held messages, as a list of texts, to
    // `write`, which writes what it can, oldest first, and removes what it
    // wrote from the front; what it leaves is kept for the next call, inside
    // the bound (copied back into the calling thread's blocks). Then drops
    // the samples, which are never stored offline.
    // `write` runs under the mutex, so connection threads wait for the day's
    // file to be written.
    void storeOffline(const std::function<void(std::vector<std::string>*)>& write) EXCLUDES(mutex);

    // Runs `read` under the mutex, so that the counters the queue moves
    // together (received with queued, stored_offline with queued) are seen
    // in step. `read` must not call the queue. Any thread.
    void readCountersInStep(const std::function<void(const AgentCounters&)>& read) override EXCLUDES(mutex);

    size_t messageCount() EXCLUDES(mutex);
    size_t sampleCount() EXCLUDES(mutex);
    int64_t maxBytes() const { return limit; }

    // The agent's counters; the queue keeps received, received_bytes,
    // dropped_queue_full, stored_offline, queued and queued_bytes itself.
    // Any thread.
    AgentCounters& counters() { return agentCounters; }

private:
    // Frees the dropped slots at the front of the list.
    void compact() REQUIRES(mutex);
    // Moves the held messages to `taken`, oldest first, and starts a cycle.
    void takeMessages(QueuedMessages& taken) REQUIRES(mutex);
    // Offline mode: holds the texts the offline writer left, oldest first,
    // as the kept messages.
    void keepUnwritten(const std::vector<std::string>& texts) REQUIRES(mutex);

    const int64_t limit;
    AgentCounters agentCounters;
    // Counts the times the queue was taken; a writer's block serves one.
    std::atomic<uint64_t> cycle{0};
    Mutex mutex;
    // Oldest first:
    //
    //   [ dropped (empty) | kept after a failed offline write | new ... ]
    //   0                 head                                keptEnd
    //
    // Dropping the oldest kept message empties its slot and moves head, so a
    // flood against a failing offline file costs O(1) per message; the
    // empty slots are erased once they are half the list, or before the
    // list leaves the queue.
    QueuedMessages messages GUARDED_BY(mutex);
    size_t head GUARDED_BY(mutex) = 0;
    size_t keptEnd GUARDED_BY(mutex) = 0;
    int64_t bytes GUARDED_BY(mutex) = 0;               // text of messages[head..]
    int64_t keptBytes GUARDED_BY(mutex) = 0;           // text of messages[head..keptEnd)
    std::vector<SystemBean> samples GUARDED_BY(mutex);  // oldest first
};

#endif
