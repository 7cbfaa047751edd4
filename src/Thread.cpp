/*
 * Starts and joins one POSIX thread, whose static entry function calls the object's virtual run().
 */
#include "Thread.h"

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
