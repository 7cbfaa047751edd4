/*
 * Passes batches on to the next uploader and holds those that cannot go out yet in one queue,
 * oldest first, whose entries either name a spool file or carry their bytes in memory. A pass runs
 * from beginCycle() or beginLastCycle(), through upload() for the new batches, to endCycle(); the
 * flags attempted, failed, delivered and tryNew carry its outcome along, and endCycle() turns them
 * into the next due time. The queue, memoryBytes and the schedule have no lock and belong to the
 * delivery thread once recover() is done. spoolBytes and spilledCopies are shared with the threads
 * that spill and need spoolMutex.
 */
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
    // During the loan the owner holds whatever the borrower had before, so the owner's bytes must
    // not be read until the scope ends.
    BytesLoan(BatchBytes* owner, BatchBytes& borrower) : owner(owner), borrower(borrower) {
        if (owner != nullptr) owner->swap(borrower);
    }
    ~BytesLoan() {
        if (owner != nullptr) owner->swap(borrower);
    }
    // A copy would swap a second time at its own end and so undo the return of the bytes.
    BytesLoan(const BytesLoan&) = delete;
    BytesLoan& operator=(const BytesLoan&) = delete;

private:
    BatchBytes* owner;
    BatchBytes& borrower;
};

}  // namespace

// With keeping off the spool pointer becomes null as well, so the other methods need to test only
// that pointer. spoolConfigured remembers that a spool was given, because recover() may clear the
// pointer later. Both waits are at least one second, which lets the doubling in settleSchedule()
// grow from a value above zero. The process id in the seed gives agents started in the same
// millisecond different jitter.
RetryingUpload::RetryingUpload(const Configuration& configuration, BatchUploader& next, Spool* spool,
                               BatchLedger& ledger, Clock& clock, AgentCounters& counters)
    : next(next),
      spool(configuration.retry_buffer_bytes > 0 ? spool : nullptr),
      clock(clock),
      counters(counters),
      ledger(ledger),
      enabled(configuration.retry_buffer_bytes > 0),
      spoolConfigured(configuration.retry_buffer_bytes > 0 && spool != nullptr),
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
        // From here on a null pointer sends keep(), spill() and stow() down their paths without a
        // spool. They read it without a lock, so it has to be settled before other threads start.
        spool = nullptr;
        return;
    }
    long records = 0;
    int64_t bytes = 0;
    {
        MutexLock lock(spoolMutex);
        for (SpoolEntry& entry : spool->scan()) {
            bytes += entry.fileBytes;
            records += entry.records;
            // tried keeps its default of true, so the first attempt in this run is counted as a
            // retry in the ledger.
            Kept item;
            item.entry = std::move(entry);
            kept.push_back(std::move(item));
        }
        spoolBytes = bytes;
    }
    ledger.recovered(kept.size(), records);
    publishBytes();
    if (kept.empty())
        log->info("Spool %s: empty", spool->folder().c_str());
    else
        log->info("Spool %s: %zu batches (%lld bytes) left by an earlier run, sent first", spool->folder().c_str(),
                  kept.size(), static_cast<long long>(bytes));
    // The bound may have been lowered since they were written.
    while (storeBytes(true) > spoolBound && !kept.empty()) dropForRoom(0, "spool");
}

void RetryingUpload::beginCycle(int64_t deadlineMillis) { beginPass(deadlineMillis, false); }

void RetryingUpload::beginLastCycle(int64_t deadlineMillis) { beginPass(deadlineMillis, true); }

