/*
 * Passes encoded batches from a producing thread to an uploading one through the deque `waiting`,
 * telling the ledger of hand-overs and outcomes. The producer appends in take(), closes each
 * hand-over in endCycle() and ends with finishBy(); the delivery thread alternates waitForWork()
 * and pass() until `finishing` is set, then runs lastPasses(). Both sides meet under `mutex`,
 * which is free while a batch uploads, so the producer can go on queueing and spilling. At
 * shutdown either the delivery thread sets `ended`, or finishBy() stops waiting and sets
 * `abandoned`.
 */
#include "delivery/DeliveryThread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/Clock.h"
#include "base/Logger.h"
#include "delivery/BatchLedger.h"
#include "delivery/RetryingUpload.h"
#include "operations/AgentCounters.h"

// With retry_buffer_bytes at 0 or below, waiting batches have no bound and take() drops none. Any
// spool_policy but the exact text "always" leaves spilling to endCycle() and finishBy().
DeliveryThread::DeliveryThread(const Configuration& configuration, RetryingUpload& upload, BatchLedger& ledger,
                               Clock& clock, AgentCounters& counters)
    : upload(upload),
      ledger(ledger),
      clock(clock),
      counters(counters),
      boundWaiting(configuration.retry_buffer_bytes > 0),
      memoryBound(configuration.retry_buffer_bytes),
      spoolAlways(configuration.spool_policy == "always") {}

void DeliveryThread::take(EncodedBatch batch) {
    ledger.handed(batch.records);
    ++batchesThisCycle;
    const int64_t size = static_cast<int64_t>(batch.bytes.size());
    MutexLock lock(mutex);
    Waiting item;
    item.cycle = cycle;
    if (spoolAlways) {
        // On disk before its first attempt, so that a kill loses nothing
        // that was mapped.
        item.spillTried = true;
        item.spilled = upload.spill(batch);
    }
    if (item.spilled) {
        // The key, id and record count are enough for adoptSpilled(); the bytes go away with the
        // parameter, so waitingBytes is left alone.
        item.batch.appKey = std::move(batch.appKey);
        item.batch.id = batch.id;
        item.batch.records = batch.records;
    } else {
        if (boundWaiting) dropOldestWaiting(size);
        waitingBytes += size;
        item.batch = std::move(batch);
    }
    waiting.push_back(std::move(item));
    changed.notify_all();
}

// Runs before the new batch is counted, hence `size` in the sum. With a bound of 1000, 700 bytes
// waiting, 200 kept and 300 new, the sum is 1200; dropping an oldest batch of 400 brings it to 800
// and the loop ends. The batch under way counts too, but is no longer in the deque to be dropped.
void DeliveryThread::dropOldestWaiting(int64_t size) {
    // Kept batches in memory are the delivery thread's; the waiting ones
    // make room among themselves.
    for (auto at = waiting.begin(); at != waiting.end() &&
                                    waitingBytes + counters.retry_buffer_bytes.load() + size > memoryBound;) {
        if (at->spilled) {
            ++at;
            continue;
        }
        const EncodedBatch& victim = at->batch;
        Logger::getInstance()->warn("The retry buffer is full: oldest waiting batch dataId[%lld] of %s with %d "
                                    "records dropped",
                                    static_cast<long long>(victim.id), victim.appKey.c_str(), victim.records);
        waitingBytes -= static_cast<int64_t>(victim.bytes.size());
        ledger.settled(UploadResult::NoRoom, victim.records, clock.nowMillis());
        at = waiting.erase(at);
    }
}

void DeliveryThread::endCycle() {
    ledger.cycleHandedOver(batchesThisCycle > 0);
    batchesThisCycle = 0;
    MutexLock lock(mutex);
    // What an earlier cycle handed over and is still not delivered goes to
    // disk now.
    spillOlderThan(cycle);
    // Raised after the spill, so that a batch gets a full cycle in memory: one taken in cycle 5 is
    // passed over when 5 ends (5 >= 5) and written when 6 ends.
    ++cycle;
    changed.notify_all();
}

void DeliveryThread::spillOlderThan(uint64_t before) {
    if (!upload.spoolUsable()) return;
    for (Waiting& item : waiting) {
        if (item.cycle >= before || item.spilled || item.spillTried) continue;
        // Set before the attempt, so that after a failed spill the item waits on in memory with
        // its bytes and later cycles do not try again.
        item.spillTried = true;
        if (!upload.spill(item.batch)) continue;
        item.spilled = true;
        waitingBytes -= static_cast<int64_t>(item.batch.bytes.size());
        item.batch.bytes.clear();
    }
    if (underWay != nullptr && underWayCycle < before && !underWaySpillTried) {
        // Its bytes stay with the transfer; the copy is what survives.
        underWaySpillTried = true;
        upload.spill(*underWay);
    }
}

