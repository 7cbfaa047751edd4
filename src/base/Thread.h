// Thread: base of the agent's long-running workers (listener, sender,
// sampler). Each object owns one POSIX thread that runs the object's run().
#ifndef KELVO_THREAD_H
#define KELVO_THREAD_H

#include <pthread.h>

class Thread {
public:
    Thread();
    // Neither joins, detaches nor cancels: the owner keeps the object alive
    // for as long as its thread runs.
    virtual ~Thread();

    // Creates a joinable thread running run(); false when creation failed.
    // Called once per object, by the owner.
    bool start();
    // Waits for the thread started by start(). Only on a started thread.
    void join();
    // Waits at most `millis` milliseconds for the thread; true when it ended
    // (and was joined), false on time-out, after which the thread runs on and
    // may be waited for again. Only on a started thread, by its owner.
    bool joinWithin(long millis);
    // Gives up waiting for the thread: it runs on and nobody joins it (the
    // process is about to end). Only on a started, unjoined thread.
    void detach();

protected:
    virtual void run() = 0;

private:
    static void* threadEntry(void* object);

    pthread_t handle;  // zero until start() succeeds
};

#endif
