// RetryingUpload: the upload of the delivery thread, in front of the
// collector upload. A batch that fails for a reason that may pass (network,
// time-out, an abort, 3xx, 408, 429, 5xx) is kept and sent again, unchanged (the same bytes,
// so the same id and agent id: a collector can drop a duplicate by that
// pair), in the order batches were made:
//
//   pass:  [retry pass: kept batches, oldest first] [the pass's new batches]
//
// A failure ends the pass's attempts: whatever follows is kept untried. After
// a failed pass the next retry pass waits one send interval, then twice as
// long after each further failed pass, up to retry_max_interval seconds, less
// a little jitter, and never less than a Retry-After of the collector (capped
// the same way); while a pass is not due, new batches are kept untried so
// that they cannot overtake older ones. One delivery resets the wait. All of
// this runs on the clock's monotonic reading.
//
// Kept batches live in the Spool when one is given (one file each; memory
// holds the index), bounded by spool_max_bytes; otherwise, or when a spool
// file cannot be written, in memory, bounded by retry_buffer_bytes. A batch
// that does not fit pushes out the oldest kept ones of its store; one larger
// than the whole bound is dropped. retry_buffer_bytes = 0 turns keeping off:
// a failed batch is dropped, as the collector upload alone would.
//
// Spilling: another thread may write a batch that waits for (or is under)
// its first attempt to the spool (spill()); that file is the batch's copy on
// disk from then on: it is removed once the batch is delivered, or becomes
// the batch's kept file (adopt(), or a failed attempt), never written twice.
//
// A pass may have a deadline (the last one, at shutdown), and abortAt() sets
// one for every attempt from then on: every attempt ends by it, and a new
// batch whose turn comes after it is not tried but kept (unless keeping is
// off: then it is lost), with a warning or an error line naming it. At the
// end, stowAll() writes what is kept in memory to the spool.
//
// Accounting (BatchLedger): what upload() answers for a new batch is the
// caller's to record; a batch kept here is recorded here when it leaves
// (delivered or given up), and so are the batches recover() finds and every
// spool file written or removed.
//
// Threads: recover() on the main thread before the delivery thread starts;
// spill() and abortAt() from any thread; everything else on the delivery
// thread only. The spool and its byte count are used under spoolMutex.
#ifndef KELVO_RETRYING_UPLOAD_H
#define KELVO_RETRYING_UPLOAD_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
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
    // kept, oldest first, due at the first pass. A spool that cannot be
    // used is dropped for memory (its error is logged once). Main thread,
    // before the delivery thread starts.
    void recover();

    // Starts a pass whose attempts end by `deadlineMillis` (monotonic;
    // kNoDeadline: none) and sends the kept batches, oldest first, when a
    // retry pass is due.
    void beginCycle(int64_t deadlineMillis) override;
    // The same for the last pass at shutdown: the kept batches are tried
    // (once each, while time is left) whether or not a retry pass is due.
    void beginLastCycle(int64_t deadlineMillis);
    // What became of a new batch: Sent or RefusedForGood as the collector
    // upload answered; Kept, or NoRoom when its store cannot hold it;
    // FailedMayPass when keeping is off; NotTriedKept or NotTriedLost (or
    // NoRoom) once the pass's deadline has passed.
    UploadResult upload(const EncodedBatch& batch) override;
    void endCycle() override;
    // Every attempt from now on ends by `monotonicMillis`, and so does the
    // collector upload's transfer under way. Any thread.
    void abortAt(int64_t monotonicMillis) override;
    int64_t retryAfterMillis() const override { return next.retryAfterMillis(); }

    // Whether a batch can be spilled at all: keeping is on and the spool is
    // usable. Any thread once recover() has run.
    bool spoolUsable() const { return spool != nullptr; }
    // Writes `batch`, which waits for its first attempt or is under it, to
    // the spool when it fits; false (nothing written) when it does not or
    // the write failed. Any thread; `batch` must not change meanwhile.
    bool spill(const EncodedBatch& batch) EXCLUDES(spoolMutex);
    // The batch of `id`, spilled while it waited and never tried, joins the
    // kept batches (after those kept so far). False when no spilled copy of
    // it exists.
    bool adopt(int64_t id) EXCLUDES(spoolMutex);
    // Once upload() of the batch of `id` has returned and nothing can spill
    // it any more: a spilled copy that the upload did not take as the
    // batch's kept file is not needed (delivered, given up, or kept in a
    // file of its own) and is removed.
    void dropSpilledCopy(int64_t id) EXCLUDES(spoolMutex);

    // At the end: every batch kept in memory is written to the spool. What
    // cannot be is given up (counted, and named in a warning each).
    struct Stowed {
        long lostBatches = 0;
        long lostRecords = 0;
        std::string reason;  // why they could not be written; empty when none was lost
    };
    Stowed stowAll() EXCLUDES(spoolMutex);
    // Why a batch undelivered at the end is lost: "retry off", "no spool",
    // "spool unusable".
    std::string notKeptReason() const;

    // For the delivery thread's wait: whether batches are kept, and when the
    // next retry pass is due (monotonic).
    bool hasKept() const { return !kept.empty(); }
    int64_t dueAt() const { return dueMillis; }

