/*
 * Reads the system's wall and monotonic clocks, and sleeps either for the full time or until a
 * wake signal is set.
 */
#include "SystemClock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

#include "WakeSignal.h"

int64_t SystemClock::nowMillis() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t SystemClock::monotonicMillis() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SystemClock::sleepSeconds(int64_t seconds) {
    if (seconds <= 0) return;
    struct timespec pause = {static_cast<time_t>(seconds), 0};
    // nanosleep writes the time left back into pause, so a signal handler neither shortens nor
    // restarts the sleep.
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

bool SystemClock::sleepSecondsOrWoken(int64_t seconds, WakeSignal& wake) {
    if (seconds <= 0) return wake.isSet();
    // Far beyond any interval the settings allow; keeps the product in range.
    const int64_t kLongest = int64_t(1) << 40;
    // At the cap, 2^40 * 1000 is about 1.1e15 ms, well within int64_t.
    return wake.waitMillis((seconds < kLongest ? seconds : kLongest) * 1000, *this);
}
