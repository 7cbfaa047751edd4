// BatchLedger: the one place where what becomes of every batch is written
// down, in the batch and record counters of AgentCounters (which the
// Accounting line and /metrics show). Every batch is recorded once when it
// comes into the agent's hands and once when it leaves them, so that
//
//   batches_made + batches_recovered
//       = batches_sent + batches_failed + retry_batches + delivery_batches
//
// and the same for their records hold between any two calls:
//
//   made by a cycle ─┬─ madeLost() (not encodable) ───────────────▶ failed
//                    └─ handed() ──▶ delivery ──settled()──┬─ Sent ──▶ sent
//                                    (waiting or under     ├─ a loss ─▶ failed
//                                     way)                 └─ Kept ──▶ kept
//                                       └─ handedKept() (spilled) ───▶ kept
//   recovered() (spool of an earlier run) ──────────────────────────▶ kept
//   kept ─┬─ keptSent() ───▶ sent
//         └─ keptLost() ───▶ failed
//
// Beside that, where the batches are: spooled()/unspooled() follow every
// spool file (spool_batches, spool_records), and the run of cycles without a
// delivery (failed_cycles_in_row) is judged here, since a delivery is what
// ends it.
//
// Each call moves every counter of its outcome together, under one lock; the
// Accounting line reads the counters under the same lock
// (readCountersInStep), so its identities hold in every line.
//
// Threads: any thread may call anything.
#ifndef KELVO_BATCH_LEDGER_H
#define KELVO_BATCH_LEDGER_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "delivery/UploadResult.h"
#include "operations/CountersInStep.h"

struct AgentCounters;

// Why a batch was given up.
enum class BatchLoss {
    RefusedForGood,  // the collector refused it for good (batches_refused)
    NoRoom,          // pushed out of a full store, or larger than it (batches_dropped_full)
    BadSpoolFile,    // its spool file could not be read back (batches_dropped_bad_spool)
    NotEncodable,    // incomplete, or too large to encode
    Lost,            // not delivered and not kept: retry off, no time left, an exception
    NotKeptAtStop,   // undelivered at shutdown and not writable to the spool (batches_lost_at_stop)
};

class BatchLedger : public CountersInStep {
public:
    // Moves the batch counters of `counters`, which must outlive the ledger.
    // `outer` (may be null), when given, is the holder of the message
    // counters (the MessageQueue): readCountersInStep holds its lock too.
    explicit BatchLedger(AgentCounters& counters, CountersInStep* outer = nullptr)
        : counters(counters), outer(outer) {}
    BatchLedger(const BatchLedger&) = delete;
    BatchLedger& operator=(const BatchLedger&) = delete;

    // The batch cycle: a batch it made that never reached the delivery
    // thread (not encodable; an exception ended its making).
    void madeLost(BatchLoss why, long records) EXCLUDES(mutex);
    // The batch cycle: a batch handed to the delivery thread.
    void handed(long records) EXCLUDES(mutex);
    // The batch cycle, after each hand-over (also one of no batch): when it
    // had batches, the cycle counts as failed if no batch was delivered
    // since the previous cycle that had batches, that is while that cycle's
    // batches were being delivered.
    void cycleHandedOver(bool hadBatches) EXCLUDES(mutex);

    // The delivery thread: what became of a handed batch. Kept and
    // NotTriedKept leave it kept.
    void settled(UploadResult answer, long records, int64_t nowMillis) EXCLUDES(mutex);
    // The delivery thread: a handed batch that was spilled to the spool
    // while it waited joins the kept ones without an attempt.
    void handedKept(long records) EXCLUDES(mutex);

    // The retrying upload: batches an earlier run left in the spool, kept
    // from now on (and spooled).
    void recovered(size_t batches, long records) EXCLUDES(mutex);
    // A new attempt to deliver a kept batch that was tried before.
    void retried() EXCLUDES(mutex);
    // A kept batch delivered; `afterRetry` when it had been tried before.
    void keptSent(long records, int64_t nowMillis, bool afterRetry) EXCLUDES(mutex);
    // A kept batch given up.
    void keptLost(BatchLoss why, long records) EXCLUDES(mutex);

    // A spool file written for a batch (`spill`: before its delivery ended,
    // rather than after a failed attempt), and one removed.
    void spooled(long records, bool spill) EXCLUDES(mutex);
    void unspooled(long records) EXCLUDES(mutex);

    // CountersInStep: the counters, with no ledger call (nor, with an outer
    // holder, a message count) half done.
    void readCountersInStep(const std::function<void(const AgentCounters&)>& read) override EXCLUDES(mutex);

private:
    void sent(long records, int64_t nowMillis) REQUIRES(mutex);
    void lost(BatchLoss why, long records) REQUIRES(mutex);
    void toKept(long records) REQUIRES(mutex);
    void offDelivery(long records) REQUIRES(mutex);

    AgentCounters& counters;  // the holder; its batch counters move only here
    CountersInStep* outer;    // not owned; may be null
    mutable Mutex mutex;
    // The run of failed cycles: a cycle with batches is waiting for its
    // verdict, and whether a batch was delivered since it handed them over.
    bool verdictPending GUARDED_BY(mutex) = false;
    bool deliveredSince GUARDED_BY(mutex) = false;
};

#endif
