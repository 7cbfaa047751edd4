// AgentCounters: what the agent has done with every message and batch since
// it started, for the accounting line of each cycle and the status
// endpoint. Every field is an atomic counter: the connection threads, the
// listener and the sender add to them without a lock, any thread may read
// them. Counters only grow; the gauges (marked) go up and down.
//
// The message identity that holds at the end of every cycle:
//   received = mapped + skipped + rejected + dropped_too_large
//            + dropped_queue_full + stored_offline + queued
#ifndef KELVO_AGENT_COUNTERS_H
#define KELVO_AGENT_COUNTERS_H

#include <atomic>
#include <cstdint>

struct AgentCounters {
    using Counter = std::atomic<uint64_t>;

    // Messages: complete (NUL-terminated) messages from probes and their
    // bytes, and where each one went.
    Counter received{0};
    Counter received_bytes{0};
    Counter mapped{0};              // became a transaction of a batch
    Counter skipped{0};             // empty, or a record without a script name
    Counter rejected{0};            // not JSON, or not a JSON object
    Counter dropped_too_large{0};   // longer than max_message_bytes
    Counter dropped_queue_full{0};  // did not fit in max_queue_bytes
    Counter stored_offline{0};      // written to the day's offline file
    Counter refused_connections{0};

    // Batches.
    Counter batches_sent{0};
    Counter batches_failed{0};

    // Gauges.
    std::atomic<int64_t> queued{0};        // messages waiting in the queue
    std::atomic<int64_t> queued_bytes{0};  // their bytes
    std::atomic<int64_t> open_connections{0};
    std::atomic<int64_t> last_upload_millis{0};  // wall clock of the last delivered batch; 0: none yet
    // Send cycles in a row that had batches to deliver and delivered none of
    // them; back to 0 with any delivered batch. Only the sender thread
    // writes it; the status endpoint's health answer reads it.
    std::atomic<int64_t> failed_cycles_in_row{0};
};

#endif
