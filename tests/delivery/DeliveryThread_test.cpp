// The delivery thread: the cycle's hand-over never waits on the collector;
// what waits past a cycle is spilled to the spool; the order holds through
// spills and retries; a slow collector fills the retry buffer, not the
// cycle; the end tries every batch once and leaves the rest in the spool, or
// counts and names what it cannot keep. The collector is a gate the test
// opens; the clock is a fake one; waits are for conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/BatchLedger.h"
#include "delivery/DeliveryThread.h"
#include "delivery/RetryingUpload.h"
#include "delivery/Spool.h"
#include "operations/AgentCounters.h"
#include "rawdata.pb.h"
#include "support/FakeClock.h"
#include "support/TestConfiguration.h"
#include "support/TestSupport.h"

using kelvo_test::FakeClock;
using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {

const UploadResult kFail = UploadResult::FailedMayPass;

// A collector the test controls: while closed, every attempt waits until the
// test opens it, or an abortAt() ends it (FailedMayPass); then each attempt
// takes the next scripted answer (`fallback` once the script is done).
class GateUploader : public BatchUploader {
public:
    UploadResult upload(const EncodedBatch& batch) override { return answer(batch); }
    UploadResult uploadWithin(const EncodedBatch& batch, long) override { return answer(batch); }
    void abortAt(int64_t monotonicMillis) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (deaf) return;
        abortedAt = monotonicMillis;
        changed.notify_all();
    }
    // An upload that cannot cut its transfer: abortAt() does nothing.
    bool deaf = false;

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    void open(UploadResult answerNow) {
        std::lock_guard<std::mutex> lock(mutex);
        closed = false;
        fallback = answerNow;
        changed.notify_all();
    }
    void script(std::deque<UploadResult> answers, UploadResult otherwise) {
        std::lock_guard<std::mutex> lock(mutex);
        scripted = std::move(answers);
        fallback = otherwise;
    }
    // Waits until `count` attempts have begun.
    bool waitForAttempts(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ids.size() >= count; });
    }
    std::vector<int64_t> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
    int64_t abortTime() {
        std::lock_guard<std::mutex> lock(mutex);
        return abortedAt;
    }

private:
    UploadResult answer(const EncodedBatch& batch) {
        std::unique_lock<std::mutex> lock(mutex);
        ids.push_back(batch.id);
        changed.notify_all();
        changed.wait(lock, [&] { return !closed || abortedAt != 0; });
        if (closed) return kFail;  // cut by the deadline
        if (scripted.empty()) return fallback;
        const UploadResult result = scripted.front();
        scripted.pop_front();
        return result;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int64_t abortedAt = 0;
    std::deque<UploadResult> scripted;
    UploadResult fallback = UploadResult::Sent;
    std::vector<int64_t> ids;  // every attempt's batch, in order
};

EncodedBatch makeBatch(int64_t id, int records = 3, const std::string& appKey = "k", size_t padding = 0) {
    org::kelvo::buffer::RawData data;
    data.set_id(id);
    data.set_agentid("agent" + std::string(padding, 'p'));
    EncodedBatch batch;
    batch.appKey = appKey;
    batch.id = id;
    batch.records = records;
    batch.bytes = data.SerializeAsString();
    return batch;
}

size_t spoolFiles(const std::string& folder) {
    size_t files = 0;
    if (!std::filesystem::is_directory(folder)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) ++files;
    return files;
}

struct Settings {
    bool spool = true;
    int64_t retryBytes = 1 << 20;
    int64_t spoolBytes = 1 << 20;
    std::string policy = "on_failure";
};

