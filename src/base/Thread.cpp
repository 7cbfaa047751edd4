/*
 * Runs a derived object's run() on a POSIX thread; start() fills the handle that join(),
 * joinWithin() and detach() then use.
 */
#include "base/Thread.h"

#include <ctime>

Thread::Thread() : handle(0) {}

Thread::~Thread() {}

bool Thread::start() {
    return pthread_create(&handle, nullptr, &Thread::threadEntry, this) == 0;
}

void Thread::join() { pthread_join(handle, nullptr); }

void* Thread::threadEntry(void* object) {
    static_cast<Thread*>(object)->run();
    return nullptr;
}

bool Thread::joinWithin(long millis) {
    // The time-out of pthread_timedjoin_np is a point on the wall clock.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += millis / 1000;
    until.tv_nsec += (millis % 1000) * 1000000L;
    // From 10.7 s, 1500 ms gives 11 s and 1200000000 ns, carried to 12.2 s; tv_nsec must stay
    // below one second.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(handle, nullptr, &until) == 0;
}

void Thread::detach() { pthread_detach(handle); }
