#include "base/SystemClock.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "base/WakeSignal.h"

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
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

bool SystemClock::sleepSecondsOrWoken(int64_t seconds, WakeSignal& wake) {
    if (seconds <= 0) return wake.isSet();
    // Far beyond any interval the settings allow; keeps the product in range.
    const int64_t kLongest = int64_t(1) << 40;
    const int64_t end = monotonicMillis() + (seconds < kLongest ? seconds : kLongest) * 1000;
    // Timed on the monotonic reading: a step of the wall clock neither ends
    // the wait early nor stretches it. A wait cut short by a signal goes on
    // for the time left.
    for (;;) {
        const int64_t left = end - monotonicMillis();
        if (left <= 0) return wake.isSet();
        if (wake.waitOnce(left > INT_MAX ? INT_MAX : static_cast<int>(left))) return true;
    }
}
