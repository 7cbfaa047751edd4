// The batch ledger: every outcome moves its counters together, the batch and
// record identities hold after every call (and in every reading in step),
// the run of failed cycles is judged at each hand-over and ended by any
// delivery, and calls from several threads add up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/BatchLedger.h"
#include "operations/Accounting.h"
#include "operations/AgentCounters.h"

namespace {

// batches_made + batches_recovered
//     = batches_sent + batches_failed + retry_batches + delivery_batches,
// and the same for records, with `mapped` the records made.
void expectBalanced(const AgentCounters& counters, uint64_t mapped, const std::string& after) {
    EXPECT_EQ(counters.batches_made.load() + counters.batches_recovered.load(),
              counters.batches_sent.load() + counters.batches_failed.load() +
                  static_cast<uint64_t>(counters.retry_batches.load() + counters.delivery_batches.load()))
        << "after " << after;
    EXPECT_EQ(mapped + counters.records_recovered.load(),
              counters.records_sent.load() + counters.records_failed.load() +
                  static_cast<uint64_t>(counters.retry_records.load() + counters.delivery_records.load()))
        << "after " << after;
    EXPECT_GE(counters.retry_batches.load(), 0) << "after " << after;
    EXPECT_GE(counters.delivery_batches.load(), 0) << "after " << after;
    EXPECT_GE(counters.spool_batches.load(), 0) << "after " << after;
}

}  // namespace