// The delivery side as the agent wires it, with the gate as the collector.
// The thread runs from construction; every test ends it with finishBy.
struct Rig {
    explicit Rig(const Settings& settings = Settings()) {
        // The log is configured before the thread starts logging through it.
        TestLog::instance();
        configuration = kelvo_test::testConfiguration();
        configuration.send_interval = 10;
        configuration.retry_max_interval = 60;
        configuration.retry_buffer_bytes = settings.retryBytes;
        configuration.spool_max_bytes = settings.spoolBytes;
        configuration.spool_policy = settings.policy;
        if (settings.spool) spool.reset(new Spool(dir.file("spool")));
        upload.reset(new RetryingUpload(configuration, collector, spool.get(), ledger, clock, counters));
        upload->recover();
        delivery.reset(new DeliveryThread(configuration, *upload, ledger, clock, counters));
        EXPECT_TRUE(delivery->start());
    }
    ~Rig() {
        if (!finished) finish(clock.monotonicMillis() + 1000);
    }
    // One cycle's hand-over, as the batch cycle makes it.
    void cycle(std::vector<EncodedBatch> batches) {
        for (EncodedBatch& batch : batches) {
            mapped += static_cast<uint64_t>(batch.records);
            delivery->take(std::move(batch));
        }
        delivery->endCycle();
    }
    DeliveryThread::Summary finish(int64_t deadline) {
        delivery->finishBy(deadline);
        delivery->join();
        finished = true;
        return delivery->summary();
    }
    // Waits until nothing is with the delivery thread or kept.
    bool settled() {
        return kelvo_test::waitUntil(
            [&] { return counters.delivery_batches.load() == 0 && counters.retry_batches.load() == 0; },
            std::chrono::seconds(20));
    }
    void expectBalanced(const std::string& after) const {
        EXPECT_EQ(counters.batches_made.load() + counters.batches_recovered.load(),
                  counters.batches_sent.load() + counters.batches_failed.load() +
                      static_cast<uint64_t>(counters.retry_batches.load() + counters.delivery_batches.load()))
            << after;
        EXPECT_EQ(mapped + counters.records_recovered.load(),
                  counters.records_sent.load() + counters.records_failed.load() +
                      static_cast<uint64_t>(counters.retry_records.load() + counters.delivery_records.load()))
            << after;
    }
    size_t files() const { return spoolFiles(dir.file("spool")); }

    TempDir dir;
    Configuration configuration;
    FakeClock clock;
    AgentCounters counters;
    BatchLedger ledger{counters};
    GateUploader collector;
    std::unique_ptr<Spool> spool;
    std::unique_ptr<RetryingUpload> upload;
    std::unique_ptr<DeliveryThread> delivery;
    uint64_t mapped = 0;  // records handed over
    bool finished = false;
};

}  // namespace

// A collector that does not answer holds the delivery thread only: the next
// cycle hands over at once and puts what waits, and the batch under way, in
// the spool; once the collector answers, everything arrives in the order it
// was made, each once, and the spool empties.
TEST(DeliveryThread, AHungCollectorNeverHoldsTheCycleAndWhatWaitsIsSpilled) {
    Rig rig;
    rig.collector.close();
    rig.cycle({makeBatch(1), makeBatch(2)});
    ASSERT_TRUE(rig.collector.waitForAttempts(1));
    EXPECT_EQ(0u, rig.files());  // within its first interval: in memory

    rig.cycle({makeBatch(3)});  // returns although batch 1 is still under way
    EXPECT_EQ(2u, rig.files()) << "1 (under way) and 2 (waiting) spilled; 3 is this cycle's";
    EXPECT_EQ(2u, rig.counters.batches_spilled.load());
    EXPECT_EQ(2, rig.counters.spool_batches.load());
    rig.expectBalanced("spilled");

    rig.collector.open(UploadResult::Sent);
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), rig.collector.seen());
    EXPECT_EQ(0u, rig.files());
    EXPECT_EQ(3u, rig.counters.batches_sent.load());
    EXPECT_EQ(9u, rig.counters.records_sent.load());
    // The spilled batch went on its first attempt, not a retry.
    EXPECT_EQ(0u, rig.counters.batches_retried.load());
    EXPECT_EQ(0u, rig.counters.batches_sent_after_retry.load());
    rig.expectBalanced("delivered");
    const DeliveryThread::Summary end = rig.finish(rig.clock.monotonicMillis() + 5000);
    EXPECT_EQ(0, end.deliveredBatches);
    EXPECT_EQ(0, end.lostBatches);
}

