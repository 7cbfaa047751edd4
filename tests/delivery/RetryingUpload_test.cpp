// Retry of batches the collector could not take yet: order, unchanged bytes,
// backoff on a fake clock, the bounds of memory and spool, the spool left by
// an earlier run, and the accounting through the real batch cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cycle/BatchAssembler.h"
#include "delivery/BatchLedger.h"
#include "delivery/RetryingUpload.h"
#include "delivery/Spool.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "operations/AgentCounters.h"
#include "rawdata.pb.h"
#include "support/FakeClock.h"
#include "support/RecordText.h"
#include "support/SenderHarness.h"
#include "support/TestSupport.h"

using kelvo_test::FakeClock;
using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {

// Answers each upload with the next scripted result (Sent once the script
// runs out) and records what it was handed, with the time it was given (-1:
// no limit). With a clock, each upload costs `costMillis` of it.
class ScriptedUploader : public BatchUploader {
public:
    UploadResult upload(const EncodedBatch& batch) override { return answer(batch, -1); }
    UploadResult uploadWithin(const EncodedBatch& batch, long millis) override { return answer(batch, millis); }
    void abortAt(int64_t monotonicMillis) override { abortedAt = monotonicMillis; }
    int64_t retryAfterMillis() const override { return retryAfter; }
    UploadResult answer(const EncodedBatch& batch, long millis) {
        seen.push_back(batch);
        budgets.push_back(millis);
        if (clock != nullptr) clock->advanceMillis(costMillis);
        if (script.empty()) return fallback;
        const UploadResult result = script.front();
        script.pop_front();
        return result;
    }
    std::vector<int64_t> ids() const {
        std::vector<int64_t> out;
        for (const EncodedBatch& batch : seen) out.push_back(batch.id);
        return out;
    }
    std::deque<UploadResult> script;
    UploadResult fallback = UploadResult::Sent;
    std::vector<EncodedBatch> seen;
    std::vector<long> budgets;
    FakeClock* clock = nullptr;
    int64_t costMillis = 0;
    int64_t retryAfter = 0;  // what the collector asked for after a failure
    int64_t abortedAt = 0;
};

EncodedBatch makeBatch(int64_t id, const std::string& appKey = "k", size_t padding = 0) {
    org::kelvo::buffer::RawData data;
    data.set_id(id);
    data.set_agentid("agent" + std::string(padding, 'p'));
    EncodedBatch batch;
    batch.appKey = appKey;
    batch.id = id;
    batch.records = static_cast<int>(id % 7);
    batch.bytes = data.SerializeAsString();
    return batch;
}

const UploadResult kFail = UploadResult::FailedMayPass;

// The regular files of a folder (a spool's batches, not its bad/), by name:
// oldest first.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// One RetryingUpload with its collaborators; spool in a private folder or
// none.
struct Rig {
    explicit Rig(bool withSpool, int64_t retryBytes = 1 << 20, int64_t spoolBytes = 1 << 20,
                 const std::string& folder = "") {
        configuration = kelvo_test::testConfiguration();
        configuration.send_interval = 10;
        configuration.retry_max_interval = 60;
        configuration.retry_buffer_bytes = retryBytes;
        configuration.spool_max_bytes = spoolBytes;
        if (withSpool) spool.reset(new Spool(folder.empty() ? dir.file("spool") : folder));
        upload.reset(new RetryingUpload(configuration, next, spool.get(), ledger, clock, counters));
        upload->recover();
    }
    // One pass at the current time with these new batches, each recorded
    // in the ledger with the answer, as the delivery thread does; returns
    // the answers.
    std::vector<UploadResult> cycle(const std::vector<EncodedBatch>& batches,
                                    int64_t deadlineMillis = BatchUploader::kNoDeadline) {
        std::vector<UploadResult> results;
        upload->beginCycle(deadlineMillis);
        for (const EncodedBatch& batch : batches) {
            ledger.handed(batch.records);
            results.push_back(upload->upload(batch));
            ledger.settled(results.back(), batch.records, clock.nowMillis());
        }
        upload->endCycle();
        return results;
    }
    // The batches kept for a later attempt.
    int64_t kept() const { return counters.retry_batches.load(); }
    size_t spoolFiles() const { return filesIn(dir.file("spool")).size(); }

    TempDir dir;
    Configuration configuration;
    FakeClock clock;
    AgentCounters counters;
    BatchLedger ledger{counters};
    ScriptedUploader next;
    std::unique_ptr<Spool> spool;
    std::unique_ptr<RetryingUpload> upload;
};

class RetryStores : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(MemoryAndSpool, RetryStores, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Spool" : "Memory"; });

}  // namespace

TEST_P(RetryStores, KeptBatchesGoFirstOldestFirstWithTheSameBytes) {
    Rig rig(GetParam());
    const EncodedBatch a = makeBatch(1, "a", 30), b = makeBatch(2, "b"), c = makeBatch(3, "c"), d = makeBatch(4, "a");

    // a fails: b is kept without being tried.
    rig.next.script = {kFail};
    EXPECT_EQ((std::vector<UploadResult>{UploadResult::Kept, UploadResult::Kept}), rig.cycle({a, b}));
    EXPECT_EQ(std::vector<int64_t>{1}, rig.next.ids());
    EXPECT_EQ(2, rig.kept());
    if (GetParam()) {
        EXPECT_EQ(2u, rig.spoolFiles());
    }

    // The next cycle, one interval later: a then b, then the new c and d.
    rig.clock.advanceSeconds(10);
    EXPECT_EQ((std::vector<UploadResult>{UploadResult::Sent, UploadResult::Sent}), rig.cycle({c, d}));
    EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 3, 4}), rig.next.ids());
    EXPECT_EQ(a.bytes, rig.next.seen[1].bytes);
    EXPECT_EQ(a.appKey, rig.next.seen[1].appKey);
    EXPECT_EQ(b.bytes, rig.next.seen[2].bytes);
    EXPECT_EQ(0, rig.kept());
    if (GetParam()) {
        EXPECT_EQ(0u, rig.spoolFiles());
    }

    EXPECT_EQ(2u, rig.counters.batches_kept.load());
    EXPECT_EQ(2u, rig.counters.batches_retried.load());
    EXPECT_EQ(2u, rig.counters.batches_sent_after_retry.load());
    EXPECT_EQ(4u, rig.counters.batches_sent.load());  // the retried ones, and c and d
    EXPECT_EQ(0, rig.counters.retry_batches.load());
    EXPECT_EQ(0, rig.counters.retry_buffer_bytes.load());
    EXPECT_EQ(0, rig.counters.spool_bytes.load());
}

