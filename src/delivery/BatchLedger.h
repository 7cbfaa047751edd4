// BatchLedger: the one place where what becomes of every batch is written
// down, in the batch counters of AgentCounters (which the Accounting line
// and /metrics show) and in the figures of the cycle under way. Every batch
// is recorded once when it comes into the agent's hands and once when it
// leaves them, so that
//
//   batches made + batches_recovered = batches_sent + batches_failed + retry_batches
//
// holds between any two calls:
//
//   made by a cycle ──made()──┬─ Sent ───────────────────────▶ sent
//                             ├─ a loss (refused, no room,   ▶ failed
//                             │  not encodable, lost)
//                             └─ Kept ──▶ kept ◀── recovered() (spool of an earlier run)
//                                          │
//                                          ├─ keptSent() ────▶ sent
//                                          └─ keptLost() ────▶ failed
//
// Each call moves every counter of its outcome together, under one lock:
// the batch cycle records the batches it makes with what the upload answered
// for them, the retrying upload the batches it keeps.
//
// Threads: any thread may call anything.
#ifndef KELVO_BATCH_LEDGER_H
#define KELVO_BATCH_LEDGER_H

#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "delivery/UploadResult.h"

struct AgentCounters;

// What one cycle did with the batches it made: delivered, not delivered
// (failed or kept), and not tried because the cycle's deadline had passed;
// with the records (transactions) they carried.
struct CycleResult {
    long batchesSent = 0;
    long recordsSent = 0;
    long batchesFailed = 0;
    long recordsFailed = 0;
    long batchesKept = 0;  // kept for a later attempt (spool or memory)
    long recordsKept = 0;
    long batchesNotTried = 0;  // no time left: also among batchesFailed or batchesKept
    long recordsNotTried = 0;
};

// Why a batch was given up.
enum class BatchLoss {
    RefusedForGood,  // the collector refused it for good (batches_refused)
    NoRoom,          // pushed out of a full store, or larger than it (batches_dropped_full)
    BadSpoolFile,    // its spool file could not be read back (batches_dropped_bad_spool)
    NotEncodable,    // incomplete, or too large to encode
    Lost,            // not delivered and not kept: retry off, no time left, an exception
};

class BatchLedger {
public:
    // Moves the batch counters of `counters`, which must outlive the ledger.
    explicit BatchLedger(AgentCounters& counters) : counters(counters) {}
    BatchLedger(const BatchLedger&) = delete;
    BatchLedger& operator=(const BatchLedger&) = delete;

    // The batch cycle: a batch it made, with `records` records, and what the
    // upload answered for it (NotEncodable when it never got that far; a
    // loss when an exception ended its delivery). Kept and NotTriedKept
    // leave it kept, for the upload that keeps it to settle.
    void made(UploadResult answer, long records, int64_t nowMillis) EXCLUDES(mutex);

    // The retrying upload: batches an earlier run left in the spool, kept
    // from now on.
    void recovered(size_t batches) EXCLUDES(mutex);
    // An attempt to deliver a kept batch.
    void retried() EXCLUDES(mutex);
    // A kept batch delivered.
    void keptSent(int64_t nowMillis) EXCLUDES(mutex);
    // A kept batch given up.
    void keptLost(BatchLoss why) EXCLUDES(mutex);

    // The batch cycle, at its start: the cycle's figures begin at zero.
    void beginCycle() EXCLUDES(mutex);
    // What the cycle under way (or the last one) did with the batches it made.
    CycleResult cycle() const EXCLUDES(mutex);

private:
    void sent(int64_t nowMillis) REQUIRES(mutex);
    void lost(BatchLoss why) REQUIRES(mutex);

    AgentCounters& counters;  // the holder; its batch counters move only here
    mutable Mutex mutex;
    CycleResult figures GUARDED_BY(mutex);
};

#endif
