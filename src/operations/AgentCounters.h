// AgentCounters: what the agent has done with every message and batch since
// it started, for the accounting line of each cycle and the status
// endpoint. Every counter is atomic: the connection threads, the listener
// and the sender add to them without a lock, any thread may read them.
// Counters only grow; the gauges (marked) go up and down.
//
// The message identity that holds at the end of every cycle:
//   received = mapped + skipped + rejected + dropped_too_large
//            + dropped_queue_full + stored_offline + queued
// An unfinished message dropped for its silence (dropped_unfinished) never
// ended, so it was never received and stays outside the identity, like the
// unfinished bytes of a probe that hangs up.
// and the batch identity: every batch made in a cycle, or found in the spool
// at start, is delivered, given up, still kept, or with the delivery thread:
//   batches_made + batches_recovered
//       = batches_sent + batches_failed + retry_batches + delivery_batches
// and the same for the records those batches carry:
//   mapped + records_recovered
//       = records_sent + records_failed + retry_records + delivery_records
// The batch and record counters (with the gauges of kept, spooled and
// waiting batches, failed_cycles_in_row and last_upload_millis) move only
// through the BatchLedger, which keeps both.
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
    // Unfinished messages dropped with their connection after no byte of
    // them came for partial_message_timeout; not in received.
    Counter dropped_unfinished{0};

    // Batches; moved only by the BatchLedger.
    Counter batches_sent{0};    // delivered, at once or after a retry
    Counter batches_failed{0};  // given up: every kind of drop below, and not encodable
    Counter batches_kept{0};    // put aside for a later attempt (spool or memory), once each
    Counter batches_recovered{0};         // found in the spool at start, left by an earlier run
    Counter batches_retried{0};           // attempts to deliver a kept batch
    Counter batches_sent_after_retry{0};  // delivered after being kept (also in batches_sent)
    Counter batches_refused{0};           // refused for good by the collector, a 4xx (also in batches_failed)
    Counter batches_dropped_full{0};      // pushed out of a full retry buffer or spool (also in batches_failed)
    Counter batches_dropped_bad_spool{0};  // spool file unreadable when its turn came (also in batches_failed)
    Counter batches_made{0};              // made by the send cycles and handed to the delivery thread
    Counter batches_spilled{0};           // written to the spool before their delivery ended (spill, "always")
    // Undelivered at shutdown and not writable to the spool (also in batches_failed).
    Counter batches_lost_at_stop{0};
    // The records (transactions) of those batches.
    Counter records_recovered{0};  // in the batches found in the spool at start
    Counter records_sent{0};       // delivered
    Counter records_failed{0};     // in batches given up

    // Gauges.
    std::atomic<int64_t> queued{0};        // messages waiting in the queue
    std::atomic<int64_t> queued_bytes{0};  // their bytes
    // Memory held by the unfinished messages of all connections (their
    // buffers' room), bounded by max_pending_bytes (PendingBudget).
    std::atomic<int64_t> pending_bytes{0};
    std::atomic<int64_t> open_connections{0};
    std::atomic<int64_t> last_upload_millis{0};  // wall clock of the last delivered batch; 0: none yet (BatchLedger)
    // Send cycles in a row that handed batches to the delivery thread while
    // no batch was delivered since the cycle before (BatchLedger: judged at
    // each hand-over); back to 0 with any delivered batch, retries
    // included. The status endpoint's health answer reads it.
    std::atomic<int64_t> failed_cycles_in_row{0};
    std::atomic<int64_t> retry_batches{0};       // batches kept for a later attempt (BatchLedger)
    std::atomic<int64_t> retry_buffer_bytes{0};  // encoded bytes of those kept in memory
    std::atomic<int64_t> spool_bytes{0};         // bytes of the spool files of those kept on disk
    // Batches handed to the delivery thread and not yet delivered, given up
    // or kept: waiting in memory, or under way (BatchLedger).
    std::atomic<int64_t> delivery_batches{0};
    std::atomic<int64_t> delivery_records{0};
    std::atomic<int64_t> retry_records{0};   // records of the kept batches (BatchLedger)
    // Batches with a spool file (kept, or spilled while waiting), and their
    // records (BatchLedger).
    std::atomic<int64_t> spool_batches{0};
    std::atomic<int64_t> spool_records{0};
};

#endif
