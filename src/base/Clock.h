// Clock: the seam for time. Two readings and the sleeps: the wall clock for
// what is stamped with the time (the batches' start time, the sampler's
// timestamps, the dates in the names of the dump and offline files) and a
// monotonic clock for everything that is timed and must not jump when the
// wall clock is set (the send schedule, the sampler's pauses, the intervals
// of rate-limited warnings, the partial-message timeout, the length of a
// sleep that a wake signal can cut short, the listener's grace after stop).
// Handed to each user through its constructor; the agent uses SystemClock,
// tests a fake one that moves only when told to.
#ifndef KELVO_CLOCK_H
#define KELVO_CLOCK_H

#include <cstdint>
#include <ctime>

class WakeSignal;

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock milliseconds since the Unix epoch. Any thread.
    virtual int64_t nowMillis() = 0;
    // Milliseconds since an unspecified start, never going back: for
    // durations and deadlines only. Any thread.
    virtual int64_t monotonicMillis() = 0;
    // Blocks the calling thread for `seconds` whole seconds (none when 0 or
    // less). Any thread.
    virtual void sleepSeconds(int64_t seconds) = 0;
    // Like sleepSeconds, but returns as soon as `wake` is notified; returns
    // whether it was. This default sleeps the whole time, which is what a
    // clock that moves only when told to (tests) needs; SystemClock waits
    // on the signal for real. Any thread.
    virtual bool sleepSecondsOrWoken(int64_t seconds, WakeSignal& wake);

    // Whole seconds since the epoch, truncated like time().
    int64_t nowSeconds() { return nowMillis() / 1000; }
    // The local calendar date and time of now.
    std::tm localTime() {
        const std::time_t seconds = static_cast<std::time_t>(nowSeconds());
        std::tm date{};
        localtime_r(&seconds, &date);
        return date;
    }
};

#endif
