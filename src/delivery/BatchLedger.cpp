#include "delivery/BatchLedger.h"

#include "operations/AgentCounters.h"

void BatchLedger::made(UploadResult answer, long records, int64_t nowMillis) {
    MutexLock lock(mutex);
    switch (answer) {
        case UploadResult::Sent:
            sent(nowMillis);
            ++figures.batchesSent;
            figures.recordsSent += records;
            return;
        case UploadResult::NotTriedKept:
            ++figures.batchesNotTried;
            figures.recordsNotTried += records;
            [[fallthrough]];  // kept like any other
        case UploadResult::Kept:
            ++counters.batches_kept;
            ++counters.retry_batches;
            ++figures.batchesKept;
            figures.recordsKept += records;
            return;
        case UploadResult::NotTriedLost:
            ++figures.batchesNotTried;
            figures.recordsNotTried += records;
            lost(BatchLoss::Lost);
            break;
        case UploadResult::RefusedForGood:
            lost(BatchLoss::RefusedForGood);
            break;
        case UploadResult::NoRoom:
            lost(BatchLoss::NoRoom);
            break;
        case UploadResult::NotEncodable:
            lost(BatchLoss::NotEncodable);
            break;
        case UploadResult::FailedMayPass:
            lost(BatchLoss::Lost);
            break;
    }
    ++figures.batchesFailed;
    figures.recordsFailed += records;
}

void BatchLedger::recovered(size_t batches) {
    MutexLock lock(mutex);
    counters.batches_recovered += batches;
    counters.retry_batches += static_cast<int64_t>(batches);
}

void BatchLedger::retried() {
    MutexLock lock(mutex);
    ++counters.batches_retried;
}

void BatchLedger::keptSent(int64_t nowMillis) {
    MutexLock lock(mutex);
    sent(nowMillis);
    ++counters.batches_sent_after_retry;
    --counters.retry_batches;
}

void BatchLedger::keptLost(BatchLoss why) {
    MutexLock lock(mutex);
    lost(why);
    --counters.retry_batches;
}

void BatchLedger::beginCycle() {
    MutexLock lock(mutex);
    figures = CycleResult();
}

CycleResult BatchLedger::cycle() const {
    MutexLock lock(mutex);
    return figures;
}

void BatchLedger::sent(int64_t nowMillis) {
    ++counters.batches_sent;
    counters.last_upload_millis = nowMillis;
}

void BatchLedger::lost(BatchLoss why) {
    ++counters.batches_failed;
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
        case BatchLoss::NotEncodable:
        case BatchLoss::Lost:
            break;
    }
}
