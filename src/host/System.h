// System: the host sampler. Once per system_sample_interval (timed on the
// monotonic clock) it measures CPU shares over a one-second window, the load
// averages and RAM/swap figures, and appends one SystemBean, stamped with
// the wall clock, to the queue's sample list.
//
// Threads: the owner constructs the sampler and calls start(); everything
// else runs on the sampler thread, except stop(), which any thread may call.
// The collect* operations may also be called directly on a sampler that was
// never started (tests).
#ifndef KELVO_SYSTEM_H
#define KELVO_SYSTEM_H

#include <atomic>
#include <string>

#include "base/Thread.h"
#include "host/SampleSink.h"
#include "host/SystemBean.h"
#include "settings/Configuration.h"

class Clock;

// The kernel's user, nice, system and idle time counters, in clock ticks.
struct CpuReading {
    long double user = 0;
    long double nice = 0;
    long double system = 0;
    long double idle = 0;
};

class System : public Thread {
public:
    // The queue and the clock belong to the caller and must outlive the
    // sampler. `statPath` is the kernel's counter file (tests give another).
    System(Configuration configuration, SampleSink& queue, Clock& clock,
           std::string statPath = "/proc/stat");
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

private:
    // Moves `*due` (monotonic millis) on by one period and returns the
    // seconds to sleep until then; 0, restarting the grid at now, when that
    // time has passed.
    int64_t pauseUntil(int64_t* due, int64_t periodMillis);

    std::atomic<bool> stopRequested;
    SampleSink& queue;  // not owned; the agent's MessageQueue
    Clock& clock;         // not owned
    Configuration configuration;
    std::string statPath;

    // Sampler thread only from here on.
    CpuReading result;            // the latest reading
    CpuReading reference;         // the reading at the start of the window
    bool referenceValid = false;
    // A figure that cannot be read is reported once, not every sample.
    bool cpuWarned = false;
    bool memWarned = false;
    bool loadWarned = false;
};

#endif