// The flags are reset before the early returns because upload() and endCycle() read them even when
// there is nothing to retry. When the pass is not due, attempted and failed stay false, and
// endCycle() then leaves the running wait as it is.
void RetryingUpload::beginPass(int64_t deadlineMillis, bool evenIfNotDue) {
    cycleStartMillis = clock.monotonicMillis();
    cycleDeadline = deadlineMillis;
    attempted = false;
    failed = false;
    delivered = false;
    tryNew = true;
    if (!enabled || kept.empty()) return;
    if (cycleStartMillis < dueMillis && !evenIfNotDue) {
        // Not due: new batches wait behind the kept ones.
        tryNew = false;
        Logger::getInstance()->debug("Retry: %zu kept batches, next attempt in %lld ms", kept.size(),
                                     static_cast<long long>(dueMillis - cycleStartMillis));
        return;
    }
    // An exception counts as a failed pass: the entries still in the queue stay there, new batches
    // queue up behind them, and endCycle() sets a wait.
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

// Works on the head of the queue only. Each round either removes the head (sent, given up or
// unreadable) or ends the loop, so no batch is tried twice in a pass and a batch that fails blocks
// the younger ones.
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
        EncodedBatch batch;
        // On false readFront() has already removed the head, so the next round looks at the
        // following batch.
        if (!readFront(batch)) continue;
        Kept& front = kept.front();
        const bool inMemory = front.entry.fileName.empty();
        // A batch taken in by adopt() has not been attempted before, so this is its first try and
        // not a retry.
        if (front.tried) ledger.retried();
        attempted = true;
        UploadResult result;
        {
            // A batch held in memory lends its bytes for the upload rather
            // than being copied; they go back on every path, a throw included.
            BytesLoan loan(inMemory ? &front.bytes : nullptr, batch.bytes);
            result = attempt(batch, millis);
        }
        if (result == UploadResult::Sent) {
            // front refers into the queue, so its records and tried flag must be read before
            // removeAt(0) erases it.
            ledger.keptSent(front.entry.records, clock.nowMillis(), front.tried);
            ++deliveredNow;
            delivered = true;
            removeAt(0);
        } else if (result == UploadResult::FailedMayPass || result == UploadResult::Kept) {
            front.tried = true;
            retryAfter = next.retryAfterMillis();
            failed = true;
            break;
        } else {
            // Refused for good (the upload warned with the status): sending
            // it again cannot help.
            ledger.keptLost(result == UploadResult::RefusedForGood ? BatchLoss::RefusedForGood : BatchLoss::Lost,
                            front.entry.records);
            removeAt(0);
        }
    }
    log->info("Retry pass: %zu kept batches delivered, %zu still kept", deliveredNow, kept.size());
}

bool RetryingUpload::readFront(EncodedBatch& batch) {
    const Kept& front = kept.front();
    if (front.entry.fileName.empty()) {
        batch.appKey = front.entry.appKey;
        batch.id = front.entry.id;
        batch.records = front.entry.records;
        return true;
    }
    bool read = false;
    {
        MutexLock lock(spoolMutex);
        // The lock covers the read because another thread may be writing a file through spill() at
        // the same time.
        read = spool->read(front.entry, batch);
    }
    if (read) return true;
    // Spool::read said why; the file is gone or moved aside.
    ledger.keptLost(BatchLoss::BadSpoolFile, front.entry.records);
    removeAt(0);
    return false;
}

// The earlier of the pass's deadline and the abort deadline counts. With a pass deadline of 5000,
// an abort at 3000 and the clock at 1800, millis becomes 1200. At 3000 the remainder is 0 and the
// answer is false; it must not be handed on as 0, which attempt() takes to mean no limit.
bool RetryingUpload::timeLeft(long& millis) {
    millis = 0;
    int64_t deadline = cycleDeadline;
    // Loaded once, so that the comparison and the assignment use the same value even if abortAt()
    // runs in between.
    const int64_t abort = abortDeadline.load();
    if (abort != kNoDeadline && (deadline == kNoDeadline || abort < deadline)) deadline = abort;
    if (deadline == kNoDeadline) return true;
    const int64_t left = deadline - clock.monotonicMillis();
    if (left <= 0) return false;
    millis = static_cast<long>(left);
    return true;
}

UploadResult RetryingUpload::attempt(const EncodedBatch& batch, long millis) {
    return millis > 0 ? next.uploadWithin(batch, millis) : next.upload(batch);
}

void RetryingUpload::abortAt(int64_t monotonicMillis) {
    // Stored before next is told, so an attempt that starts in between already finds the deadline
    // in timeLeft().
    abortDeadline = monotonicMillis;
    next.abortAt(monotonicMillis);
}

