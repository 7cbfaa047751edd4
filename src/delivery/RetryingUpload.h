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
// A cycle may have a deadline (the last one, at shutdown): every attempt of
// it, the retry pass's included, ends by then, and a new batch whose turn
// comes after it is not tried but kept (unless keeping is off: then it is
// lost), with a warning or an error line naming it.
//
// Accounting (BatchLedger): what upload() answers for a new batch is the
// caller's to record; a batch kept here is recorded here when it leaves
// (delivered or given up), and so are the batches recover() finds.
//
// Threads: recover() on the main thread before the sender starts; the
// BatchUploader methods on the sender thread only.
#ifndef KELVO_RETRYING_UPLOAD_H
#define KELVO_RETRYING_UPLOAD_H

#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "delivery/BatchUploader.h"
#include "delivery/Spool.h"
#include "settings/Configuration.h"

struct AgentCounters;
class BatchLedger;
class Clock;

class RetryingUpload : public BatchUploader {
public:
    // Reads send_interval, retry_buffer_bytes, retry_max_interval and
    // spool_max_bytes. `next` delivers one batch; `spool` (may be null: keep
    // in memory only) is opened and scanned by recover(). The kept batches
    // are recorded in `ledger`. All must outlive this object.
    RetryingUpload(const Configuration& configuration, BatchUploader& next, Spool* spool, BatchLedger& ledger,
                   Clock& clock, AgentCounters& counters);
    RetryingUpload(const RetryingUpload&) = delete;
    RetryingUpload& operator=(const RetryingUpload&) = delete;

    // Opens the spool and takes the batches an earlier run left in it as
    // kept, oldest first, due at the first cycle. A spool that cannot be
    // used is dropped for memory (its error is logged once). Main thread,
    // before the sender starts.
    void recover();

    // Starts a cycle whose attempts end by `deadlineMillis` (kNoDeadline:
    // none) and sends the kept batches, oldest first, when a pass is due.
    void beginCycle(int64_t deadlineMillis) override;
    // What became of a new batch: Sent or RefusedForGood as the collector
    // upload answered; Kept, or NoRoom when its store cannot hold it;
    // FailedMayPass when keeping is off; NotTriedKept or NotTriedLost (or
    // NoRoom) once the cycle's deadline has passed.
    UploadResult upload(const EncodedBatch& batch) override;
    void endCycle() override;

private:
    struct Kept {
        SpoolEntry entry;   // fileName empty: held in memory
        std::string bytes;  // the batch, for one held in memory
    };

    // Kept, or NoRoom (warned) when the batch is larger than its whole store.
    UploadResult keep(const EncodedBatch& batch);
    // False once the cycle's deadline has passed; otherwise `millis` is the
    // time left, 0 when the cycle has no deadline.
    bool timeLeft(long& millis);
    // One attempt through `next`, within `millis` (0: no limit of its own).
    UploadResult attempt(const EncodedBatch& batch, long millis);
    // A new batch whose turn came after the deadline.
    UploadResult notTried(const EncodedBatch& batch);
    // Drops the oldest batches of one store (spool or memory) until `size`
    // more bytes fit in `bound`; false (warned) when they never can.
    bool makeRoom(const EncodedBatch& batch, bool inSpool, int64_t size, int64_t bound);
    void retryPass();
    // Takes a kept batch off the list (and its file off the disk).
    void removeAt(size_t index);
    void dropForRoom(size_t index, const char* store);
    void settleSchedule();

    BatchUploader& next;
    Spool* spool;  // null: memory only
    Clock& clock;
    AgentCounters& counters;  // the byte gauges
    BatchLedger& ledger;      // not owned
    const bool enabled;             // retry_buffer_bytes > 0
    const int64_t memoryBound;      // retry_buffer_bytes
    const int64_t spoolBound;       // spool_max_bytes
    const int64_t firstWaitSeconds;  // send_interval
    const int64_t maxWaitSeconds;    // retry_max_interval

    std::deque<Kept> kept;  // oldest first
    int64_t memoryBytes = 0;
    int64_t spoolBytes = 0;

    // The schedule. A pass is due when the clock reaches dueMillis.
    int64_t dueMillis = 0;
    int consecutiveFailures = 0;
    std::minstd_rand jitter;

    // The cycle under way.
    int64_t cycleStartMillis = 0;
    int64_t cycleDeadline = kNoDeadline;
    bool tryNew = true;     // new batches may be tried
    bool attempted = false;  // an upload was tried this cycle
    bool failed = false;     // one of them failed for a reason that may pass
    bool delivered = false;  // one of them was delivered
    bool spoolWriteFailing = false;  // the last spool write failed (log it once)
};

#endif
