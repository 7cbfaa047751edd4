// ShutdownSignals: how the agent hears that it must stop. SIGTERM and SIGINT
// are blocked in every thread and taken with sigwait, so no work of the
// shutdown runs in a signal handler: the main thread waits for the first
// one, then a small watcher thread ends the process at once on a second.
//
// Threads: block() on the main thread before any other thread starts (new
// threads inherit the mask); waitForSignal() and armForcedStop() on the main
// thread.
#ifndef KELVO_SHUTDOWN_SIGNALS_H
#define KELVO_SHUTDOWN_SIGNALS_H

class ShutdownSignals {
public:
    // Blocks SIGTERM and SIGINT in the calling thread; false, logged, when
    // the mask cannot be set.
    static bool block();
    // Waits for SIGTERM or SIGINT; returns its number.
    static int waitForSignal();
    // From now on, a SIGTERM or SIGINT logs one line and ends the process at
    // once with status 128 + the signal's number. Starts a detached thread;
    // false, logged, when it cannot.
    static bool armForcedStop();
    // "SIGTERM", "SIGINT", or "signal" for any other.
    static const char* name(int signal);
};

#endif
