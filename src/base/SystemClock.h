// SystemClock: the real clocks (gettimeofday for the wall clock,
// CLOCK_MONOTONIC for the monotonic one) and real sleeps. The agent's only
// reader of the monotonic clock.
#ifndef KELVO_SYSTEM_CLOCK_H
#define KELVO_SYSTEM_CLOCK_H

#include "base/Clock.h"

class SystemClock : public Clock {
public:
    // seconds * 1000 + microseconds / 1000, truncated.
    int64_t nowMillis() override;
    // seconds * 1000 + nanoseconds / 1000000, truncated.
    int64_t monotonicMillis() override;
    // Sleeps on through signals that interrupt it.
    void sleepSeconds(int64_t seconds) override;
    // Waits on the signal itself, so a notification ends the sleep at once.
    bool sleepSecondsOrWoken(int64_t seconds, WakeSignal& wake) override;
};

#endif