void DeliveryThread::run() {
    while (waitForWork()) pass(BatchUploader::kNoDeadline, false);
    lastPasses();
}

bool DeliveryThread::waitForWork() {
    MutexLock lock(mutex);
    // The mutex is held from the checks to the wait, so a notification cannot slip in between
    // unseen. `finishing` is checked first: what still waits then is left to lastPasses(). With
    // kept batches only, the wait is timed: a dueAt() of 5000 read at 4200 gives 800 ms, cut short
    // by any notification.
    for (;;) {
        if (finishing) return false;
        if (!waiting.empty()) return true;
        if (!upload.hasKept()) {
            changed.wait(mutex);
            continue;
        }
        const int64_t left = upload.dueAt() - clock.monotonicMillis();
        if (left <= 0) return true;
        changed.wait_for(mutex, std::chrono::milliseconds(left));
    }
}

void DeliveryThread::pass(int64_t deadlineMillis, bool last) {
    // Spilled items at the front must go first, since takeNext() stops at one. An item spilled
    // during the pass ends the loop when it reaches the front, and the next pass adopts it.
    adoptSpilled();
    if (last)
        upload.beginLastCycle(deadlineMillis);
    else
        upload.beginCycle(deadlineMillis);
    EncodedBatch batch;
    while (takeNext(batch)) {
        deliverOne(batch);
        MutexLock lock(mutex);
        if (abandoned) return;
    }
    upload.endCycle();
}

void DeliveryThread::adoptSpilled() {
    MutexLock lock(mutex);
    while (!waiting.empty() && waiting.front().spilled) {
        const EncodedBatch& batch = waiting.front().batch;
        if (upload.adopt(batch.id)) {
            ledger.handedKept(batch.records);
        } else {
            Logger::getInstance()->error("Batch dataId[%lld] of %s lost its spool copy; it is lost",
                                         static_cast<long long>(batch.id), batch.appKey.c_str());
            ledger.settled(UploadResult::FailedMayPass, batch.records, clock.nowMillis());
        }
        waiting.pop_front();
    }
}

bool DeliveryThread::takeNext(EncodedBatch& batch) {
    MutexLock lock(mutex);
    if (waiting.empty() || waiting.front().spilled) return false;
    Waiting& front = waiting.front();
    batch = std::move(front.batch);
    // Points at the local variable of pass(), which outlives the upload; deliverOne() clears the
    // pointer under the same mutex. Until then waitingBytes still counts the batch.
    underWay = &batch;
    underWayCycle = front.cycle;
    underWaySpillTried = front.spillTried;
    waiting.pop_front();
    return true;
}

void DeliveryThread::deliverOne(EncodedBatch& batch) {
    const UploadResult result = upload.upload(batch);
    {
        MutexLock lock(mutex);
        // Must come before the batch is reset below, or the sender's spill could read bytes that
        // are being released.
        underWay = nullptr;
        waitingBytes -= static_cast<int64_t>(batch.bytes.size());
        if (abandoned) return;
    }
    // No spill can come any more: a copy nobody took is not needed.
    upload.dropSpilledCopy(batch.id);
    ledger.settled(result, batch.records, clock.nowMillis());
    batch = EncodedBatch();
}

bool DeliveryThread::waitingNow() {
    MutexLock lock(mutex);
    return !waiting.empty() && !abandoned;
}

void DeliveryThread::lastPasses() {
    int64_t until = 0;
    {
        MutexLock lock(mutex);
        if (abandoned) return;
        until = deadline;
    }
    // The first pass tries every kept batch once; a pass that stops at a
    // spilled batch is followed by another, on the usual due rules.
    bool first = true;
    // Runs at least once even with nothing waiting, so that kept batches get their last attempt.
    do {
        pass(until, first);
        first = false;
    } while (waitingNow());
    {
        MutexLock lock(mutex);
        if (abandoned) return;
    }
    const RetryingUpload::Stowed stowed = upload.stowAll();
    MutexLock lock(mutex);
    stowReason = stowed.reason;
    // Set under the same lock as stowReason, so finishBy(), which reads the reason after seeing
    // `ended`, finds it filled in.
    ended = true;
    changed.notify_all();
}

