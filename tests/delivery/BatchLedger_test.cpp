// The batch ledger: every outcome moves its counters together, the batch
// identity holds after every call, the cycle's figures count the batches the
// cycle made, and calls from several threads add up.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/BatchLedger.h"
#include "operations/AgentCounters.h"

namespace {

// made + batches_recovered = batches_sent + batches_failed + retry_batches
void expectBalanced(const AgentCounters& counters, uint64_t made, const std::string& after) {
    EXPECT_EQ(made + counters.batches_recovered.load(),
              counters.batches_sent.load() + counters.batches_failed.load() +
                  static_cast<uint64_t>(counters.retry_batches.load()))
        << "after " << after;
    EXPECT_GE(counters.retry_batches.load(), 0) << "after " << after;
}

}  // namespace

TEST(BatchLedger, IdentityHoldsOverARunOfEveryOutcome) {
    AgentCounters counters;
    BatchLedger ledger(counters);
    uint64_t made = 0;
    const auto newBatch = [&](UploadResult answer, long records, int64_t now) {
        ++made;
        ledger.made(answer, records, now);
    };
    struct Step {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Step> run = {
        {"two batches recovered from the spool", [&] { ledger.recovered(2); }},
        {"a recovered batch retried and sent", [&] {
             ledger.retried();
             ledger.keptSent(1000);
         }},
        {"its spool file unreadable", [&] { ledger.keptLost(BatchLoss::BadSpoolFile); }},
        {"a new batch sent", [&] { newBatch(UploadResult::Sent, 5, 2000); }},
        {"a new batch kept", [&] { newBatch(UploadResult::Kept, 4, 2100); }},
        {"a new batch lost (retry off)", [&] { newBatch(UploadResult::FailedMayPass, 3, 2200); }},
        {"a new batch refused for good", [&] { newBatch(UploadResult::RefusedForGood, 2, 2300); }},
        {"a new batch too large for the store", [&] { newBatch(UploadResult::NoRoom, 1, 2400); }},
        {"a new batch not encodable", [&] { newBatch(UploadResult::NotEncodable, 6, 2500); }},
        {"a new batch kept untried at the deadline", [&] { newBatch(UploadResult::NotTriedKept, 7, 2600); }},
        {"a new batch lost untried at the deadline", [&] { newBatch(UploadResult::NotTriedLost, 8, 2700); }},
        {"a kept batch pushed out of a full store", [&] { ledger.keptLost(BatchLoss::NoRoom); }},
        {"a kept batch refused for good", [&] {
             ledger.retried();
             ledger.keptLost(BatchLoss::RefusedForGood);
         }},
    };
    ledger.beginCycle();
    for (const Step& step : run) {
        step.call();
        expectBalanced(counters, made, step.what);
    }

    EXPECT_EQ(8u, made);
    EXPECT_EQ(2u, counters.batches_recovered.load());
    EXPECT_EQ(2u, counters.batches_sent.load());
    EXPECT_EQ(1u, counters.batches_sent_after_retry.load());
    EXPECT_EQ(2u, counters.batches_retried.load());
    EXPECT_EQ(2u, counters.batches_kept.load());
    EXPECT_EQ(8u, counters.batches_failed.load());
    EXPECT_EQ(2u, counters.batches_refused.load());
    EXPECT_EQ(2u, counters.batches_dropped_full.load());
    EXPECT_EQ(1u, counters.batches_dropped_bad_spool.load());
    EXPECT_EQ(0, counters.retry_batches.load());
    EXPECT_EQ(2000, counters.last_upload_millis.load());  // the last delivery's time

    // The cycle's figures: only the batches it made, with their records.
    const CycleResult cycle = ledger.cycle();
    EXPECT_EQ(1, cycle.batchesSent);
    EXPECT_EQ(5, cycle.recordsSent);
    EXPECT_EQ(2, cycle.batchesKept);
    EXPECT_EQ(11, cycle.recordsKept);
    EXPECT_EQ(5, cycle.batchesFailed);
    EXPECT_EQ(20, cycle.recordsFailed);
    EXPECT_EQ(2, cycle.batchesNotTried);
    EXPECT_EQ(15, cycle.recordsNotTried);

    // A new cycle starts its figures at zero; the counters run on.
    ledger.beginCycle();
    newBatch(UploadResult::Sent, 9, 3000);
    EXPECT_EQ(1, ledger.cycle().batchesSent);
    EXPECT_EQ(9, ledger.cycle().recordsSent);
    EXPECT_EQ(0, ledger.cycle().batchesFailed);
    EXPECT_EQ(3u, counters.batches_sent.load());
    expectBalanced(counters, made, "the next cycle");
}

// The batch cycle on one thread and the delivery of kept batches on another
// (as a delivery thread of its own would): every call counts once.
TEST(BatchLedger, CallsFromTwoThreadsAddUp) {
    AgentCounters counters;
    BatchLedger ledger(counters);
    const int rounds = 2000;
    ledger.recovered(rounds);
    std::thread cycle([&] {
        for (int i = 0; i < rounds; ++i) ledger.made(i % 2 == 0 ? UploadResult::Sent : UploadResult::Kept, 1, i);
    });
    std::thread delivery([&] {
        for (int i = 0; i < rounds; ++i) {
            ledger.retried();
            if (i % 2 == 0)
                ledger.keptSent(i);
            else
                ledger.keptLost(BatchLoss::RefusedForGood);
        }
    });
    cycle.join();
    delivery.join();
    expectBalanced(counters, rounds, "both threads");
    EXPECT_EQ(static_cast<uint64_t>(rounds), counters.batches_sent.load());
    EXPECT_EQ(static_cast<uint64_t>(rounds / 2), counters.batches_failed.load());
    EXPECT_EQ(rounds / 2, counters.retry_batches.load());
    EXPECT_EQ(rounds / 2, ledger.cycle().batchesKept);
}
