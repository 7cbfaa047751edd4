// SystemBean: one sample of the host, as the sampler measures it and the
// batches carry it. A plain value, copied into and out of the queue.
#ifndef KELVO_SYSTEM_BEAN_H
#define KELVO_SYSTEM_BEAN_H

#include <cstdint>

// A figure that could not be read stays 0.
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

#endif