UploadResult RetryingUpload::upload(const EncodedBatch& batch) {
    long millis = 0;
    if (!timeLeft(millis)) return notTried(batch);
    if (!enabled) return attempt(batch, millis);
    if (!tryNew) return keep(batch);
    attempted = true;
    const UploadResult result = attempt(batch, millis);
    if (result == UploadResult::Sent) delivered = true;
    // A refusal for good does not set failed: the collector did answer, so the pass goes on with
    // the next new batch.
    if (result != UploadResult::FailedMayPass) return result;
    // The collector is out of reach: the rest of the pass waits too.
    retryAfter = next.retryAfterMillis();
    failed = true;
    tryNew = false;
    return keep(batch);
}

// If keep() has taken the copy as the batch's kept file, it is no longer in the list; nothing is
// found and the file stays.
void RetryingUpload::dropSpilledCopy(int64_t id) {
    SpoolEntry copy;
    if (takeSpilledCopy(id, copy)) removeFile(copy);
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

// A failure outweighs deliveries in the same pass: after three failed passes, one that delivers
// two batches and then fails sets the count to 1, not 4. A pass with neither a failure nor an
// attempt changes nothing in the schedule.
void RetryingUpload::endCycle() {
    if (!enabled) return;
    if (failed) {
        // A delivery earlier in the pass counts as the success that resets
        // the wait: the collector is taking batches, if not all of them.
        consecutiveFailures = delivered ? 1 : consecutiveFailures + 1;
        settleSchedule();
    } else if (attempted) {
        consecutiveFailures = 0;
        dueMillis = 0;
    }
    publishBytes();
}

void RetryingUpload::settleSchedule() {
    // One send interval after the first failed pass, doubling after each
    // further one, capped; the jitter (up to a tenth, taken off) keeps many
    // agents that lost the same collector from coming back in step.
    int64_t wait = std::min(firstWaitSeconds, maxWaitSeconds);
    // With a send interval of 60 and a cap of 300 the wait is 60, 120, 240 and then 300 seconds
    // for the first to fourth failure. The loop stops at the cap, so a long outage cannot overflow
    // the value.
    for (int i = 1; i < consecutiveFailures && wait < maxWaitSeconds; ++i) wait = std::min(wait * 2, maxWaitSeconds);
    const int64_t waitMillis = wait * 1000;
    const int64_t spread = waitMillis / 10;
    // The remainder runs from 0 to spread inclusive: a wait of 60000 ms gives a spread of 6000 and
    // so a real wait of 54000 to 60000 ms.
    const int64_t less = spread > 0 ? static_cast<int64_t>(jitter() % static_cast<uint64_t>(spread + 1)) : 0;
    // The collector's own word on when to come back counts, within the cap.
    const int64_t asked = std::min(retryAfter, maxWaitSeconds * 1000);
    // Counted from the end of the pass: an attempt that hung for longer
    // than the wait must not be followed by another one at once.
    dueMillis = clock.monotonicMillis() + std::max(waitMillis - less, asked);
    Logger::getInstance()->info("Retry: %zu batches kept; next attempt in about %lld s", kept.size(),
                                static_cast<long long>(std::max(waitMillis, asked) / 1000));
    // Used once, so that a later pass that fails without an answer, for example for lack of time,
    // does not inherit it.
    retryAfter = 0;
}

UploadResult RetryingUpload::keep(const EncodedBatch& batch) {
    Kept item;
    SpoolEntry copy;
    // No room has to be made in this case, since spill() already counted the file in spoolBytes
    // and recorded it in the ledger.
    if (takeSpilledCopy(batch.id, copy)) {
        // Already on disk: that file is its kept copy.
        item.entry = std::move(copy);
        kept.push_back(std::move(item));
        return UploadResult::Kept;
    }
    if (spool != nullptr) {
        const int64_t size = Spool::fileSize(batch);
        // Room is made before the write, so older batches may be dropped even if the write then
        // fails. A batch larger than the spool's bound ends here; only a failed write falls
        // through to memory.
        if (!makeRoom(batch, true, size, spoolBound)) return UploadResult::NoRoom;
        if (keepInSpool(batch, item)) {
            kept.push_back(std::move(item));
            return UploadResult::Kept;
        }
        // Spool::write logged the error; memory takes the batch instead.
    }
    const int64_t size = static_cast<int64_t>(batch.bytes.size());
    if (!makeRoom(batch, false, size, memoryBound)) return UploadResult::NoRoom;
    item.entry.appKey = batch.appKey;
    item.entry.id = batch.id;
    item.entry.records = batch.records;
    // For a batch in memory this is the size of its bytes, so that removeAt() and stow() later
    // take off memoryBytes exactly what is added here.
    item.entry.fileBytes = size;
    item.bytes = batch.bytes;
    memoryBytes += size;
    kept.push_back(std::move(item));
    publishBytes();
    return UploadResult::Kept;
}

bool RetryingUpload::keepInSpool(const EncodedBatch& batch, Kept& item) {
    Logger* log = Logger::getInstance();
    {
        MutexLock lock(spoolMutex);
        if (!spool->write(batch, item.entry)) {
            spoolWriteFailing = true;
            return false;
        }
        spoolBytes += item.entry.fileBytes;
    }
    if (spoolWriteFailing) log->info("Spool %s is writable again", spool->folder().c_str());
    spoolWriteFailing = false;
    ledger.spooled(batch.records, false);
    // publishBytes() takes spoolMutex itself, which is why the lock above is confined to its own
    // block.
    publishBytes();
    return true;
}

bool RetryingUpload::spill(const EncodedBatch& batch) {
    if (spool == nullptr) return false;
    SpoolEntry entry;
    {
        MutexLock lock(spoolMutex);
        // Check, write and listing share one lock, so two threads spilling the same batch cannot
        // write two files, and takeSpilledCopy() cannot miss a file that has just been written.
        if (spilledCopies.count(batch.id) != 0) return true;
        // Only into free room: pushing out kept batches is the delivery
        // thread's to do, when the batch itself has to be kept.
        if (spoolBytes + Spool::fileSize(batch) > spoolBound) return false;
        if (!spool->write(batch, entry)) return false;
        spoolBytes += entry.fileBytes;
        // Set directly, because publishBytes() would take the held lock again and would read
        // memoryBytes, which belongs to the delivery thread.
        counters.spool_bytes = spoolBytes;
        spilledCopies[batch.id] = entry;
    }
    ledger.spooled(batch.records, true);
    return true;
}

bool RetryingUpload::adopt(int64_t id) {
    Kept item;
    if (!takeSpilledCopy(id, item.entry)) return false;
    item.tried = false;
    kept.push_back(std::move(item));
    return true;
}

// Hands the file over to the caller, who must keep it in the queue or remove it. spoolBytes stays
// unchanged because the file is still on disk.
bool RetryingUpload::takeSpilledCopy(int64_t id, SpoolEntry& entry) {
    MutexLock lock(spoolMutex);
    auto found = spilledCopies.find(id);
    if (found == spilledCopies.end()) return false;
    entry = std::move(found->second);
    spilledCopies.erase(found);
    return true;
}

bool RetryingUpload::makeRoom(const EncodedBatch& batch, bool inSpool, int64_t size, int64_t bound) {
    const char* store = inSpool ? "spool" : "retry buffer";
    // Tested first, so that no kept batch is dropped for one that could not fit even in an empty
    // store.
    if (size > bound) {
        // The caller records this one: it is the batch it handed over.
        Logger::getInstance()->warn("Batch dataId[%lld] of %s with %d records is larger than the whole %s "
                                    "(%lld > %lld bytes); dropped",
                                    static_cast<long long>(batch.id), batch.appKey.c_str(), batch.records, store,
                                    static_cast<long long>(size), static_cast<long long>(bound));
        return false;
    }
    // The index moves only past entries of the other store; after a drop the next entry slides
    // into the same place. With a bound of 1000, 900 bytes held and 300 wanted, dropping a batch
    // of 150 leaves 1050, and dropping the next one of 100 leaves 950, which fits.
    for (size_t i = 0; storeBytes(inSpool) + size > bound && i < kept.size();) {
        if (kept[i].entry.fileName.empty() == inSpool) {
            ++i;
            continue;
        }
        dropForRoom(i, store);
    }
    return true;
}

int64_t RetryingUpload::storeBytes(bool inSpool) {
    if (!inSpool) return memoryBytes;
    MutexLock lock(spoolMutex);
    return spoolBytes;
}

void RetryingUpload::dropForRoom(size_t index, const char* store) {
    // A reference into the queue, so the log line and the ledger entry must come before
    // removeAt().
    const Kept& victim = kept[index];
    Logger::getInstance()->warn("The %s is full: oldest kept batch dataId[%lld] of %s with %d records dropped", store,
                                static_cast<long long>(victim.entry.id), victim.entry.appKey.c_str(),
                                victim.entry.records);
    ledger.keptLost(BatchLoss::NoRoom, victim.entry.records);
    removeAt(index);
}

void RetryingUpload::removeAt(size_t index) {
    const Kept& item = kept[index];
    if (item.entry.fileName.empty())
        memoryBytes -= item.entry.fileBytes;
    else
        removeFile(item.entry);
    // Erased last, since item refers to this element and removeFile() reads its entry.
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(index));
    publishBytes();
}

