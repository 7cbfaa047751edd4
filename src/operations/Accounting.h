// Accounting: the per-cycle "Accounting:" log line that says what became of
// every probe message. After each cycle the sender logs the cycle's numbers
// (the change since the previous line) and the totals since start, both as
// key=value pairs in the order of one key table:
//
//   Accounting: cycle=12 received=1000 ... queued=0 | totals received=52000 ... queued=0
//
// Gauges (queued) show their current level in both parts. For the totals
//   received = mapped + skipped + rejected + dropped_too_large
//            + dropped_queue_full + stored_offline + queued
// holds whenever the snapshot was taken with the queue's counters in step
// (CountersInStep: the MessageQueue), and for batches and their records
//   batches_made + batches_recovered
//       = batches_sent + batches_failed + retry_batches + delivery_batches
//   mapped + records_recovered
//       = records_sent + records_failed + retry_records + delivery_records
// whenever it was taken with the batch counters in step too (the
// BatchLedger, which holds the queue's lock as well).
//
// Not thread safe: the sender thread owns the object; the static helpers may
// be used anywhere.
#ifndef KELVO_ACCOUNTING_H
#define KELVO_ACCOUNTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AgentCounters;
class CountersInStep;

class Accounting {
public:
    // Adding a counter to the line is one entry of the key table in
    // Accounting.cpp.
    static size_t keyCount();

    // Every key's value at one moment, in table order.
    struct Snapshot {
        Snapshot();
        std::vector<int64_t> values;  // keyCount() of them
        // The value of `key`; 0 for a name not in the table.
        int64_t get(const std::string& key) const;
    };

    // The queue must outlive the object; its counters are read in step.
    explicit Accounting(CountersInStep& queue);

    // Takes a snapshot, returns the next line (numbered from 1) and keeps the
    // snapshot as the base of the next line.
    std::string nextLine();
    // The latest snapshot taken by nextLine (all zero before the first).
    const Snapshot& last() const { return previous; }

    static Snapshot snapshotOf(const AgentCounters& counters);
    static std::string format(uint64_t cycle, const Snapshot& before, const Snapshot& now);
    // Whether the totals of `now` satisfy the message identity above.
    static bool balanced(const Snapshot& now);
    // Whether they satisfy the batch and record identities.
    static bool batchesBalanced(const Snapshot& now);
    // The key names, in table order.
    static const char* keyName(size_t index);

private:
    CountersInStep& queue;  // not owned
    Snapshot previous;
    uint64_t cycle = 0;
};

#endif
