/*
 * Checks the wake signal only before and after a full sleep.
 */
#include "base/Clock.h"

#include "base/WakeSignal.h"

bool Clock::sleepSecondsOrWoken(int64_t seconds, WakeSignal& wake) {
    if (wake.isSet()) return true;
    sleepSeconds(seconds);
    return wake.isSet();
}