// Failures keep batches and back off; batches made meanwhile stay behind the
// kept ones, and the first delivery (a retry) ends the run of failed
// cycles.
TEST(DeliveryThread, KeptBatchesGoFirstAndARetriedDeliveryEndsTheFailedRun) {
    for (const bool spool : {false, true}) {
        SCOPED_TRACE(spool ? "spool" : "memory");
        Settings settings;
        settings.spool = spool;
        Rig rig(settings);
        rig.collector.script({}, kFail);
        for (int64_t id = 1; id <= 4; ++id) {
            rig.cycle({makeBatch(id)});
            ASSERT_TRUE(kelvo_test::waitUntil([&] { return rig.counters.delivery_batches.load() == 0; },
                                              std::chrono::seconds(20)));
        }
        // Only the first was tried: the others came while no retry was due.
        EXPECT_EQ(std::vector<int64_t>{1}, rig.collector.seen());
        EXPECT_EQ(4, rig.counters.retry_batches.load());
        // Judged at the hand-overs of 2, 3 and 4: nothing delivered since.
        EXPECT_EQ(3, rig.counters.failed_cycles_in_row.load());
        EXPECT_EQ(spool ? 4u : 0u, rig.files());
        rig.expectBalanced("failing");

        rig.collector.script({}, UploadResult::Sent);
        rig.clock.advanceSeconds(10);
        rig.cycle({makeBatch(5)});
        ASSERT_TRUE(rig.settled());
        EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 3, 4, 5}), rig.collector.seen());
        EXPECT_EQ(0, rig.counters.failed_cycles_in_row.load());
        EXPECT_EQ(4u, rig.counters.batches_sent_after_retry.load());
        rig.expectBalanced("back");
    }
}

// With no spool, a collector that holds the thread fills the retry buffer:
// the oldest waiting batches are dropped, counted and named; the newest
// arrive.
TEST(DeliveryThread, ASlowCollectorFillsTheRetryBufferNotTheCycle) {
    const EncodedBatch probe = makeBatch(1);
    Settings settings;
    settings.spool = false;
    settings.retryBytes = 3 * static_cast<int64_t>(probe.bytes.size());
    Rig rig(settings);
    rig.collector.close();
    const size_t mark = TestLog::instance().mark();
    rig.cycle({makeBatch(1)});
    ASSERT_TRUE(rig.collector.waitForAttempts(1));
    for (int64_t id = 2; id <= 6; ++id) rig.cycle({makeBatch(id)});
    // 1 is under way (its bytes count); room for two more of 2..6.
    const std::string log = TestLog::instance().since(mark);
    for (const char* id : {"2", "3", "4"})
        EXPECT_NE(std::string::npos,
                  log.find("WARN The retry buffer is full: oldest waiting batch dataId[" + std::string(id) +
                           "] of k with 3 records dropped"))
            << log;
    EXPECT_EQ(3u, rig.counters.batches_dropped_full.load());
    rig.expectBalanced("full");
    rig.collector.open(UploadResult::Sent);
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ((std::vector<int64_t>{1, 5, 6}), rig.collector.seen());
    rig.expectBalanced("delivered");
}

// spool_policy "always": the batch is on disk before its first attempt and
// goes from there once the collector has it.
TEST(DeliveryThread, AlwaysWritesEveryBatchBeforeItsFirstAttempt) {
    Settings settings;
    settings.policy = "always";
    Rig rig(settings);
    rig.collector.close();
    rig.cycle({makeBatch(1), makeBatch(2, 4, "other")});
    ASSERT_TRUE(rig.collector.waitForAttempts(1));
    EXPECT_EQ(2u, rig.files());
    EXPECT_EQ(2u, rig.counters.batches_spilled.load());
    rig.collector.open(UploadResult::Sent);
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ((std::vector<int64_t>{1, 2}), rig.collector.seen());
    EXPECT_EQ(0u, rig.files());
    EXPECT_EQ(0u, rig.counters.batches_retried.load());
    rig.expectBalanced("delivered");
}