void DeliveryThread::markStop() {
    const Marks now = marks();
    MutexLock lock(mutex);
    if (stopMarked) return;
    atStop = now;
    stopMarked = true;
}

void DeliveryThread::finishBy(int64_t deadlineMillis) {
    markStop();
    Marks start;
    {
        MutexLock lock(mutex);
        start = atStop;
        finishing = true;
        deadline = deadlineMillis;
        changed.notify_all();
    }
    upload.abortAt(deadlineMillis);
    // A deadline of 10000 is waited for until 10500, which leaves the aborted transfer time to
    // return and stowAll() time to write.
    const bool done = waitForEnd(deadlineMillis + kEndMarginMillis);
    std::string why;
    if (!done) {
        MutexLock lock(mutex);
        // The attempt under way did not end: what waits goes to disk from
        // here, and the thread, should it come back, touches nothing more.
        spillOlderThan(cycle + 1);
        // Set under the same lock as the spill, so the delivery thread cannot take a batch in
        // between. The `cycle + 1` above takes in the current cycle as well: in cycle 7 the limit
        // is 8, and items marked 7 are written.
        abandoned = true;
        why = "the upload under way did not end by the deadline";
    } else {
        MutexLock lock(mutex);
        why = stowReason;
    }
    const Summary summary = endSummary(start, done, why);
    MutexLock lock(mutex);
    result = summary;
}

bool DeliveryThread::waitForEnd(int64_t untilMillis) {
    // The time left is read once and waited for on the steady clock, so
    // that the wait ends even where the clock's reading stands still.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::max<int64_t>(0, untilMillis - clock.monotonicMillis()));
    MutexLock lock(mutex);
    while (!ended) {
        if (changed.wait_until(mutex, until) == std::cv_status::timeout) return ended;
    }
    return true;
}

DeliveryThread::Marks DeliveryThread::marks() const {
    Marks now;
    ledger.readCountersInStep([&now](const AgentCounters& c) {
        now.sent = static_cast<long>(c.batches_sent.load());
        now.sentRecords = static_cast<long>(c.records_sent.load());
        now.failed = static_cast<long>(c.batches_failed.load());
        now.failedRecords = static_cast<long>(c.records_failed.load());
        now.refused = static_cast<long>(c.batches_refused.load());
        now.droppedFull = static_cast<long>(c.batches_dropped_full.load());
        now.lostAtStop = static_cast<long>(c.batches_lost_at_stop.load());
    });
    return now;
}

// Delivered and lost figures are changes since `start`; the spooled ones are the counters as they
// stand, so they include batches spooled before the stop.
DeliveryThread::Summary DeliveryThread::endSummary(const Marks& start, bool done, const std::string& stowText) const {
    const Marks end = marks();
    Summary summary;
    summary.deliveredBatches = end.sent - start.sent;
    summary.deliveredRecords = end.sentRecords - start.sentRecords;
    summary.spooledBatches = static_cast<long>(counters.spool_batches.load());
    summary.spooledRecords = static_cast<long>(counters.spool_records.load());
    summary.lostBatches = end.failed - start.failed;
    summary.lostRecords = end.failedRecords - start.failedRecords;
    std::string reason;
    const auto add = [&reason](const std::string& text) {
        if (!text.empty()) reason += (reason.empty() ? "" : ", ") + text;
    };
    if (end.refused > start.refused) add("refused by the collector");
    if (end.droppedFull > start.droppedFull) add("spool or retry buffer full");
    if (end.lostAtStop > start.lostAtStop) add(stowText);
    if (!done) {
        // Whatever the thread still holds outside the spool is lost with
        // the process.
        const long held = static_cast<long>(counters.retry_batches.load() + counters.delivery_batches.load());
        const long heldRecords = static_cast<long>(counters.retry_records.load() + counters.delivery_records.load());
        // Batches with a spool copy survive and are taken off: 3 kept and 2 in delivery, with 4 in
        // the spool, add 1 to the lost.
        summary.lostBatches += held - summary.spooledBatches;
        summary.lostRecords += heldRecords - summary.spooledRecords;
        add(stowText);
    }
    if (summary.lostBatches > 0 && reason.empty()) add(upload.notKeptReason());
    summary.reason = summary.lostBatches > 0 ? reason : "";
    return summary;
}

DeliveryThread::Summary DeliveryThread::summary() const {
    MutexLock lock(mutex);
    return result;
}
