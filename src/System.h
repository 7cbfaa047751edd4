// System: the host sampler. Once per system_sample_interval it measures CPU
// shares over a one-second window, the load averages and RAM/swap figures,
// and appends one SystemBean to the shared system-sample queue. Also home of
// SystemUtils (the cached host name).
#ifndef KELVO_SYSTEM_H
#define KELVO_SYSTEM_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ConfigProperty.h"
#include "Thread.h"

// One host sample; a plain value copied into and out of the queue.
struct SystemBean {
    double loadAvg1 = 0;
    double loadAvg5 = 0;
    double loadAvg15 = 0;
    uint64_t memTotal = 0;   // bytes, as sysinfo reports them (unscaled)
    uint64_t memFree = 0;
    uint64_t swapTotal = 0;
    uint64_t swapFree = 0;
    double cpuUser = 0;      // percent of the one-second window
    double cpuNice = 0;
    double cpuSystem = 0;
    double cpuIdle = 0;
    int64_t timestamp = 0;   // ms since the epoch when the measurement began
};

class System : public Thread {
public:
    // The queue and the mutex belong to the caller and must outlive the sampler.
    System(Configuration configuration, std::vector<SystemBean>* systemSampleQueue,
           pthread_mutex_t* queueMutex);
    ~System() override;

    // Ends the loop after the sample and pause under way. Any thread.
    void stop();

protected:
    void run() override;

private:
    std::atomic<bool> stopRequested;
    std::vector<SystemBean>* systemSampleQueue;  // guarded by *queueMutex
    pthread_mutex_t* queueMutex;
    Configuration configuration;
};

namespace SystemUtils {
// The host name, read once and cached. Sender thread only.
std::string getHostName();
}  // namespace SystemUtils

#endif
