#include "delivery/RetryingUpload.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "base/Clock.h"
#include "base/Logger.h"
#include "delivery/BatchLedger.h"
#include "operations/AgentCounters.h"

namespace {

// Moves `owner`'s bytes into `borrower` for one scope (nothing when owner is
// null) and back at its end.
class BytesLoan {
public:
    BytesLoan(std::string* owner, std::string& borrower) : owner(owner), borrower(borrower) {
        if (owner != nullptr) owner->swap(borrower);
    }
    ~BytesLoan() {
        if (owner != nullptr) owner->swap(borrower);
    }
    BytesLoan(const BytesLoan&) = delete;
    BytesLoan& operator=(const BytesLoan&) = delete;

private:
    std::string* owner;
    std::string& borrower;
};

}  // namespace

RetryingUpload::RetryingUpload(const Configuration& configuration, BatchUploader& next, Spool* spool,
                               BatchLedger& ledger, Clock& clock, AgentCounters& counters)
    : next(next),
      spool(configuration.retry_buffer_bytes > 0 ? spool : nullptr),
      clock(clock),
      counters(counters),
      ledger(ledger),
      enabled(configuration.retry_buffer_bytes > 0),
      memoryBound(configuration.retry_buffer_bytes),
      spoolBound(configuration.spool_max_bytes),
      firstWaitSeconds(std::max(1, configuration.send_interval)),
      maxWaitSeconds(std::max(1, configuration.retry_max_interval)),
      jitter(static_cast<std::minstd_rand::result_type>(clock.nowMillis() ^ (static_cast<int64_t>(getpid()) << 16))) {}

void RetryingUpload::recover() {
    Logger* log = Logger::getInstance();
    if (!enabled) {
        log->info("Retry is off (retry_buffer_bytes = 0): a batch that cannot be delivered is dropped");
        return;
    }
    if (spool == nullptr) {
        log->info("No spool: batches that cannot be delivered yet are kept in memory, up to %lld bytes",
                  static_cast<long long>(memoryBound));
        return;
    }
    if (!spool->open()) {
        log->info("Batches that cannot be delivered yet are kept in memory only, up to %lld bytes",
                  static_cast<long long>(memoryBound));
        spool = nullptr;
        return;
    }
    for (SpoolEntry& entry : spool->scan()) {
        spoolBytes += entry.fileBytes;
        Kept item;
        item.entry = std::move(entry);
        kept.push_back(std::move(item));
    }
    ledger.recovered(kept.size());
    counters.spool_bytes = spoolBytes;
    if (kept.empty())
        log->info("Spool %s: empty", spool->folder().c_str());
    else
        log->info("Spool %s: %zu batches (%lld bytes) left by an earlier run, sent first", spool->folder().c_str(),
                  kept.size(), static_cast<long long>(spoolBytes));
    // The bound may have been lowered since they were written.
    while (spoolBytes > spoolBound && !kept.empty()) dropForRoom(0, "spool");
}

void RetryingUpload::beginCycle(int64_t deadlineMillis) {
    cycleStartMillis = clock.nowMillis();
    cycleDeadline = deadlineMillis;
    attempted = false;
    failed = false;
    delivered = false;
    tryNew = true;
    if (!enabled || kept.empty()) return;
    if (cycleStartMillis < dueMillis) {
        // Not due: new batches wait behind the kept ones.
        tryNew = false;
        Logger::getInstance()->debug("Retry: %zu kept batches, next attempt in %lld ms", kept.size(),
                                     static_cast<long long>(dueMillis - cycleStartMillis));
        return;
    }
    try {
        retryPass();
    } catch (const std::exception& e) {
        Logger::getInstance()->error("Retry pass ended by exception %s", e.what());
        failed = true;
    } catch (...) {
        Logger::getInstance()->error("Retry pass ended by an exception");
        failed = true;
    }
    tryNew = !failed;
}

