#include "base/WakeSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/Logger.h"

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

bool WakeSignal::waitOnce(int millis) {
    if (set) return true;
    if (millis < 0) millis = 0;
    if (fd == -1) {
        struct timespec pause = {static_cast<time_t>(millis / 1000), (millis % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        return set;
    }
    struct pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, millis) == -1 && errno != EINTR)
        Logger::getInstance()->error("poll: %s", std::strerror(errno));
    return set;
}
