#include "operations/RateLimitedWarning.h"

#include "base/Clock.h"

RateLimitedWarning::RateLimitedWarning(Clock& clock, int64_t intervalSeconds)
    : clock(clock), intervalMillis((intervalSeconds < 1 ? 1 : intervalSeconds) * 1000) {}

bool RateLimitedWarning::note(uint64_t* sinceLast, uint64_t events) {
    pending.fetch_add(events);
    const int64_t now = clock.monotonicMillis();
    int64_t next = nextWarning.load();
    if (now < next) return false;
    // Of the threads that find the slot open, one wins it; the others'
    // events stay pending for the next warning.
    if (!nextWarning.compare_exchange_strong(next, now + intervalMillis)) return false;
    *sinceLast = pending.exchange(0);
    return true;
}

bool RateLimitedWarning::takePending(uint64_t* sinceLast) {
    const uint64_t held = pending.exchange(0);
    if (held == 0) return false;
    *sinceLast = held;
    return true;
}
