#include "host/System.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/Clock.h"
#include "base/Logger.h"

System::System(Configuration configuration, SampleSink& queue, Clock& clock, std::string statPath)
    : stopRequested(false),
      queue(queue),
      clock(clock),
      configuration(configuration),
      statPath(std::move(statPath)) {}

System::~System() {}

void System::stop() { stopRequested = true; }

void System::run() {
    stopRequested = false;
    // An interval below 1 must not become a negative (as unsigned:
    // near-endless) pause: such a sampler samples once a second, the CPU
    // window's length.
    const int interval = configuration.system_sample_interval;
    const int64_t periodMillis = interval > 1 ? static_cast<int64_t>(interval) * 1000 : 0;
    // Samples are due on a grid of the monotonic clock, so a step of the
    // wall clock neither delays one nor brings one forward; their timestamps
    // stay the wall clock's.
    int64_t due = clock.monotonicMillis();
    while (!stopRequested) {
        SystemBean sample;
        sample.timestamp = clock.nowMillis();
        launch(&sample);
        queue.appendSample(sample);
        Logger::getInstance()->debug("Collecting system metrics... ");
        clock.sleepSeconds(pauseUntil(&due, periodMillis));
    }
}

int64_t System::pauseUntil(int64_t* due, int64_t periodMillis) {
    *due += periodMillis;
    const int64_t left = *due - clock.monotonicMillis();
    if (left <= 0) {
        // The sample took the whole period (a stalled /proc read, a
        // suspended host): the next one starts now, and the grid with it.
        *due -= left;
        return 0;
    }
    // Whole seconds, rounded up: never sooner than due.
    return (left + 999) / 1000;
}

int System::launch(SystemBean* sample) {
    initCpuUsageReference();
    collectMem(sample);
    collectCpuLoadAvg(sample);
    collectCpuUsage(sample);
    return 0;
}

const CpuReading* System::sampleCpuUsage() {
    FILE* file = std::fopen(statPath.c_str(), "r");
    if (file == nullptr) return nullptr;
    // The first line is the aggregate of all CPUs: "cpu user nice system idle
    // iowait ...". Time in iowait, irq, softirq and steal is left out, so the
    // four shares always add up to 100.
    char label[64];
    CpuReading reading;
    const int fields = std::fscanf(file, "%63s %Lf %Lf %Lf %Lf", label, &reading.user,
                                   &reading.nice, &reading.system, &reading.idle);
    std::fclose(file);
    if (fields != 5) return nullptr;
    result = reading;
    return &result;
}

void System::initCpuUsageReference() {
    const CpuReading* reading = sampleCpuUsage();
    referenceValid = reading != nullptr;
    if (referenceValid) reference = *reading;
}

void System::collectCpuUsage(SystemBean* sample) {
    clock.sleepSeconds(1);
    const CpuReading* latest = sampleCpuUsage();
    if (latest == nullptr || !referenceValid) {
        sample->cpuUser = sample->cpuNice = sample->cpuSystem = sample->cpuIdle = 0;
        if (!cpuWarned) {
            Logger::getInstance()->warn("Cannot read the CPU counters from %s; CPU shares are sent as 0",
                                        statPath.c_str());
            cpuWarned = true;
        }
        return;
    }
    const long double total = (latest->user + latest->nice + latest->system + latest->idle) -
                              (reference.user + reference.nice + reference.system + reference.idle);
    // No counter moved (or the counters went backwards): nothing ran, so the
    // window was idle, instead of 0/0.
    if (!(total > 0)) {
        sample->cpuUser = sample->cpuNice = sample->cpuSystem = 0;
        sample->cpuIdle = 100;
        return;
    }
    sample->cpuUser = static_cast<double>((latest->user - reference.user) * 100 / total);
    sample->cpuNice = static_cast<double>((latest->nice - reference.nice) * 100 / total);
    sample->cpuSystem = static_cast<double>((latest->system - reference.system) * 100 / total);
    sample->cpuIdle = static_cast<double>((latest->idle - reference.idle) * 100 / total);
}

void System::collectCpuLoadAvg(SystemBean* sample) {
    double loads[3] = {0, 0, 0};
    if (getloadavg(loads, 3) != 3) {
        loads[0] = loads[1] = loads[2] = 0;
        if (!loadWarned) {
            Logger::getInstance()->warn("Cannot read the load averages; they are sent as 0");
            loadWarned = true;
        }
    }
    sample->loadAvg1 = loads[0];
    sample->loadAvg5 = loads[1];
    sample->loadAvg15 = loads[2];
}

void System::collectMem(SystemBean* sample) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        const int error = errno;
        sample->memTotal = sample->memFree = sample->swapTotal = sample->swapFree = 0;
        if (!memWarned) {
            char reason[128];
            Logger::getInstance()->warn("sysinfo: %s; memory figures are sent as 0",
                                        strerror_r(error, reason, sizeof reason));
            memWarned = true;
        }
        return;
    }
    // Sent as the kernel gives them; on 64-bit Linux the unit is one byte.
    sample->memTotal = info.totalram;
    sample->memFree = info.freeram;
    sample->swapTotal = info.totalswap;
    sample->swapFree = info.freeswap;
}