TEST_P(RetryStores, AFailureInTheRetryPassKeepsTheNewBatchesUntried) {
    Rig rig(GetParam());
    rig.next.script = {kFail};
    rig.cycle({makeBatch(1)});
    rig.clock.advanceSeconds(10);
    rig.next.script = {UploadResult::Sent, kFail};
    rig.cycle({makeBatch(1 + 1)});  // 1 is kept; 2 fails as new
    rig.clock.advanceSeconds(20);
    rig.next.script = {kFail};
    EXPECT_EQ(std::vector<UploadResult>{UploadResult::Kept}, rig.cycle({makeBatch(3)}));
    // The pass stopped at 2: 3 was never tried.
    EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 2}), rig.next.ids());
    EXPECT_EQ(2, rig.kept());
}

TEST(RetryingUpload, BackoffDoublesUpToTheCapAndOneDeliveryResetsIt) {
    Rig rig(false);
    rig.next.fallback = kFail;
    // One cycle every 10 s for 250 s; an attempt is made only when a pass
    // is due. Expected waits after failures: 10, 20, 40, 60, 60 (capped),
    // less at most a tenth of jitter, so each attempt lands on the cycle
    // that the full wait names.
    std::vector<int64_t> attemptsAt;
    for (int64_t t = 0; t <= 250; t += 10) {
        const size_t before = rig.next.seen.size();
        rig.cycle({makeBatch(t + 1)});
        if (rig.next.seen.size() > before) attemptsAt.push_back(t);
        rig.clock.advanceSeconds(10);
    }
    EXPECT_EQ((std::vector<int64_t>{0, 10, 30, 70, 130, 190, 250}), attemptsAt);
    // Oldest first while failing: every attempt was the first batch.
    for (const EncodedBatch& batch : rig.next.seen) EXPECT_EQ(1, batch.id);

    // A pass that delivers one batch and then fails waits one interval, not
    // the doubled wait: the collector is taking batches again.
    rig.clock.advanceSeconds(50);
    rig.next.script = {UploadResult::Sent};
    rig.cycle({});
    EXPECT_EQ(11, rig.next.seen.back().id);  // 1 went, 11 failed
    rig.clock.advanceSeconds(10);
    size_t before = rig.next.seen.size();
    rig.cycle({});
    EXPECT_EQ(before + 1, rig.next.seen.size());

    // The collector comes back: everything goes, and the next failure waits
    // one interval again.
    rig.clock.advanceSeconds(50);
    rig.next.fallback = UploadResult::Sent;
    rig.cycle({});
    EXPECT_EQ(0, rig.kept());
    rig.next.script = {kFail};
    rig.cycle({makeBatch(500)});
    rig.clock.advanceSeconds(10);
    before = rig.next.seen.size();
    rig.cycle({});
    EXPECT_EQ(before + 1, rig.next.seen.size());
    EXPECT_EQ(0, rig.kept());
}

