// DeliveryThread: the delivery thread. The send cycle hands it every batch it
// makes (moved, through BatchSink) and goes back to its schedule at once:
// only this thread waits on the network. It delivers the batches through the
// RetryingUpload, in the order they were made, which keeps what fails and
// retries it with backoff:
//
//   sender:   cycle n ──take()…take() endCycle()──▶ waiting (memory) ──▶ delivery thread
//                                                    │ not delivered one     │ pass: kept batches first
//                                                    │ cycle later: spilled  │ (oldest first), then the
//                                                    ▼ to the spool          ▼ waiting ones
//                                                  spool ◀──────────── RetryingUpload ──▶ collector
//
// Spilling: a batch still waiting (or under way) when the next cycle hands
// its batches over, one send_interval after it was made, is written to the
// spool by the sender thread, so a hung collector or a slow link puts every
// mapped record on disk within about one interval; with spool_policy
// "always" every batch is written there as it is handed over, before its
// first attempt, and removed once the collector has it. A spilled batch that
// was still waiting frees its bytes and joins the kept batches when its turn
// comes. Batches waiting in memory count against retry_buffer_bytes together
// with those kept in memory: the oldest waiting ones are dropped (counted,
// warned) to make room.
//
// The end (finishBy, at shutdown): every attempt from then on ends by the
// deadline (RetryingUpload::abortAt, which also ends a transfer under way
// where the collector upload can); the last batches and every kept batch are
// tried once while time is left, oldest first, then whatever is undelivered
// is written to the spool. Should the attempt under way not end by the
// deadline, the sender thread spills what waits and gives the thread up.
//
// Threads: constructed on the main thread; take(), endCycle() and finishBy()
// on the sender thread; run() and the RetryingUpload's pass on the delivery
// thread; markStop() by any thread; summary() by any thread once finishBy()
// returned. The hand-over
// state is guarded by `mutex`; the batch under way is owned by the delivery
// thread and only read by the sender's spill.
#ifndef KELVO_DELIVERY_THREAD_H
#define KELVO_DELIVERY_THREAD_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>

#include "base/Mutex.h"
#include "base/Thread.h"
#include "base/ThreadAnnotations.h"
#include "delivery/BatchSink.h"
#include "delivery/EncodedBatch.h"
#include "settings/Configuration.h"

struct AgentCounters;
class BatchLedger;
class Clock;
class RetryingUpload;

class DeliveryThread : public Thread, public BatchSink {
public:
    // How long past the deadline the sender waits for the thread to end
    // before it spills what waits and gives the thread up.
    static const int64_t kEndMarginMillis = 500;

    // Reads retry_buffer_bytes and spool_policy. The upload (recovered
    // already), the ledger, the clock and the counters must outlive the
    // thread.
    DeliveryThread(const Configuration& configuration, RetryingUpload& upload, BatchLedger& ledger, Clock& clock,
             AgentCounters& counters);

    // The stop begins (the signal came): the summary counts what happens
    // from now on; without it, from finishBy(). Any thread, once.
    void markStop() EXCLUDES(mutex);

    void take(EncodedBatch batch) override EXCLUDES(mutex);
    void endCycle() override EXCLUDES(mutex);
    void finishBy(int64_t deadlineMillis) override EXCLUDES(mutex);

    // What the end did, from finishBy() on.
    struct Summary {
        long deliveredBatches = 0;
        long deliveredRecords = 0;
        long spooledBatches = 0;  // with a spool file when it ended: kept for the next start
        long spooledRecords = 0;
        long lostBatches = 0;
        long lostRecords = 0;
        std::string reason;  // why they were lost; empty when none was
    };
    Summary summary() const EXCLUDES(mutex);

protected:
    void run() override;

private:
    struct Waiting {
        EncodedBatch batch;       // bytes released once spilled
        uint64_t cycle = 0;       // the hand-over it came with
        bool spilled = false;     // its copy is in the spool
        bool spillTried = false;  // a spill was tried (and failed): not again
    };
    // The counters the summary is the change of.
    struct Marks {
        long sent = 0, sentRecords = 0, failed = 0, failedRecords = 0;
        long refused = 0, droppedFull = 0, lostAtStop = 0;
    };

    // Waits until there is work; false once the end was asked for.
    bool waitForWork() EXCLUDES(mutex);
    // One pass: spilled waiting batches join the kept ones, the kept ones
    // go when due (always on the last pass), then the waiting ones until a
    // spilled one is next.
    void pass(int64_t deadlineMillis, bool last) EXCLUDES(mutex);
    void adoptSpilled() EXCLUDES(mutex);
    // Takes the next waiting batch that still has its bytes; false when
    // none, or a spilled one comes first.
    bool takeNext(EncodedBatch& batch) EXCLUDES(mutex);
    void deliverOne(EncodedBatch& batch) EXCLUDES(mutex);
    void lastPasses() EXCLUDES(mutex);
    bool waitingNow() EXCLUDES(mutex);
    // Sender thread: writes to the spool the waiting batches handed before
    // cycle `before` (all of them when `before` is the next cycle), and the
    // one under way.
    void spillOlderThan(uint64_t before) REQUIRES(mutex);
    void dropOldestWaiting(int64_t size) REQUIRES(mutex);
    Marks marks() const;
    Summary endSummary(const Marks& start, bool ended, const std::string& stowReason) const;
    bool waitForEnd(int64_t deadlineMillis) EXCLUDES(mutex);

    RetryingUpload& upload;  // the pass on the delivery thread; spill() and abortAt() from the sender
    BatchLedger& ledger;
    Clock& clock;
    AgentCounters& counters;
    const bool boundWaiting;     // retry_buffer_bytes > 0: waiting bytes are bounded
    const int64_t memoryBound;   // retry_buffer_bytes
    const bool spoolAlways;      // spool_policy "always"

    // Sender thread only.
    uint64_t cycle = 1;              // of the hand-over under way
    long batchesThisCycle = 0;

    mutable Mutex mutex;
    std::condition_variable_any changed;  // work, the end, or the thread ended
    std::deque<Waiting> waiting GUARDED_BY(mutex);  // oldest first
    int64_t waitingBytes GUARDED_BY(mutex) = 0;     // bytes held in memory by waiting batches and the one under way
    // The batch under way (owned by the delivery thread), while it is.
    const EncodedBatch* underWay GUARDED_BY(mutex) = nullptr;
    uint64_t underWayCycle GUARDED_BY(mutex) = 0;
    bool underWaySpillTried GUARDED_BY(mutex) = false;
    bool finishing GUARDED_BY(mutex) = false;
    int64_t deadline GUARDED_BY(mutex) = 0;
    bool ended GUARDED_BY(mutex) = false;      // the thread is done with everything
    bool abandoned GUARDED_BY(mutex) = false;  // given up: it must touch nothing more
    std::string stowReason GUARDED_BY(mutex);  // why the end could not write some batch
    bool stopMarked GUARDED_BY(mutex) = false;
    Marks atStop GUARDED_BY(mutex);            // the counters when the stop began
    Summary result GUARDED_BY(mutex);
};

#endif