void RetryingUpload::retryPass() {
    Logger* log = Logger::getInstance();
    size_t deliveredNow = 0;
    while (!kept.empty()) {
        long millis = 0;
        if (!timeLeft(millis)) {
            // What is left stays kept, for the next start.
            failed = true;
            break;
        }
        Kept& front = kept.front();
        const bool inMemory = front.entry.fileName.empty();
        EncodedBatch batch;
        if (inMemory) {
            batch.appKey = front.entry.appKey;
            batch.id = front.entry.id;
            batch.records = front.entry.records;
        } else if (!spool->read(front.entry, batch)) {
            // Spool::read said why; the file is gone or moved aside.
            ledger.keptLost(BatchLoss::BadSpoolFile);
            removeAt(0);
            continue;
        }
        ledger.retried();
        attempted = true;
        UploadResult result;
        {
            // A batch held in memory lends its bytes for the upload rather
            // than being copied; they go back on every path, a throw included.
            BytesLoan loan(inMemory ? &front.bytes : nullptr, batch.bytes);
            result = attempt(batch, millis);
        }
        if (result == UploadResult::Sent) {
            ledger.keptSent(clock.nowMillis());
            ++deliveredNow;
            delivered = true;
            removeAt(0);
        } else if (result == UploadResult::FailedMayPass || result == UploadResult::Kept) {
            failed = true;
            break;
        } else {
            // Refused for good (the upload warned with the status): sending
            // it again cannot help.
            ledger.keptLost(result == UploadResult::RefusedForGood ? BatchLoss::RefusedForGood : BatchLoss::Lost);
            removeAt(0);
        }
    }
    log->info("Retry pass: %zu kept batches delivered, %zu still kept", deliveredNow, kept.size());
}

bool RetryingUpload::timeLeft(long& millis) {
    millis = 0;
    if (cycleDeadline == kNoDeadline) return true;
    const int64_t left = cycleDeadline - clock.nowMillis();
    if (left <= 0) return false;
    millis = static_cast<long>(left);
    return true;
}

UploadResult RetryingUpload::attempt(const EncodedBatch& batch, long millis) {
    return millis > 0 ? next.uploadWithin(batch, millis) : next.upload(batch);
}

UploadResult RetryingUpload::upload(const EncodedBatch& batch) {
    long millis = 0;
    if (!timeLeft(millis)) return notTried(batch);
    if (!enabled) return attempt(batch, millis);
    if (!tryNew) return keep(batch);
    attempted = true;
    const UploadResult result = attempt(batch, millis);
    if (result == UploadResult::Sent) delivered = true;
    if (result != UploadResult::FailedMayPass) return result;
    // The collector is out of reach: the rest of the cycle waits too.
    failed = true;
    tryNew = false;
    return keep(batch);
}

UploadResult RetryingUpload::notTried(const EncodedBatch& batch) {
    Logger* log = Logger::getInstance();
    // Kept for a later start when batches are kept at all; otherwise lost.
    const UploadResult stored = enabled ? keep(batch) : UploadResult::NotTriedLost;
    const long records = static_cast<long>(batch.records);
    if (stored == UploadResult::Kept) {
        log->warn("No time left to send the batch of %s with %ld records; the batch is kept", batch.appKey.c_str(),
                  records);
        return UploadResult::NotTriedKept;
    }
    log->error("No time left to send the batch of %s with %ld records; the batch is dropped", batch.appKey.c_str(),
               records);
    return stored;
}

void RetryingUpload::endCycle() {
    if (!enabled) return;
    if (failed) {
        // A delivery earlier in the cycle counts as the success that resets
        // the wait: the collector is taking batches, if not all of them.
        consecutiveFailures = delivered ? 1 : consecutiveFailures + 1;
        settleSchedule();
    } else if (attempted) {
        consecutiveFailures = 0;
        dueMillis = 0;
    }
    counters.retry_buffer_bytes = memoryBytes;
    counters.spool_bytes = spoolBytes;
}

