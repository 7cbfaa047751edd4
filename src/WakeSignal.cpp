#include "WakeSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "Clock.h"
#include "Logger.h"

WakeSignal::WakeSignal() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd == -1) Logger::getInstance()->error("eventfd: %s", std::strerror(errno));
}

WakeSignal::~WakeSignal() {
    if (fd != -1) close(fd);
}

void WakeSignal::notify() {
    set = true;
    if (fd == -1) return;
    // The counter is never read, so the descriptor stays readable for good;
    // a full counter (impossible in practice) is readable as well.
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

bool WakeSignal::waitMillis(int64_t millis, Clock& clock) {
    const int64_t end = clock.monotonicMillis() + (millis > 0 ? millis : 0);
    for (;;) {
        if (set) return true;
        const int64_t left = end - clock.monotonicMillis();
        if (left <= 0) return set;
        const int timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        if (fd == -1) {
            struct timespec pause = {static_cast<time_t>(timeout / 1000), (timeout % 1000) * 1000000L};
            nanosleep(&pause, nullptr);
            continue;
        }
        struct pollfd watched = {fd, POLLIN, 0};
        // Interrupted or woken: the loop looks at the flag and the time left.
        if (poll(&watched, 1, timeout) == -1 && errno != EINTR) {
            Logger::getInstance()->error("poll: %s", std::strerror(errno));
            return set;
        }
    }
}