// Serves both kept files and spilled copies, and must be called without spoolMutex. The entry has
// to be one already counted in spoolBytes.
void RetryingUpload::removeFile(const SpoolEntry& entry) {
    {
        MutexLock lock(spoolMutex);
        spoolBytes -= entry.fileBytes;
        spool->remove(entry);
    }
    ledger.unspooled(entry.records);
    publishBytes();
}

RetryingUpload::Stowed RetryingUpload::stowAll() {
    Stowed result;
    for (size_t i = 0; i < kept.size();) {
        // stow() runs only for entries held in memory. When it fails, the entry is removed below
        // and the index stays, so a smaller batch further on still gets its chance; reason ends up
        // as that of the last failure.
        if (!kept[i].entry.fileName.empty() || stow(i, result.reason)) {
            ++i;
            continue;
        }
        const SpoolEntry& entry = kept[i].entry;
        Logger::getInstance()->warn("Batch dataId[%lld] of %s with %d records cannot be kept past the stop (%s); "
                                    "it is lost",
                                    static_cast<long long>(entry.id), entry.appKey.c_str(), entry.records,
                                    result.reason.c_str());
        ++result.lostBatches;
        result.lostRecords += entry.records;
        ledger.keptLost(BatchLoss::NotKeptAtStop, entry.records);
        removeAt(i);
    }
    return result;
}

