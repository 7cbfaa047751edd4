// CountersInStep: a holder of the agent's counters that can show them at one
// moment, with the counters that move together (received with queued,
// stored_offline with queued) in step. The MessageQueue is the one holder;
// the Accounting line reads through this, so it needs nothing else of the
// queue.
#ifndef KELVO_COUNTERS_IN_STEP_H
#define KELVO_COUNTERS_IN_STEP_H

#include <functional>

struct AgentCounters;

class CountersInStep {
public:
    virtual ~CountersInStep() = default;
    // Runs `read` while the counters cannot move in between; `read` must not
    // call back into the holder. Any thread.
    virtual void readCountersInStep(const std::function<void(const AgentCounters&)>& read) = 0;
};

#endif
