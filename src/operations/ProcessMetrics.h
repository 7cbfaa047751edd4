// ProcessMetrics: the agent process's own figures as a monitoring system
// names them for any process: CPU time, resident and virtual memory, open
// and allowed file descriptors, and the start time. Read from /proc at the
// moment they are asked for, so a scrape shows the present.
//
// Any thread; each call reads the files afresh and keeps nothing.
#ifndef KELVO_PROCESS_METRICS_H
#define KELVO_PROCESS_METRICS_H

#include <cstdint>

namespace ProcessMetrics {

// A figure that could not be read stays negative and is left out of the
// metrics, rather than shown as a false 0.
struct Sample {
    double cpuSeconds = -1;        // user and system time of every thread
    int64_t residentBytes = -1;
    int64_t virtualBytes = -1;
    int64_t openFds = -1;
    int64_t maxFds = -1;           // the soft limit; the hard one when the soft is unlimited
    double startTimeSeconds = -1;  // since the epoch
};

Sample read();

}  // namespace ProcessMetrics

#endif