TEST_P(RetryStores, RefusedForGoodIsDroppedAndCountedAndThePassGoesOn) {
    Rig rig(GetParam());
    rig.next.script = {kFail};
    rig.cycle({makeBatch(1), makeBatch(2), makeBatch(3)});
    rig.clock.advanceSeconds(10);
    rig.next.script = {UploadResult::Sent, UploadResult::RefusedForGood, UploadResult::Sent,
                       UploadResult::RefusedForGood};
    // A new batch refused for good is the caller's to record.
    EXPECT_EQ(std::vector<UploadResult>{UploadResult::RefusedForGood}, rig.cycle({makeBatch(4)}));
    EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 3, 4}), rig.next.ids());
    EXPECT_EQ(2u, rig.counters.batches_refused.load());
    EXPECT_EQ(2u, rig.counters.batches_failed.load());  // 2, found refused while kept, and 4
    EXPECT_EQ(0, rig.kept());
    // Nothing is tried again.
    rig.clock.advanceSeconds(100);
    rig.cycle({});
    EXPECT_EQ(5u, rig.next.seen.size());
}

TEST_P(RetryStores, AFullStoreDropsTheOldestAndATooLargeBatchIsDropped) {
    const EncodedBatch probe = makeBatch(1);
    const int64_t one = GetParam() ? Spool::fileSize(probe) : static_cast<int64_t>(probe.bytes.size());
    // Room for three batches of this size.
    Rig rig(GetParam(), GetParam() ? 1 << 20 : 3 * one, GetParam() ? 3 * one : 1 << 20);
    rig.next.fallback = kFail;
    const size_t mark = TestLog::instance().mark();
    rig.cycle({makeBatch(1), makeBatch(2, "k2"), makeBatch(3), makeBatch(4), makeBatch(5)});
    EXPECT_EQ(3, rig.kept());
    std::string log = TestLog::instance().since(mark);
    EXPECT_NE(std::string::npos, log.find("full: oldest kept batch dataId[1] of k with 1 records dropped")) << log;
    EXPECT_NE(std::string::npos, log.find("full: oldest kept batch dataId[2] of k2 with 2 records dropped")) << log;
    EXPECT_EQ(2u, rig.counters.batches_dropped_full.load());
    EXPECT_EQ(2u, rig.counters.batches_failed.load());
    if (GetParam()) {
        EXPECT_EQ(3u, rig.spoolFiles());
        EXPECT_EQ(3 * one, rig.counters.spool_bytes.load());
    } else {
        EXPECT_EQ(3 * one, rig.counters.retry_buffer_bytes.load());
    }

    // Larger than the whole bound: dropped at once, the kept ones stay.
    const size_t mark2 = TestLog::instance().mark();
    EXPECT_EQ(std::vector<UploadResult>{UploadResult::NoRoom},
              rig.cycle({makeBatch(6, "big", 4 * static_cast<size_t>(one))}));
    EXPECT_EQ(3, rig.kept());
    log = TestLog::instance().since(mark2);
    EXPECT_NE(std::string::npos, log.find("Batch dataId[6] of big with 6 records is larger than the whole")) << log;
    EXPECT_EQ(3u, rig.counters.batches_dropped_full.load());

    // What survived is delivered oldest first.
    rig.clock.advanceSeconds(1000);
    rig.next.fallback = UploadResult::Sent;
    rig.cycle({});
    const std::vector<int64_t> ids = rig.next.ids();
    EXPECT_EQ((std::vector<int64_t>{3, 4, 5}), std::vector<int64_t>(ids.end() - 3, ids.end()));
}

TEST(RetryingUpload, ZeroRetryBufferDropsAFailedBatchAsBefore) {
    Rig rig(true, 0);
    rig.next.script = {kFail, kFail};
    EXPECT_EQ((std::vector<UploadResult>{kFail, kFail}), rig.cycle({makeBatch(1), makeBatch(2)}));
    rig.clock.advanceSeconds(10);
    rig.cycle({makeBatch(3)});
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), rig.next.ids());
    EXPECT_FALSE(kelvo_test::fileExists(rig.dir.file("spool")));
    EXPECT_EQ(2u, rig.counters.batches_failed.load());
    EXPECT_EQ(0u, rig.counters.batches_kept.load());
}

