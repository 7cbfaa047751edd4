// The sender's stats: a cycle numbers itself, shows its records while it
// runs and is timed when it ends; the run of failed cycles is dated from
// the cycle that began it, whatever order deliveries and failures come in.
#include <gtest/gtest.h>

#include "operations/AgentCounters.h"
#include "operations/SenderStats.h"
#include "support/FakeClock.h"

TEST(SenderStats, ACycleShowsItsRecordsWhileItRunsAndIsTimedAtItsEnd) {
    kelvo_test::FakeClock clock;
    SenderStats stats(clock);
    AgentCounters counters;
    {
        SenderStats::Cycle cycle(stats, counters);
        EXPECT_EQ(1u, stats.cycles.load());
        cycle.took(42);
        EXPECT_EQ(42, stats.cycleRecords.load());
        EXPECT_EQ(0u, stats.cycleSeconds.snapshot().count);
        // Timed on the monotonic reading alone: a step of the wall clock
        // does not enter the figure.
        clock.advanceMillis(1500);
        clock.millis -= 3600 * 1000;
    }
    EXPECT_EQ(0, stats.cycleRecords.load());
    EXPECT_EQ(1u, stats.cycleSeconds.snapshot().count);
    EXPECT_DOUBLE_EQ(1.5, stats.cycleSeconds.snapshot().sum);
    { SenderStats::Cycle cycle(stats, counters); }
    EXPECT_EQ(2u, stats.cycles.load());
    EXPECT_EQ(2u, stats.cycleSeconds.snapshot().count);
}

TEST(SenderStats, UploadsAreTimedAndTheirBytesCounted) {
    kelvo_test::FakeClock clock;
    SenderStats stats(clock);
    stats.uploaded(stats.startOfUpload(), 1000);
    const int64_t started = stats.startOfUpload();
    clock.advanceMillis(2000);
    stats.uploaded(started, 0);  // refused before a byte went
    EXPECT_EQ(1000u, stats.uploadedBytes.load());
    const Histogram::Snapshot snapshot = stats.uploadSeconds.snapshot();
    EXPECT_EQ(2u, snapshot.count);
    EXPECT_DOUBLE_EQ(2.0, snapshot.sum);
}

TEST(SenderStats, TheRunOfFailedCyclesIsDatedFromItsFirstCycle) {
    // failed_cycles_in_row as each cycle leaves it, and the first cycle of
    // the run going on after it (0: none).
    struct Step {
        int64_t failedInRow;
        uint64_t firstFailed;
    };
    const std::vector<Step> steps = {
        {0, 0},  // 1: delivered
        {1, 2},  // 2: failed, a run begins
        {2, 2},  // 3
        {2, 2},  // 4: no batches, the run goes on
        {3, 2},  // 5
        {0, 0},  // 6: delivered
        {1, 7},  // 7: a new run
        {2, 7},  // 8
        {1, 9},  // 9: a delivery between cycles 8 and 9 (a retry), then a failure: a new run
        {2, 9},  // 10
    };
    kelvo_test::FakeClock clock;
    SenderStats stats(clock);
    AgentCounters counters;
    // A delivery between two cycles resets the counter without a cycle
    // seeing the 0; cycle 9 begins after such a reset.
    uint64_t cycle = 0;
    int64_t previousSince = 0;
    for (const Step& step : steps) {
        ++cycle;
        SCOPED_TRACE(cycle);
        if (cycle == 9) counters.failed_cycles_in_row = 0;
        {
            SenderStats::Cycle timing(stats, counters);
            counters.failed_cycles_in_row = step.failedInRow;
        }
        clock.advanceSeconds(30);
        EXPECT_EQ(step.firstFailed, stats.firstFailedCycle.load());
        const int64_t since = stats.failingSinceMillis.load();
        EXPECT_EQ(step.firstFailed == 0, since == 0);
        if (step.firstFailed == cycle) {
            EXPECT_GT(since, previousSince);
        } else if (step.firstFailed != 0) {
            EXPECT_EQ(previousSince, since);
        }
        previousSince = since;
    }
}
