// WakeSignal: a one-way, sticky wake-up for a thread that waits with a
// time-out. Once notified it stays notified, so a notification that comes
// before the wait is never lost. Built on an eventfd: no lock, and notify()
// is async-signal-safe.
//
// Threads: notify() and isSet() from any thread; waitOnce() from the one
// thread that waits (the sender thread in the agent, through the clock's
// sleepSecondsOrWoken, which keeps the time).
#ifndef KELVO_WAKE_SIGNAL_H
#define KELVO_WAKE_SIGNAL_H

#include <atomic>
#include <cstdint>

class WakeSignal {
public:
    // Logs the failed call when no eventfd can be made; the waits are then
    // plain sleeps that a notification does not cut short.
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void notify();
    bool isSet() const { return set.load(); }
    // Waits at most `millis` milliseconds (0 to INT_MAX) for a notification;
    // returns isSet(). It may return early, before either, when a signal
    // interrupts the wait: the caller, which keeps the time, waits again.
    bool waitOnce(int millis);

private:
    std::atomic<bool> set{false};
    int fd;  // the eventfd; -1 when it could not be made
};

#endif
