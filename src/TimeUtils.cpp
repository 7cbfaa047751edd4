#include "TimeUtils.h"

#include <sys/time.h>

int64_t TimeUtils::currentTimeMillis() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t TimeUtils::startTimeMillis() {
    // A function-local static is initialised once, thread-safely, on the
    // first call.
    static const int64_t result = currentTimeMillis();
    return result;
}
