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

protected:
    virtual void run() = 0;

private:
    static void* threadEntry(void* object);

    pthread_t handle;  // zero until start() succeeds
};

#endif