TEST(BatchLedger, IdentityHoldsOverARunOfEveryOutcome) {
    AgentCounters counters;
    BatchLedger ledger(counters);
    uint64_t mapped = 0;
    // A batch the cycle hands over, then what the delivery thread says of it.
    const auto handed = [&](UploadResult answer, long records, int64_t now) {
        mapped += static_cast<uint64_t>(records);
        ledger.handed(records);
        ledger.settled(answer, records, now);
    };
    struct Step {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Step> run = {
        {"two batches of 3 records recovered from the spool", [&] { ledger.recovered(2, 3); }},
        {"a recovered batch retried and sent", [&] {
             ledger.retried();
             ledger.keptSent(1, 1000, true);
             ledger.unspooled(1);
         }},
        {"its spool file unreadable", [&] {
             ledger.keptLost(BatchLoss::BadSpoolFile, 2);
             ledger.unspooled(2);
         }},
        {"a new batch sent", [&] { handed(UploadResult::Sent, 5, 2000); }},
        {"a new batch kept", [&] { handed(UploadResult::Kept, 4, 2100); }},
        {"a new batch lost (retry off)", [&] { handed(UploadResult::FailedMayPass, 3, 2200); }},
        {"a new batch refused for good", [&] { handed(UploadResult::RefusedForGood, 2, 2300); }},
        {"a new batch too large for the store", [&] { handed(UploadResult::NoRoom, 1, 2400); }},
        {"a batch not encodable", [&] {
             mapped += 6;
             ledger.madeLost(BatchLoss::NotEncodable, 6);
         }},
        {"a new batch kept untried at the deadline", [&] { handed(UploadResult::NotTriedKept, 7, 2600); }},
        {"a new batch lost untried at the deadline", [&] { handed(UploadResult::NotTriedLost, 8, 2700); }},
        {"a batch handed, waiting", [&] {
             mapped += 9;
             ledger.handed(9);
         }},
        {"it is spilled while it waits", [&] { ledger.spooled(9, true); }},
        {"it joins the kept ones untried", [&] { ledger.handedKept(9); }},
        {"then it is delivered without a retry", [&] {
             ledger.keptSent(9, 2800, false);
             ledger.unspooled(9);
         }},
        {"a kept batch pushed out of a full store", [&] { ledger.keptLost(BatchLoss::NoRoom, 4); }},
        {"a kept batch not writable at the stop", [&] { ledger.keptLost(BatchLoss::NotKeptAtStop, 7); }},
    };
    for (const Step& step : run) {
        step.call();
        expectBalanced(counters, mapped, step.what);
    }

    EXPECT_EQ(9u, counters.batches_made.load());
    EXPECT_EQ(2u, counters.batches_recovered.load());
    EXPECT_EQ(3u, counters.batches_sent.load());
    EXPECT_EQ(15u, counters.records_sent.load());
    EXPECT_EQ(1u, counters.batches_sent_after_retry.load());
    EXPECT_EQ(1u, counters.batches_retried.load());
    EXPECT_EQ(2u, counters.batches_kept.load());  // after an attempt; the spilled one is not among them
    EXPECT_EQ(1u, counters.batches_spilled.load());
    EXPECT_EQ(8u, counters.batches_failed.load());
    EXPECT_EQ(1u, counters.batches_refused.load());
    EXPECT_EQ(2u, counters.batches_dropped_full.load());
    EXPECT_EQ(1u, counters.batches_dropped_bad_spool.load());
    EXPECT_EQ(1u, counters.batches_lost_at_stop.load());
    EXPECT_EQ(0, counters.retry_batches.load());
    EXPECT_EQ(0, counters.retry_records.load());
    EXPECT_EQ(0, counters.delivery_batches.load());
    EXPECT_EQ(0, counters.spool_batches.load());
    EXPECT_EQ(0, counters.spool_records.load());
    EXPECT_EQ(2800, counters.last_upload_millis.load());  // the last delivery's time
}

// One row per send cycle: whether it handed batches over, and how many were
// delivered (by the delivery thread, retries included) before the next
// cycle's hand-over.
TEST(BatchLedger, FailedCyclesInARowCountHandOversWithNoDeliverySinceThePreviousOne) {
    AgentCounters counters;
    BatchLedger ledger(counters);
    struct Cycle {
        bool batches;
        int deliveredAfter;  // batches delivered before the next cycle
        int64_t expected;    // the gauge right after this cycle's hand-over
        const char* what;
    };
    const std::vector<Cycle> cycles = {
        {false, 0, 0, "no key known: no batch, no verdict"},
        {true, 0, 0, "the first batches: nothing to judge yet"},
        {true, 0, 1, "nothing delivered since the first"},
        {false, 0, 1, "a cycle without batches leaves the run as it is"},
        {true, 0, 2, "still nothing"},
        {true, 1, 3, "still nothing at this hand-over"},
        {true, 0, 0, "the delivery before it ended the run"},
        {true, 0, 1, "nothing since"},
    };
    for (const Cycle& cycle : cycles) {
        if (cycle.batches) {
            ledger.handed(1);
            ledger.settled(UploadResult::Kept, 1, 0);
        }
        ledger.cycleHandedOver(cycle.batches);
        EXPECT_EQ(cycle.expected, counters.failed_cycles_in_row.load()) << cycle.what;
        for (int i = 0; i < cycle.deliveredAfter; ++i) {
            ledger.keptSent(1, 5000, true);
            // Any delivery, a retried one too, ends the run at once.
            EXPECT_EQ(0, counters.failed_cycles_in_row.load()) << cycle.what;
        }
    }
}

// The batch cycle on one thread and the delivery on another: every call
// counts once, and a reader in step never sees a call half done.
TEST(BatchLedger, CallsFromTwoThreadsAddUpAndReadingsInStepBalance) {
    AgentCounters counters;
    BatchLedger ledger(counters);
    const int rounds = 2000;
    ledger.recovered(rounds, rounds);
    std::atomic<bool> done(false);
    std::thread cycle([&] {
        for (int i = 0; i < rounds; ++i) {
            ++counters.mapped;  // the cycle maps a record, then hands its batch over
            ledger.handed(1);
        }
    });
    std::thread delivery([&] {
        for (int i = 0; i < rounds; ++i) {
            ledger.retried();
            if (i % 2 == 0)
                ledger.keptSent(1, i, true);
            else
                ledger.keptLost(BatchLoss::RefusedForGood, 1);
        }
    });
    int unbalanced = 0;
    std::thread reader([&] {
        while (!done.load()) {
            // Mapped moves outside the ledger; the batch side must balance
            // in every reading.
            ledger.readCountersInStep([&](const AgentCounters& c) {
                Accounting::Snapshot now = Accounting::snapshotOf(c);
                const int64_t batches = now.get("batches_made") + now.get("batches_recovered") -
                                        now.get("batches_sent") - now.get("batches_failed") -
                                        now.get("retry_batches") - now.get("delivery_batches");
                if (batches != 0) ++unbalanced;
            });
        }
    });
    cycle.join();
    delivery.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, unbalanced);
    expectBalanced(counters, rounds, "both threads");
    EXPECT_TRUE(Accounting::batchesBalanced(Accounting::snapshotOf(counters)));
    EXPECT_EQ(static_cast<uint64_t>(rounds / 2), counters.batches_sent.load());
    EXPECT_EQ(static_cast<uint64_t>(rounds / 2), counters.batches_failed.load());
    EXPECT_EQ(0, counters.retry_batches.load());
    EXPECT_EQ(rounds, counters.delivery_batches.load());
}
