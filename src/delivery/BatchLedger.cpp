/*
 * Keeps the batch and record counters by moving each batch between places: in delivery, kept, sent
 * or failed. The public calls take the lock and combine four private steps, which expect it held,
 * so a batch leaves one place and enters the next before a reader can look. Spool counts move
 * separately from the kept counts, and the flags behind the run of failed cycles share the same
 * lock.
 */
#include "delivery/BatchLedger.h"

#include "operations/AgentCounters.h"

void BatchLedger::madeLost(BatchLoss why, long records) {
    MutexLock lock(mutex);
    ++counters.batches_made;
    lost(why, records);
}

void BatchLedger::handed(long records) {
    MutexLock lock(mutex);
    ++counters.batches_made;
    ++counters.delivery_batches;
    counters.delivery_records += records;
}

// Judges the previous cycle with batches, not the one just handed over. If cycles A, B and C hand
// over batches and nothing is sent, A sets only the pending flag, B makes the run 1 and C makes it
// 2. A delivery before the next such cycle resets the run to 0, and that cycle then adds nothing.
void BatchLedger::cycleHandedOver(bool hadBatches) {
    MutexLock lock(mutex);
    // A cycle without batches (no application key seen yet) says nothing
    // about the collector, so it leaves the run as it is.
    if (!hadBatches) return;
    if (verdictPending && !deliveredSince) ++counters.failed_cycles_in_row;
    verdictPending = true;
    deliveredSince = false;
}

void BatchLedger::settled(UploadResult answer, long records, int64_t nowMillis) {
    MutexLock lock(mutex);
    // Leaves delivery whatever the answer; the case taken below then adds the batch to exactly one
    // other place.
    offDelivery(records);
    switch (answer) {
        case UploadResult::Sent:
            sent(records, nowMillis);
            return;
        case UploadResult::Kept:
        case UploadResult::NotTriedKept:
            // Counted here and not in handedKept(), so batches_kept leaves out batches spilled
            // while they waited.
            ++counters.batches_kept;
            toKept(records);
            return;
        case UploadResult::RefusedForGood:
            lost(BatchLoss::RefusedForGood, records);
            return;
        case UploadResult::NoRoom:
            lost(BatchLoss::NoRoom, records);
            return;
        case UploadResult::NotEncodable:
            lost(BatchLoss::NotEncodable, records);
            return;
        case UploadResult::NotTriedLost:
        // Without a Kept answer nothing holds the batch any more, so even a failure that may pass
        // counts as a loss.
        case UploadResult::FailedMayPass:
            lost(BatchLoss::Lost, records);
            return;
    }
}

void BatchLedger::handedKept(long records) {
    MutexLock lock(mutex);
    offDelivery(records);
    toKept(records);
}

// Raises the spool counts itself, so calling spooled() for the same files would count them twice.
void BatchLedger::recovered(size_t batches, long records) {
    MutexLock lock(mutex);
    counters.batches_recovered += batches;
    counters.records_recovered += static_cast<uint64_t>(records);
    counters.retry_batches += static_cast<int64_t>(batches);
    counters.retry_records += records;
    counters.spool_batches += static_cast<int64_t>(batches);
    counters.spool_records += records;
}

// The batch stays kept during the attempt, so no place count moves.
void BatchLedger::retried() {
    MutexLock lock(mutex);
    ++counters.batches_retried;
}

// `records` must be the number the batch was kept with, or retry_records drifts. The spool counts
// stay until unspooled().
void BatchLedger::keptSent(long records, int64_t nowMillis, bool afterRetry) {
    MutexLock lock(mutex);
    sent(records, nowMillis);
    if (afterRetry) ++counters.batches_sent_after_retry;
    --counters.retry_batches;
    counters.retry_records -= records;
}

void BatchLedger::keptLost(BatchLoss why, long records) {
    MutexLock lock(mutex);
    lost(why, records);
    --counters.retry_batches;
    counters.retry_records -= records;
}

void BatchLedger::spooled(long records, bool spill) {
    MutexLock lock(mutex);
    ++counters.spool_batches;
    counters.spool_records += records;
    if (spill) ++counters.batches_spilled;
}

void BatchLedger::unspooled(long records) {
    MutexLock lock(mutex);
    --counters.spool_batches;
    counters.spool_records -= records;
}

// `read` runs with the lock held, so it must not call the ledger, and other threads' ledger calls
// wait until it returns.
void BatchLedger::readCountersInStep(const std::function<void(const AgentCounters&)>& read) {
    if (outer == nullptr) {
        MutexLock lock(mutex);
        read(counters);
        return;
    }
    // The holder's lock first, then the ledger's: no ledger call takes the
    // holder's lock, so the order cannot turn round.
    outer->readCountersInStep([this, &read](const AgentCounters& held) {
        MutexLock lock(mutex);
        read(held);
    });
}

// Also reached from keptSent(), so delivering an old kept batch ends the run of failed cycles too.
void BatchLedger::sent(long records, int64_t nowMillis) {
    ++counters.batches_sent;
    counters.records_sent += static_cast<uint64_t>(records);
    counters.last_upload_millis = nowMillis;
    // The collector takes batches: the run of failed cycles is over.
    counters.failed_cycles_in_row = 0;
    deliveredSince = true;
}

// Adds to the failed totals for every reason, then to the reason's own counter if it has one.
// NoRoom with 50 records adds 1 to batches_failed, 50 to records_failed and 1 to
// batches_dropped_full.
void BatchLedger::lost(BatchLoss why, long records) {
    ++counters.batches_failed;
    counters.records_failed += static_cast<uint64_t>(records);
    switch (why) {
        case BatchLoss::RefusedForGood:
            ++counters.batches_refused;
            break;
        case BatchLoss::NoRoom:
            ++counters.batches_dropped_full;
            break;
        case BatchLoss::BadSpoolFile:
            ++counters.batches_dropped_bad_spool;
            break;
        case BatchLoss::NotKeptAtStop:
            ++counters.batches_lost_at_stop;
            break;
        case BatchLoss::NotEncodable:
        case BatchLoss::Lost:
            break;
    }
}

void BatchLedger::toKept(long records) {
    ++counters.retry_batches;
    counters.retry_records += records;
}

// Undoes one handed() and needs the same `records`; the caller must then record where the batch
// went.
void BatchLedger::offDelivery(long records) {
    --counters.delivery_batches;
    counters.delivery_records -= records;
}