TEST(RetryingUpload, TheSpoolOfAnEarlierRunIsSentFirstAtTheFirstCycle) {
    TempDir dir;
    const std::string folder = dir.file("spool");
    std::vector<EncodedBatch> lost = {makeBatch(11, "a", 10), makeBatch(12, "b")};
    {
        // The earlier run: its collector was down, then it died without
        // any shutdown step.
        Rig earlier(true, 1 << 20, 1 << 20, folder);
        earlier.next.fallback = kFail;
        earlier.cycle(lost);
    }
    Rig later(true, 1 << 20, 1 << 20, folder);
    EXPECT_EQ(2u, later.counters.batches_recovered.load());
    EXPECT_EQ(2, later.counters.retry_batches.load());
    later.cycle({makeBatch(1, "a")});
    EXPECT_EQ((std::vector<int64_t>{11, 12, 1}), later.next.ids());
    EXPECT_EQ(lost[0].bytes, later.next.seen[0].bytes);
    EXPECT_EQ("b", later.next.seen[1].appKey);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The last cycle at shutdown: every attempt, the retry pass's included, gets
// only what is left of the deadline; what comes after it stays kept, untried.
TEST_P(RetryStores, TheDeadlineBoundsTheRetryPassAndTheNewBatches) {
    Rig rig(GetParam());
    rig.next.fallback = kFail;
    rig.cycle({makeBatch(1), makeBatch(2), makeBatch(3), makeBatch(4)});
    rig.clock.advanceSeconds(10);
    rig.next.fallback = UploadResult::Sent;
    rig.next.clock = &rig.clock;
    rig.next.costMillis = 2000;
    rig.next.seen.clear();
    rig.next.budgets.clear();
    const size_t mark = TestLog::instance().mark();
    // 5 s for 2-second uploads: three kept batches go, each with what is left.
    EXPECT_EQ(std::vector<UploadResult>{UploadResult::NotTriedKept},
              rig.cycle({makeBatch(5, "late")}, rig.clock.monotonicMillis() + 5000));
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), rig.next.ids());
    EXPECT_EQ((std::vector<long>{5000, 3000, 1000}), rig.next.budgets);
    EXPECT_EQ(2, rig.kept());  // 4, never tried, and 5
    EXPECT_EQ(3u, rig.counters.batches_retried.load());
    EXPECT_EQ(3u, rig.counters.batches_sent_after_retry.load());
    EXPECT_EQ(0u, rig.counters.batches_failed.load());
    EXPECT_NE(std::string::npos,
              TestLog::instance().since(mark).find(
                  "WARN No time left to send the batch of late with 5 records; the batch is kept\n"));
    if (GetParam()) {
        EXPECT_EQ(2u, rig.spoolFiles());
    }

    // A deadline already passed: no attempt at all, and the new batches are
    // kept as they come.
    rig.clock.advanceSeconds(10);
    EXPECT_EQ((std::vector<UploadResult>{UploadResult::NotTriedKept, UploadResult::NotTriedKept}),
              rig.cycle({makeBatch(6), makeBatch(7)}, rig.clock.monotonicMillis()));
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), rig.next.ids());
    EXPECT_EQ(4, rig.kept());

    // Cycles without a deadline send the kept ones, oldest first, once a
    // pass is due again.
    rig.clock.advanceSeconds(60);
    rig.cycle({});
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}), rig.next.ids());
    EXPECT_EQ(0, rig.kept());
}

// With retry off nothing keeps a batch whose turn comes after the deadline:
// it is lost, and said so.
TEST(RetryingUpload, PastTheDeadlineWithRetryOffTheBatchIsLost) {
    Rig rig(false, 0);
    const size_t mark = TestLog::instance().mark();
    EXPECT_EQ(std::vector<UploadResult>{UploadResult::NotTriedLost},
              rig.cycle({makeBatch(3, "k")}, rig.clock.monotonicMillis() - 1));
    EXPECT_TRUE(rig.next.seen.empty());
    EXPECT_NE(std::string::npos,
              TestLog::instance().since(mark).find(
                  "ERROR No time left to send the batch of k with 3 records; the batch is dropped\n"));
    EXPECT_EQ(1u, rig.counters.batches_failed.load());
    EXPECT_EQ(0, rig.kept());
}