// The end: every batch gets one try while time is left (a kept one even when
// its retry is not due), then what is undelivered is in the spool; where it
// cannot be written it is lost, counted, named and said why.
TEST(DeliveryThread, TheEndTriesEveryBatchOnceThenKeepsOrCountsTheRest) {
    enum Collector { Back, Down, Silent };
    struct Case {
        const char* name;
        bool spool;
        Collector collector;
        long delivered, spooled, lost;
        const char* reason;
    } cases[] = {
        {"memory only, the collector back", false, Back, 3, 0, 0, ""},
        {"memory only, the collector still down", false, Down, 0, 0, 3, "no spool"},
        {"spool, the collector silent past the deadline", true, Silent, 0, 3, 0, ""},
        {"spool, the collector back", true, Back, 3, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.spool = c.spool;
        Rig rig(settings);
        // Two batches kept after a failure; no retry is due at the end.
        rig.collector.script({kFail}, kFail);
        rig.cycle({makeBatch(1), makeBatch(2)});
        ASSERT_TRUE(kelvo_test::waitUntil([&] { return rig.counters.retry_batches.load() == 2; },
                                          std::chrono::seconds(20)));
        if (c.collector == Back) rig.collector.script({}, UploadResult::Sent);
        if (c.collector == Silent) rig.collector.close();

        // The stop, the last cycle, then the end with five seconds left.
        rig.delivery->markStop();
        rig.cycle({makeBatch(3)});
        const size_t mark = TestLog::instance().mark();
        const int64_t deadline = rig.clock.monotonicMillis() + 5000;
        const DeliveryThread::Summary end = rig.finish(deadline);
        EXPECT_EQ(c.delivered, end.deliveredBatches);
        EXPECT_EQ(3 * c.delivered, end.deliveredRecords);
        EXPECT_EQ(c.spooled, end.spooledBatches);
        EXPECT_EQ(3 * c.spooled, end.spooledRecords);
        EXPECT_EQ(c.lost, end.lostBatches);
        EXPECT_EQ(3 * c.lost, end.lostRecords);
        EXPECT_EQ(c.reason, end.reason);
        EXPECT_EQ(c.spooled, static_cast<long>(rig.files()));
        EXPECT_EQ(deadline, rig.collector.abortTime());
        // One try each at most, oldest first.
        const std::vector<int64_t> seen = rig.collector.seen();
        EXPECT_EQ(1, seen[0]);
        EXPECT_LE(std::count(seen.begin() + 1, seen.end(), 1), 1);
        const std::string log = TestLog::instance().since(mark);
        EXPECT_EQ(static_cast<size_t>(c.lost),
                  kelvo_test::countOccurrences(log, "records cannot be kept past the stop (no spool); it is lost"))
            << log;
        EXPECT_EQ(static_cast<uint64_t>(c.lost), rig.counters.batches_lost_at_stop.load());
        rig.expectBalanced("the end");
    }
}

// A transfer that cannot be cut (an upload without abortAt) does not hold the
// end past its margin: the sender writes what waits, and the batch under
// way, to the spool and gives the thread up.
TEST(DeliveryThread, ATransferThatIgnoresTheDeadlineIsGivenUpWithEverythingSpilled) {
    Rig rig;
    rig.collector.deaf = true;
    rig.collector.close();
    rig.cycle({makeBatch(1), makeBatch(2)});
    ASSERT_TRUE(rig.collector.waitForAttempts(1));
    rig.cycle({makeBatch(3)});  // the last cycle; 1 and 2 are spilled now
    rig.delivery->finishBy(rig.clock.monotonicMillis());
    const DeliveryThread::Summary end = rig.delivery->summary();
    EXPECT_EQ(3, end.spooledBatches);
    EXPECT_EQ(9, end.spooledRecords);
    EXPECT_EQ(0, end.lostBatches);
    EXPECT_EQ(3u, rig.files());
    // The thread comes back later and touches nothing more.
    rig.collector.open(UploadResult::Sent);
    rig.delivery->join();
    rig.finished = true;
    EXPECT_EQ(3u, rig.files());
}
