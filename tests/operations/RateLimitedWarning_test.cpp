// One warning per interval and reason, carrying the count since the last.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "operations/RateLimitedWarning.h"
#include "support/FakeClock.h"

using kelvo_test::FakeClock;

TEST(RateLimitedWarning, OneWarningPerIntervalWithTheCountSinceTheLast) {
    FakeClock clock;
    RateLimitedWarning warning(clock, 30);
    uint64_t count = 0;
    // The first event warns at once.
    ASSERT_TRUE(warning.note(&count));
    EXPECT_EQ(1u, count);
    // Within the interval: counted, not warned.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(warning.note(&count));
    EXPECT_FALSE(warning.note(&count, 10));
    clock.advanceSeconds(29);
    clock.monotonic += 999;
    EXPECT_FALSE(warning.note(&count));
    clock.monotonic += 1;
    ASSERT_TRUE(warning.note(&count));
    EXPECT_EQ(17u, count);  // 5 + 10 + 1 held back, and this one
    // A quiet spell: the next event warns at once with itself alone.
    clock.advanceSeconds(600);
    ASSERT_TRUE(warning.note(&count));
    EXPECT_EQ(1u, count);
}

TEST(RateLimitedWarning, IntervalBelowOneSecondIsOneSecond) {
    for (int64_t interval : {0, -5}) {
        FakeClock clock;
        RateLimitedWarning warning(clock, interval);
        uint64_t count = 0;
        EXPECT_TRUE(warning.note(&count));
        EXPECT_FALSE(warning.note(&count));
        clock.advanceSeconds(1);
        EXPECT_TRUE(warning.note(&count));
        EXPECT_EQ(2u, count);
    }
}

// Connection threads note drops at once: one warning per interval, and no
// event is lost from the counts.
TEST(RateLimitedWarningConcurrent, EveryEventIsCountedOnce) {
    FakeClock clock;
    RateLimitedWarning warning(clock, 1);
    std::atomic<uint64_t> reported{0};
    std::atomic<int> warnings{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t == 0 && i % 1000 == 0) clock.monotonic += 1000;
                uint64_t count = 0;
                if (warning.note(&count)) {
                    reported += count;
                    ++warnings;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    clock.advanceSeconds(10);
    uint64_t rest = 0;
    ASSERT_TRUE(warning.note(&rest, 0));
    EXPECT_EQ(80000u, reported.load() + rest);
    EXPECT_LE(warnings.load(), 21);
}

// The interval is timed on the monotonic clock: a wall clock set back an hour
// does not silence the warning for an hour, nor does one set forward let a
// second warning through at once.
TEST(RateLimitedWarning, WallClockStepsDoNotMoveTheInterval) {
    for (int64_t step : {-3600 * 1000, 3600 * 1000}) {
        SCOPED_TRACE(step);
        FakeClock clock;
        RateLimitedWarning warning(clock, 30);
        uint64_t count = 0;
        ASSERT_TRUE(warning.note(&count));
        clock.millis += step;
        EXPECT_FALSE(warning.note(&count));
        clock.advanceSeconds(30);
        ASSERT_TRUE(warning.note(&count));
        EXPECT_EQ(2u, count);
    }
}

// What the interval held back is handed out once, at the end of a cycle;
// the next warning still waits for its time and counts only what came after.
TEST(RateLimitedWarning, TakePendingHandsOutTheHeldBackCountOnce) {
    FakeClock clock;
    RateLimitedWarning warning(clock, 30);
    uint64_t count = 0;
    EXPECT_FALSE(warning.takePending(&count));  // nothing ever noted
    ASSERT_TRUE(warning.note(&count));
    EXPECT_FALSE(warning.takePending(&count));  // the warning reported it
    EXPECT_FALSE(warning.note(&count, 336));
    EXPECT_FALSE(warning.note(&count));
    ASSERT_TRUE(warning.takePending(&count));
    EXPECT_EQ(337u, count);
    EXPECT_FALSE(warning.takePending(&count));
    EXPECT_FALSE(warning.note(&count));
    clock.advanceSeconds(30);
    ASSERT_TRUE(warning.note(&count));
    EXPECT_EQ(2u, count);
}
