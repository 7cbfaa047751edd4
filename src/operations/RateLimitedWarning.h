// RateLimitedWarning: lets through at most one warning line per interval for
// one reason (a dropped message, a refused connection), and counts the
// events in between, so that a flood of drops costs one log line per send
// interval instead of one per message while the figure stays exact. The
// events held back after the last warning are handed out by takePending,
// which the owner calls at the end of each send cycle and at shutdown, so
// that the warned counts add up to the counted drops.
//
// The interval is timed on the clock's monotonic reading: a step of the wall
// clock neither silences the warning nor lets a burst of them through.
//
// Threads: note() and takePending() may be called from any number of threads
// at once; they take no lock (atomics only), since the connection threads
// call note() on their drop paths.
#ifndef KELVO_RATE_LIMITED_WARNING_H
#define KELVO_RATE_LIMITED_WARNING_H

#include <atomic>
#include <cstdint>

class Clock;

class RateLimitedWarning {
public:
    // `clock` must outlive the object; an interval below 1 second is taken
    // as 1.
    RateLimitedWarning(Clock& clock, int64_t intervalSeconds);
    RateLimitedWarning(const RateLimitedWarning&) = delete;
    RateLimitedWarning& operator=(const RateLimitedWarning&) = delete;

    // Records `events` more occurrences. True when the caller should log its
    // warning now; `*sinceLast` is then the number of occurrences since the
    // previous warning, these included. The first occurrence ever warns.
    bool note(uint64_t* sinceLast, uint64_t events = 1);

    // True when occurrences were held back since the last warning; they are
    // then in `*sinceLast` and no longer pending, and the caller logs them.
    // Leaves the interval as it is: the next note() warns only when its own
    // time has come.
    bool takePending(uint64_t* sinceLast);

private:
    Clock& clock;
    const int64_t intervalMillis;
    std::atomic<uint64_t> pending{0};          // occurrences not yet reported
    std::atomic<int64_t> nextWarning{INT64_MIN};  // earliest monotonic millis of the next warning
};

#endif
