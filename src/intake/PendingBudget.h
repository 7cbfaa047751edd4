// PendingBudget: the one bound on the memory that unfinished probe messages
// hold across all connections (max_pending_bytes). Each connection's framer
// takes room from it before its message under way grows and gives the room
// back when the message is delivered or dropped, so a crowd of probes that
// each keep a large message open costs at most the bound, not
// max_connections times max_message_bytes.
//
// The level is the agent's pending_bytes gauge itself: what the Accounting
// line and /metrics show is what the bound is checked against.
//
// Threads: any number of connection threads call tryTake and give at once;
// both are lock-free (one atomic).
#ifndef KELVO_PENDING_BUDGET_H
#define KELVO_PENDING_BUDGET_H

#include <atomic>
#include <cstdint>

class PendingBudget {
public:
    // `level` (the pending_bytes gauge) must outlive the budget and start at
    // 0; `limit` is the most it may reach.
    PendingBudget(std::atomic<int64_t>& level, int64_t limit) : level(level), limit(limit) {}
    PendingBudget(const PendingBudget&) = delete;
    PendingBudget& operator=(const PendingBudget&) = delete;

    // Takes `bytes` (0 or more) when the level stays within the limit;
    // false, taking nothing, when it would not.
    bool tryTake(int64_t bytes);
    // Gives back bytes taken earlier.
    void give(int64_t bytes);

    int64_t held() const { return level.load(); }
    int64_t maxBytes() const { return limit; }

private:
    std::atomic<int64_t>& level;
    const int64_t limit;
};

#endif
