// StatusReport: the texts of the status endpoint, made from the agent's
// counters, the sender's timings and the process's own figures: the metrics
// in the Prometheus text exposition format (0.0.4) and the health answer.
// Kept apart from the HTTP server so that the texts can be checked without a
// socket.
//
// Any thread: both functions only read atomics (and, for the process
// metrics, files under /proc).
#ifndef KELVO_STATUS_REPORT_H
#define KELVO_STATUS_REPORT_H

#include <string>

struct AgentCounters;
class SenderStats;

namespace StatusReport {

// Send cycles in a row without a delivered batch after which the agent
// reports itself failing.
constexpr int kFailingCycles = 3;

// Every metric, each preceded by its HELP and TYPE lines; ends with a
// newline.
std::string metrics(const AgentCounters& counters, const SenderStats& stats);

struct Health {
    int status;        // HTTP status: 200 or 503
    std::string body;  // one JSON object
};

// {"status":"ok"} while the agent delivers; {"status":"stopping"} once a
// shutdown began; {"status":"failing","reason":...} after kFailingCycles
// cycles in a row that delivered nothing, with the number of those cycles,
// the first of them as the Accounting line numbers it and when it began,
// and the time of the last delivered batch (null before the first).
Health health(const AgentCounters& counters, const SenderStats& stats, bool stopping);

}  // namespace StatusReport

#endif
