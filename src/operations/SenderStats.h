// SenderStats: what the sender thread's work costs, and since when it has
// been failing, for the status endpoint: how long each send cycle and each
// upload take (histograms), the bytes the uploads handed to the collector,
// the records of the cycle under way, and the cycle and time at which the
// present run of cycles without a delivered batch began.
//
// One instance for the process, made by main and handed to the sender, the
// collector upload and the status endpoint. Times are read from the Clock:
// durations on its monotonic reading, the start of a failing run on the wall
// clock.
//
// Threads: the sender thread records cycles (Cycle), the delivery thread
// uploads (uploaded()); any thread reads the fields, which are atomics.
#ifndef KELVO_SENDER_STATS_H
#define KELVO_SENDER_STATS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "operations/Histogram.h"

class Clock;
struct AgentCounters;

class SenderStats {
public:
    // `clock` must outlive the object.
    explicit SenderStats(Clock& clock);
    SenderStats(const SenderStats&) = delete;
    SenderStats& operator=(const SenderStats&) = delete;

    // Where an upload's time starts: the clock's monotonic reading, ms.
    int64_t startOfUpload() const;

    // One send cycle, from construction to destruction. It numbers the
    // cycle as the Accounting line does (from 1), keeps its records in
    // cycleRecords while it runs, and at its end records its time and reads
    // the counters' failed_cycles_in_row to tell when a run of failed
    // cycles began or ended. Sender thread only.
    class Cycle {
    public:
        Cycle(SenderStats& stats, const AgentCounters& counters);
        ~Cycle();
        Cycle(const Cycle&) = delete;
        Cycle& operator=(const Cycle&) = delete;
        // The cycle took `records` messages from the queue.
        void took(size_t records);

    private:
        SenderStats& stats;
        const AgentCounters& counters;
        uint64_t number;
        int64_t startedMonotonic;  // ms
        int64_t startedMillis;     // wall clock
    };

    // One transfer to the collector, started at `started` (startOfUpload())
    // and ended now, that handed over `bytes` of the batch. Every attempt
    // counts, delivered or not. Delivery thread only.
    void uploaded(int64_t started, int64_t bytes);

    Histogram cycleSeconds;   // every send cycle, offline ones included
    Histogram uploadSeconds;  // every transfer
    std::atomic<uint64_t> uploadedBytes{0};
    std::atomic<int64_t> cycleRecords{0};     // of the cycle under way; 0 between cycles
    std::atomic<uint64_t> cycles{0};          // cycles begun
    // The run of cycles without a delivered batch that is still going on:
    // the number of its first cycle and the wall-clock time that cycle
    // began; 0 when there is none.
    std::atomic<uint64_t> firstFailedCycle{0};
    std::atomic<int64_t> failingSinceMillis{0};

private:
    // A cycle's end, with the failed cycles in a row it left behind.
    void ended(uint64_t number, int64_t startedMillis, int64_t failedInRow);

    Clock& clock;
    int64_t lastFailedInRow = 0;  // sender thread only
};

#endif
