// A Clock for tests: it stands still until a test moves it, and a sleep
// moves it by the time asked for at once (recording the request) instead of
// waiting. Sleeps and advanceSeconds move both readings alike; a test steps
// one of them apart by changing `millis` (the wall clock) or `monotonic`
// alone. A hook runs after every sleep, so a test can act at a chosen point
// of a schedule (stop a thread, change a file).
#ifndef KELVO_FAKE_CLOCK_H
#define KELVO_FAKE_CLOCK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/Clock.h"

namespace kelvo_test {

class FakeClock : public Clock {
public:
    // 12 December 2024, 10:00:00 UTC: a fixed date, so tests that name dated
    // files cannot fail across midnight.
    static constexpr int64_t kStart = 1733997600000;
    // Far from the wall clock's start, so that a reading taken from the wrong
    // clock shows.
    static constexpr int64_t kMonotonicStart = 5000000;

    int64_t nowMillis() override { return millis.load(); }
    int64_t monotonicMillis() override { return monotonic.load(); }
    void sleepSeconds(int64_t seconds) override {
        sleeps.push_back(seconds);
        if (seconds > 0) advanceSeconds(seconds);
        if (afterSleep) afterSleep(seconds);
    }

    void advanceSeconds(int64_t seconds) { advanceMillis(seconds * 1000); }
    void advanceMillis(int64_t by) {
        millis += by;
        monotonic += by;
    }

    std::atomic<int64_t> millis{kStart};
    std::atomic<int64_t> monotonic{kMonotonicStart};
    std::vector<int64_t> sleeps;  // every sleep asked for, in order; the sleeping thread's
    std::function<void(int64_t)> afterSleep;
};

}  // namespace kelvo_test

#endif
