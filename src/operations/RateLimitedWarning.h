// RateLimitedWarning: lets through at most one warning line per interval for
// one reason (a dropped message, a refused connection), and counts the
// events in between, so that a flood of drops costs one log line per send
// interval instead of one per message while the figure stays exact.
//
// Threads: note() may be called from any number of threads at once; it takes
// no lock (atomics only), since the connection threads call it on their
// drop paths.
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

private:
    Clock& clock;
    const int64_t intervalMillis;
    std::atomic<uint64_t> pending{0};          // occurrences not yet reported
    std::atomic<int64_t> nextWarning{INT64_MIN};  // earliest millis of the next warning
};

#endif
