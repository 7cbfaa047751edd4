// BatchAssembler: one batch cycle. Reads each message of the cycle as a
// probe record (RecordReader), rejects (and in debug mode dumps, through
// RejectedDump) what is no record, puts each record into the batch of its
// application key through the RecordMapper, then hands one batch per
// application key ever seen to the delivery side (a BatchSink), moved, in
// ascending key order: a record batch for a key that had records in the
// cycle, an envelope batch (ids, host and samples only) for the others.
// Every batch carries all of the cycle's host samples. The sink records the
// batches it takes in the BatchLedger; the assembler records those that
// never get that far.
//
// Keeps from cycle to cycle: the batch ids, the agent's id and the known
// application keys. Each message is released as soon as it is mapped (and
// its block, the messages in it all mapped, goes back to the system), each
// record is encoded onto its batch as soon as it is mapped (StreamedBatch),
// and each batch's bytes leave with it to the sink; the heap follows the
// work (HeapPolicy).
// Not thread safe: sender thread only.
#ifndef KELVO_BATCH_ASSEMBLER_H
#define KELVO_BATCH_ASSEMBLER_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cycle/HeapPolicy.h"
#include "cycle/RejectedDump.h"
#include "cycle/StreamedBatch.h"
#include "delivery/BatchLedger.h"
#include "delivery/BatchSink.h"
#include "delivery/BatchUploader.h"
#include "host/SystemBean.h"
#include "intake/QueuedMessage.h"
#include "rawdata.pb.h"
#include "settings/Configuration.h"

struct AgentCounters;
class Clock;
class RecordMapper;
class RecordReader;

class BatchAssembler {
public:
    // The mapper, the sink, the ledger, the clock and the counters must
    // outlive the assembler. Reads `system_sample_enable` (one log line) and
    // `offline_log_dir` (the prefix of the dump files) from the
    // configuration. Counts mapped, skipped and rejected messages, and
    // records in the ledger every batch it makes that the sink never takes.
    BatchAssembler(const Configuration& configuration, RecordMapper& mapper, BatchSink& sink, BatchLedger& ledger,
                   Clock& clock, AgentCounters& counters);
    ~BatchAssembler();
    BatchAssembler(const BatchAssembler&) = delete;
    BatchAssembler& operator=(const BatchAssembler&) = delete;

    // One batch cycle on the cycle's messages and samples, both newest
    // first. Returns when every batch has been handed to the sink (and the
    // cycle's end said). The messages are consumed: each is let go of once
    // mapped. A deadline (the clock's monotonic reading; the last cycle at
    // shutdown) makes it the last: the sink is told to finish by then, and
    // send returns once it has.
    void send(QueuedMessages messages, const std::vector<SystemBean>& samples,
              int64_t deadlineMillis = BatchUploader::kNoDeadline);

private:
    using Batches = std::unordered_map<std::string, StreamedBatch>;

    // Maps every message, letting go of each one; returns the bytes they held.
    size_t mapMessages(QueuedMessages& messages, const std::vector<SystemBean>& samples,
                       Batches& batches);
    void mapMessage(std::string_view message, const std::vector<SystemBean>& samples, Batches& batches);
    // A parsed record's root object, through JsonView or FastView.
    template <typename View>
    void mapRecord(const View& root, const std::vector<SystemBean>& samples, Batches& batches);
    void rejectMessage(std::string_view message, const std::string& errorText);
    // Finishes the batch of `appKey` (an envelope batch when the cycle made
    // none) and hands it to the sink; one that cannot be is recorded lost.
    void deliverBatch(const std::string& appKey, Batches& batches, const std::vector<SystemBean>& samples);
    StreamedBatch takeBatch(const std::string& appKey, Batches& batches, const std::vector<SystemBean>& samples);
    StreamedBatch createBatch(bool recordBatch, const std::vector<SystemBean>& samples);
    // The end of every cycle, with the bytes of messages it mapped: the
    // sink hears of it (and of the deadline of the last one).
    void endCycle(size_t cycleBytes, int64_t deadlineMillis);

    Configuration configuration;  // own copy, never changed
    RecordMapper& mapper;         // not owned
    BatchSink& sink;              // not owned
    Clock& clock;                 // not owned
    AgentCounters& counters;      // not owned
    BatchLedger& ledger;          // not owned
    std::unique_ptr<RecordReader> reader;
    // The fields of the record being mapped, kept from record to record.
    struct RecordScratch;
    std::unique_ptr<RecordScratch> fields;
    RejectedDump dump;
    HeapPolicy heap;
    // Each record is mapped into this message and encoded onto its batch
    // from there; made anew every cycle, so one huge record does not keep
    // its memory for good.
    std::unique_ptr<org::kelvo::buffer::RawData> scratch;
    std::string agentId;          // made at construction, in every batch
    int64_t nextBatchId = 1;      // RawData.id of the next batch; never reset
    int64_t startTime = -1;       // ms; the time the first record batch was made, then fixed
    // Every application key ever seen; each gets a batch in every cycle.
    std::set<std::string> knownAppKeys;
};

#endif