private:
    struct Kept {
        SpoolEntry entry;    // fileName empty: held in memory
        BatchBytes bytes;    // the batch, for one held in memory
        bool tried = true;   // false: spilled while waiting, never attempted
    };

    void beginPass(int64_t deadlineMillis, bool evenIfNotDue);
    // Kept, or NoRoom (warned) when the batch is larger than its whole store.
    UploadResult keep(const EncodedBatch& batch) EXCLUDES(spoolMutex);
    bool keepInSpool(const EncodedBatch& batch, Kept& item) EXCLUDES(spoolMutex);
    // The spilled copy of `id`, taken off the list of copies; false when
    // there is none.
    bool takeSpilledCopy(int64_t id, SpoolEntry& entry) EXCLUDES(spoolMutex);
    // False once the pass's deadline has passed; otherwise `millis` is the
    // time left, 0 when the pass has no deadline.
    bool timeLeft(long& millis);
    // One attempt through `next`, within `millis` (0: no limit of its own).
    UploadResult attempt(const EncodedBatch& batch, long millis);
    // A new batch whose turn came after the deadline.
    UploadResult notTried(const EncodedBatch& batch);
    // Drops the oldest batches of one store (spool or memory) until `size`
    // more bytes fit in `bound`; false (warned) when they never can.
    bool makeRoom(const EncodedBatch& batch, bool inSpool, int64_t size, int64_t bound);
    int64_t storeBytes(bool inSpool) EXCLUDES(spoolMutex);
    void retryPass();
    // The batch of the oldest kept entry, read back from the spool or lent
    // from memory by the caller; false when its file is bad (dropped).
    bool readFront(EncodedBatch& batch) EXCLUDES(spoolMutex);
    // Takes a kept batch off the list (and its file off the disk).
    void removeAt(size_t index) EXCLUDES(spoolMutex);
    void removeFile(const SpoolEntry& entry) EXCLUDES(spoolMutex);
    void dropForRoom(size_t index, const char* store);
    // Writes the memory-kept batch at `index` to the spool; false with the
    // reason when it cannot.
    bool stow(size_t index, std::string& reason) EXCLUDES(spoolMutex);
    void settleSchedule();
    void publishBytes() EXCLUDES(spoolMutex);

    BatchUploader& next;
    Spool* spool;  // null: memory only; set before the delivery thread starts
    Clock& clock;
    AgentCounters& counters;  // the byte gauges
    BatchLedger& ledger;      // not owned
    const bool enabled;             // retry_buffer_bytes > 0
    const bool spoolConfigured;     // a spool was given (and keeping is on)
    const int64_t memoryBound;      // retry_buffer_bytes
    const int64_t spoolBound;       // spool_max_bytes
    const int64_t firstWaitSeconds;  // send_interval
    const int64_t maxWaitSeconds;    // retry_max_interval

    std::deque<Kept> kept;  // oldest first
    int64_t memoryBytes = 0;

    // The spool's files: their bytes, and the copies spilled by spill() that
    // no kept entry holds yet, by batch id.
    Mutex spoolMutex;
    int64_t spoolBytes GUARDED_BY(spoolMutex) = 0;
    std::map<int64_t, SpoolEntry> spilledCopies GUARDED_BY(spoolMutex);

    // Every attempt ends by this (monotonic); kNoDeadline: no such bound.
    std::atomic<int64_t> abortDeadline{kNoDeadline};

    // The schedule. A pass is due when the monotonic clock reaches dueMillis.
    int64_t dueMillis = 0;
    int consecutiveFailures = 0;
    int64_t retryAfter = 0;  // the collector's Retry-After at the last failure, ms
    std::minstd_rand jitter;

    // The pass under way.
    int64_t cycleStartMillis = 0;
    int64_t cycleDeadline = kNoDeadline;
    bool tryNew = true;     // new batches may be tried
    bool attempted = false;  // an upload was tried this pass
    bool failed = false;     // one of them failed for a reason that may pass
    bool delivered = false;  // one of them was delivered
    bool spoolWriteFailing = false;  // the last spool write failed (log it once)
};

#endif
