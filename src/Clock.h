// Clock: the agent's one source of time. The send schedule, the batches'
// start time, the sampler's timestamps and pauses, and the dates in the names
// of the dump and offline files all read it. Handed to each user through its
// constructor; the agent uses SystemClock, tests a fake one that moves only
// when told to.
#ifndef KELVO_CLOCK_H
#define KELVO_CLOCK_H

#include <cstdint>
#include <ctime>

#include "WakeSignal.h"

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock milliseconds since the Unix epoch. Any thread.
    virtual int64_t nowMillis() = 0;
    // Blocks the calling thread for `seconds` whole seconds (none when 0 or
    // less). Any thread.
    virtual void sleepSeconds(int64_t seconds) = 0;
    // Like sleepSeconds, but returns as soon as `wake` is notified; returns
    // whether it was. This default sleeps the whole time, which is what a
    // clock that moves only when told to (tests) needs; SystemClock waits
    // on the signal for real. Any thread.
    virtual bool sleepSecondsOrWoken(int64_t seconds, WakeSignal& wake) {
        if (wake.isSet()) return true;
        sleepSeconds(seconds);
        return wake.isSet();
    }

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