void RetryingUpload::settleSchedule() {
    // One send interval after the first failed pass, doubling after each
    // further one, capped; the jitter (up to a tenth, taken off) keeps many
    // agents that lost the same collector from coming back in step.
    int64_t wait = std::min(firstWaitSeconds, maxWaitSeconds);
    for (int i = 1; i < consecutiveFailures && wait < maxWaitSeconds; ++i) wait = std::min(wait * 2, maxWaitSeconds);
    const int64_t waitMillis = wait * 1000;
    const int64_t spread = waitMillis / 10;
    const int64_t less = spread > 0 ? static_cast<int64_t>(jitter() % static_cast<uint64_t>(spread + 1)) : 0;
    dueMillis = cycleStartMillis + waitMillis - less;
    Logger::getInstance()->info("Retry: %zu batches kept; next attempt in about %lld s", kept.size(),
                                static_cast<long long>(wait));
}

UploadResult RetryingUpload::keep(const EncodedBatch& batch) {
    Logger* log = Logger::getInstance();
    if (spool != nullptr) {
        const int64_t size = Spool::fileSize(batch);
        if (makeRoom(batch, true, size, spoolBound)) {
            Kept item;
            if (spool->write(batch, item.entry)) {
                if (spoolWriteFailing) log->info("Spool %s is writable again", spool->folder().c_str());
                spoolWriteFailing = false;
                spoolBytes += size;
                kept.push_back(std::move(item));
                counters.spool_bytes = spoolBytes;
                return UploadResult::Kept;
            }
            // Spool::write logged the error; memory takes the batch instead.
            spoolWriteFailing = true;
        } else {
            return UploadResult::NoRoom;
        }
    }
    const int64_t size = static_cast<int64_t>(batch.bytes.size());
    if (!makeRoom(batch, false, size, memoryBound)) return UploadResult::NoRoom;
    Kept item;
    item.entry.appKey = batch.appKey;
    item.entry.id = batch.id;
    item.entry.records = batch.records;
    item.entry.fileBytes = size;
    item.bytes = batch.bytes;
    memoryBytes += size;
    kept.push_back(std::move(item));
    counters.retry_buffer_bytes = memoryBytes;
    return UploadResult::Kept;
}

bool RetryingUpload::makeRoom(const EncodedBatch& batch, bool inSpool, int64_t size, int64_t bound) {
    const char* store = inSpool ? "spool" : "retry buffer";
    if (size > bound) {
        // The caller records this one: it is the batch it handed over.
        Logger::getInstance()->warn("Batch dataId[%lld] of %s with %d records is larger than the whole %s "
                                    "(%lld > %lld bytes); dropped",
                                    static_cast<long long>(batch.id), batch.appKey.c_str(), batch.records, store,
                                    static_cast<long long>(size), static_cast<long long>(bound));
        return false;
    }
    int64_t& used = inSpool ? spoolBytes : memoryBytes;
    for (size_t i = 0; used + size > bound && i < kept.size();) {
        if (kept[i].entry.fileName.empty() == inSpool) {
            ++i;
            continue;
        }
        dropForRoom(i, store);
    }
    return true;
}

void RetryingUpload::dropForRoom(size_t index, const char* store) {
    const Kept& victim = kept[index];
    Logger::getInstance()->warn("The %s is full: oldest kept batch dataId[%lld] of %s with %d records dropped", store,
                                static_cast<long long>(victim.entry.id), victim.entry.appKey.c_str(),
                                victim.entry.records);
    ledger.keptLost(BatchLoss::NoRoom);
    removeAt(index);
}

void RetryingUpload::removeAt(size_t index) {
    const Kept& item = kept[index];
    if (item.entry.fileName.empty()) {
        memoryBytes -= item.entry.fileBytes;
    } else {
        spoolBytes -= item.entry.fileBytes;
        spool->remove(item.entry);
    }
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(index));
    counters.retry_buffer_bytes = memoryBytes;
    counters.spool_bytes = spoolBytes;
}