// Replaces the entry in place, so the batch keeps its position in the queue. Unlike keep() it uses
// free room only and pushes out no other batch.
bool RetryingUpload::stow(size_t index, std::string& reason) {
    Kept& item = kept[index];
    if (spool == nullptr) {
        reason = notKeptReason();
        return false;
    }
    EncodedBatch batch;
    batch.appKey = item.entry.appKey;
    batch.id = item.entry.id;
    batch.records = item.entry.records;
    // Swapped rather than copied; a failed attempt must swap the bytes back, or the queue entry
    // would be left without its content.
    batch.bytes.swap(item.bytes);
    SpoolEntry written;
    bool done = false;
    {
        MutexLock lock(spoolMutex);
        if (spoolBytes + Spool::fileSize(batch) > spoolBound) {
            reason = "spool full";
        } else if (!spool->write(batch, written)) {
            reason = "spool write failed";
        } else {
            spoolBytes += written.fileBytes;
            done = true;
        }
    }
    if (!done) {
        batch.bytes.swap(item.bytes);
        return false;
    }
    // Has to come before the entry is replaced, because afterwards fileBytes is the size of the
    // file and no longer the amount counted in memoryBytes.
    memoryBytes -= item.entry.fileBytes;
    item.entry = written;
    ledger.spooled(batch.records, false);
    publishBytes();
    return true;
}

// The order matters: with keeping off, spoolConfigured is false and spool is null too, so the
// later tests would name the wrong reason. A configured spool with a null pointer means that
// recover() could not open it.
std::string RetryingUpload::notKeptReason() const {
    if (!enabled) return "retry off";
    if (!spoolConfigured) return "no spool";
    if (spool == nullptr) return "spool unusable";
    return "spool full";
}

// Reads memoryBytes without a lock, so it belongs on the delivery thread, or in recover() before
// that thread starts.
void RetryingUpload::publishBytes() {
    counters.retry_buffer_bytes = memoryBytes;
    MutexLock lock(spoolMutex);
    counters.spool_bytes = spoolBytes;
}
