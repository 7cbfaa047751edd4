// RetryingUpload: the upload of the batch cycle, in front of the collector
// upload. A batch that fails for a reason that may pass (network, time-out,
// 408, 429, 5xx) is kept and sent again, unchanged (the same bytes, so the
// same id and agent id: a collector can drop a duplicate by that pair), in
// the order batches were made:
//
//   cycle:  [retry pass: kept batches, oldest first] [the cycle's new batches]
//
// A failure ends the cycle's attempts: whatever follows is kept untried. After
// a failed cycle the next retry pass waits one send interval, then twice as
// long after each further failed pass, up to retry_max_interval seconds, less
// a little jitter; while a pass is not due, new batches are kept untried so
// that they cannot overtake older ones. One delivery resets the wait.
//
// Kept batches live in the Spool when one is given (one file each; memory
// holds the index), bounded by spool_max_bytes; otherwise, or when a spool
// file cannot be written, in memory, bounded by retry_buffer_bytes. A batch
// that does not fit pushes out the oldest kept ones of its store; one larger
// than the whole bound is dropped. retry_buffer_bytes = 0 turns keeping off:
// a failed batch is dropped, as the collector upload alone would.
//
// Accounting (AgentCounters): the caller counts the result of a new batch's
// upload (Sent or a drop); a batch answered with Kept is accounted for here
// when it is finally delivered or dropped.
//
// Threads: recover() on the main thread before the sender starts; the
// BatchUploader methods on the sender thread only; keepUntried() and the
// counters from any thread.
#ifndef KELVO_RETRYING_UPLOAD_H
#define KELVO_RETRYING_UPLOAD_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "BatchUploader.h"
#include "Configuration.h"
#include "Spool.h"

struct AgentCounters;
class Clock;

class RetryingUpload : public BatchUploader {
public:
    // Reads send_interval, retry_buffer_bytes, retry_max_interval and
    // spool_max_bytes. `next` delivers one batch; `spool` (may be null: keep
    // in memory only) is opened and scanned by recover(). All four must
    // outlive this object.
    RetryingUpload(const Configuration& configuration, BatchUploader& next, Spool* spool, Clock& clock,
                   AgentCounters& counters);
    RetryingUpload(const RetryingUpload&) = delete;
    RetryingUpload& operator=(const RetryingUpload&) = delete;

    // Opens the spool and takes the batches an earlier run left in it as
    // kept, oldest first, due at the first cycle. A spool that cannot be
    // used is dropped for memory (its error is logged once). Main thread,
    // before the sender starts.
    void recover();

    void beginCycle() override;
    UploadResult upload(const EncodedBatch& batch) override;
    UploadResult uploadWithin(const EncodedBatch& batch, long millis) override;
    // Keeps a batch there is no time to try (unless retry is off).
    UploadResult keepForLater(const EncodedBatch& batch) override;
    void endCycle() override;

    // From now on every attempt, kept batches' included, ends by this
    // wall-clock time (ms); once it has passed nothing more is tried and
    // what is left stays kept. For the last cycle at shutdown. Any thread.
    void setDeadline(int64_t millis) { deadlineMillis = millis; }

    // From now on no batch is tried: the retry pass is skipped and every new
    // batch is kept (written to the spool at once). For the last cycle
    // before a shutdown, so that what it cannot deliver in time survives.
    // Any thread.
    void keepUntried() { untriedOnly = true; }

    // Sender thread (or any thread once the sender has stopped).
    size_t keptBatches() const { return kept.size(); }
    bool retryEnabled() const { return enabled; }
    bool spoolInUse() const { return spool != nullptr; }

private:
    struct Kept {
        SpoolEntry entry;   // fileName empty: held in memory
        std::string bytes;  // the batch, for one held in memory
    };

    UploadResult keep(const EncodedBatch& batch);
    // One attempt through `next`, within `millis` (0: no limit of its own)
    // and the deadline; no time left reads as a failure that may pass.
    UploadResult attempt(const EncodedBatch& batch, long millis);
    // Drops the oldest batches of one store (spool or memory) until `size`
    // more bytes fit in `bound`; false (warned, counted) when they never can.
    bool makeRoom(const EncodedBatch& batch, bool inSpool, int64_t size, int64_t bound);
    void retryPass();
    // Takes a kept batch off the list (and its file off the disk).
    void removeAt(size_t index);
    void dropForRoom(size_t index, const char* store);
    void settleSchedule();

    BatchUploader& next;
    Spool* spool;  // null: memory only
    Clock& clock;
    AgentCounters& counters;
    const bool enabled;             // retry_buffer_bytes > 0
    const int64_t memoryBound;      // retry_buffer_bytes
    const int64_t spoolBound;       // spool_max_bytes
    const int64_t firstWaitSeconds;  // send_interval
    const int64_t maxWaitSeconds;    // retry_max_interval

    std::deque<Kept> kept;  // oldest first
    int64_t memoryBytes = 0;
    int64_t spoolBytes = 0;
    std::atomic<bool> untriedOnly{false};
    std::atomic<int64_t> deadlineMillis{0};  // 0: none

    // The schedule. A pass is due when the clock reaches dueMillis.
    int64_t dueMillis = 0;
    int consecutiveFailures = 0;
    std::minstd_rand jitter;

    // The cycle under way.
    int64_t cycleStartMillis = 0;
    bool tryNew = true;     // new batches may be tried
    bool attempted = false;  // an upload was tried this cycle
    bool failed = false;     // one of them failed for a reason that may pass
    bool delivered = false;  // one of them was delivered
    bool spoolWriteFailing = false;  // the last spool write failed (log it once)
};

#endif
