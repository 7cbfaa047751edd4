// System: the host sampler. Once per system_sample_interval it measures CPU
// shares over a one-second window, the load averages and RAM/swap figures,
// and appends one SystemBean to the shared system-sample queue. Also home of
// SystemUtils (the cached host name).
//
// Threads: the owner constructs the sampler and calls start(); everything
// else runs on the sampler thread, except stop(), which any thread may call.
// The collect* operations may also be called directly on a sampler that was
// never started (tests).
#ifndef KELVO_SYSTEM_H
#define KELVO_SYSTEM_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ConfigProperty.h"
#include "Thread.h"

// One host sample; a plain value copied into and out of the queue. A figure
// that could not be read stays 0.
struct SystemBean {
    double loadAvg1 = 0;
    double loadAvg5 = 0;
    double loadAvg15 = 0;
    uint64_t memTotal = 0;   // bytes, as sysinfo reports them (unscaled)
    uint64_t memFree = 0;
    uint64_t swapTotal = 0;
    uint64_t swapFree = 0;
    double cpuUser = 0;      // percent of the one-second window; the four add up to 100
    double cpuNice = 0;
    double cpuSystem = 0;
    double cpuIdle = 0;
    int64_t timestamp = 0;   // ms since the epoch when the measurement began
};

// The kernel's user, nice, system and idle time counters, in clock ticks.
struct CpuReading {
    long double user = 0;
    long double nice = 0;
    long double system = 0;
    long double idle = 0;
};

class System : public Thread {
public:
    // The queue and the mutex belong to the caller and must outlive the sampler.
    System(Configuration configuration, std::vector<SystemBean>* systemSampleQueue,
           pthread_mutex_t* queueMutex);
    ~System() override;

    // Ends the loop after the sample and pause under way. Any thread; has no
    // effect before run() has started, since run() clears the request.
    void stop();

    // Fills every field of the sample but its timestamp; takes one second
    // (the CPU window). Returns 0.
    int launch(SystemBean* sample);
    // Reads the CPU counters into the latest reading; null when they cannot
    // be read.
    const CpuReading* sampleCpuUsage();
    // Takes a fresh reading as the reference of the next CPU window.
    void initCpuUsageReference();
    // Waits one second, takes a second reading and fills the four CPU shares
    // of the window since the reference.
    void collectCpuUsage(SystemBean* sample);
    void collectCpuLoadAvg(SystemBean* sample);
    void collectMem(SystemBean* sample);

protected:
    // One sample per system_sample_interval seconds until stop().
    void run() override;

    // Seams for tests, so that a sampler need not wait real seconds, read the
    // real clock or the real counters.
    virtual void sleepSeconds(unsigned seconds);
    virtual int64_t currentTimeMillis();
    virtual const char* statPath() const;

private:
    std::atomic<bool> stopRequested;
    std::vector<SystemBean>* systemSampleQueue;  // guarded by *queueMutex
    pthread_mutex_t* queueMutex;
    Configuration configuration;

    // Sampler thread only from here on.
    CpuReading result;            // the latest reading
    CpuReading reference;         // the reading at the start of the window
    bool referenceValid = false;
    // A figure that cannot be read is reported once, not every sample.
    bool cpuWarned = false;
    bool memWarned = false;
    bool loadWarned = false;
};

namespace SystemUtils {
// The host name, read once and cached; empty (and read again on the next
// call) while the system cannot tell it. Sender thread only.
std::string getHostName();
}  // namespace SystemUtils

#endif
