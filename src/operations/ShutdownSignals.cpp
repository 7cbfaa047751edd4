/*
 * Both stop signals stay blocked, so one that arrives remains pending until a thread collects it
 * with sigwait. Blocking has to come first, since an unblocked signal would end the process by its
 * default action. The main wait and the watcher thread share one wait function, so the watcher
 * must start only after the first signal was taken.
 */
#include "operations/ShutdownSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/Logger.h"

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void* forcedStopWatcher(void*) {
    const int signal = ShutdownSignals::waitForSignal();
    Logger::getInstance()->warn("%s during the shutdown; the agent stops at once", ShutdownSignals::name(signal));
    // _exit skips exit handlers and does not flush stdio, so buffered output is written out first.
    std::fflush(nullptr);
    // SIGINT (2) gives 130, SIGTERM (15) gives 143.
    _exit(128 + signal);
}

}  // namespace

bool ShutdownSignals::block() {
    const sigset_t set = stopSignals();
    // The error number is the return value, not errno.
    const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (error != 0) {
        Logger::getInstance()->error("pthread_sigmask: %s", std::strerror(error));
        return false;
    }
    return true;
}

int ShutdownSignals::waitForSignal() {
    const sigset_t set = stopSignals();
    for (;;) {
        int signal = 0;
        const int error = sigwait(&set, &signal);
        if (error == 0) return signal;
        Logger::getInstance()->error("sigwait: %s", std::strerror(error));
    }
}

bool ShutdownSignals::armForcedStop() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nothing joins the watcher, so it is detached.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, &forcedStopWatcher, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        Logger::getInstance()->error("pthread_create of the signal watcher: %s", std::strerror(error));
        return false;
    }
    return true;
}

const char* ShutdownSignals::name(int signal) {
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGINT) return "SIGINT";
    return "signal";
}