TEST(RetryingUpload, AnUnusableSpoolFallsBackToMemory) {
    TempDir dir;
    kelvo_test::writeFile(dir.file("file"), "x");
    const size_t mark = TestLog::instance().mark();
    Rig rig(true, 1 << 20, 1 << 20, dir.file("file") + "/spool");
    EXPECT_EQ(1u, kelvo_test::countOccurrences(TestLog::instance().since(mark), "ERROR "));
    rig.next.script = {kFail};
    rig.cycle({makeBatch(1)});
    // Kept in memory.
    EXPECT_GT(rig.counters.retry_buffer_bytes.load(), 0);
    EXPECT_EQ(0, rig.counters.spool_bytes.load());
    rig.clock.advanceSeconds(10);
    rig.cycle({});
    EXPECT_EQ((std::vector<int64_t>{1, 1}), rig.next.ids());
}

TEST(RetryingUpload, ASpoolWriteThatFailsKeepsTheBatchInMemory) {
    Rig rig(true);
    ASSERT_TRUE(std::filesystem::is_directory(rig.dir.file("spool")));
    // The folder goes away under the agent (an operator's cleanup, a lost mount).
    std::filesystem::remove_all(rig.dir.file("spool"));
    rig.next.script = {kFail};
    const size_t mark = TestLog::instance().mark();
    EXPECT_EQ(std::vector<UploadResult>{UploadResult::Kept}, rig.cycle({makeBatch(1)}));
    EXPECT_NE(std::string::npos, TestLog::instance().since(mark).find("ERROR Cannot write the spool file "));
    EXPECT_GT(rig.counters.retry_buffer_bytes.load(), 0);
    rig.clock.advanceSeconds(10);
    rig.cycle({});
    EXPECT_EQ((std::vector<int64_t>{1, 1}), rig.next.ids());
    EXPECT_EQ(rig.next.seen[0].bytes, rig.next.seen[1].bytes);
    EXPECT_EQ(0, rig.kept());
}

// The schedule runs on the monotonic reading: a wall clock set forward or
// back moves no retry, and the collector's Retry-After delays one (within
// retry_max_interval) but never hastens it.
TEST(RetryingUpload, TheBackoffFollowsTheMonotonicClockAndTheCollectorsRetryAfter) {
    struct Case {
        const char* name;
        int64_t retryAfter;  // ms
        int64_t wallJump;    // ms, the wall clock alone
        int64_t notYet;      // s after the failure: no attempt
        int64_t due;         // s after the failure: the attempt
    } cases[] = {
        {"no word", 0, 0, 8, 10},
        {"the wall clock set an hour forward", 0, 3600 * 1000, 8, 10},
        {"the wall clock set a day back", 0, -86400 * 1000, 8, 10},
        {"Retry-After 40 s", 40000, 0, 39, 40},
        {"Retry-After shorter than the backoff", 2000, 0, 8, 10},
        {"Retry-After past the cap of 60 s", 600000, 0, 59, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(false);
        rig.next.script = {kFail};
        rig.next.retryAfter = c.retryAfter;
        rig.cycle({makeBatch(1)});
        rig.clock.millis += c.wallJump;
        rig.clock.advanceSeconds(c.notYet);
        rig.cycle({});
        EXPECT_EQ(1u, rig.next.seen.size());
        rig.clock.advanceSeconds(c.due - c.notYet);
        rig.cycle({});
        EXPECT_EQ(2u, rig.next.seen.size());
        EXPECT_EQ(0, rig.kept());
    }
}

// abortAt reaches the collector upload at once and bounds every attempt
// after it, in a pass without a deadline of its own.
TEST(RetryingUpload, AbortAtIsPassedOnAndBoundsEveryLaterAttempt) {
    Rig rig(true);
    rig.next.clock = &rig.clock;
    rig.next.costMillis = 3000;
    const int64_t at = rig.clock.monotonicMillis() + 5000;
    rig.upload->abortAt(at);
    EXPECT_EQ(at, rig.next.abortedAt);
    EXPECT_EQ((std::vector<UploadResult>{UploadResult::Sent, UploadResult::Sent, UploadResult::NotTriedKept}),
              rig.cycle({makeBatch(1), makeBatch(2), makeBatch(3)}));
    EXPECT_EQ((std::vector<long>{5000, 2000}), rig.next.budgets);
    EXPECT_EQ(1, rig.kept());
    EXPECT_EQ(1u, rig.spoolFiles());
}
