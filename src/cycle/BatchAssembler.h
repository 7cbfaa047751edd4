// BatchAssembler: one batch cycle. Reads each message of the cycle as a
// probe record (RecordReader), rejects (and in debug mode dumps, through
// RejectedDump) what is no record, puts each record into the batch of its
// application key through the RecordMapper, then hands one batch per
// application key ever seen to the upload, in ascending key order: a record
// batch for a key that had records in the cycle, an envelope batch (ids,
// host and samples only) for the others. Every batch carries all of the
// cycle's host samples. What became of each batch is recorded in the
// BatchLedger.
//
// Keeps from cycle to cycle: the batch ids, the agent's id and the known
// application keys. Each message is released as soon as it is mapped, each
// record is encoded onto its batch as soon as it is mapped (StreamedBatch),
// and each batch's bytes are released when its upload returns; the heap
// follows the work (HeapPolicy).
// Not thread safe: sender thread only.
#ifndef KELVO_BATCH_ASSEMBLER_H
#define KELVO_BATCH_ASSEMBLER_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cycle/HeapPolicy.h"
#include "cycle/RejectedDump.h"
#include "cycle/StreamedBatch.h"
#include "delivery/BatchLedger.h"
#include "delivery/BatchUploader.h"
#include "host/SystemBean.h"
#include "rawdata.pb.h"
#include "settings/Configuration.h"

struct AgentCounters;
class Clock;
class RecordMapper;
class RecordReader;

class BatchAssembler {
public:
    // The mapper, the upload, the ledger, the clock and the counters must
    // outlive the assembler. Reads `system_sample_enable` (one log line) and
    // `offline_log_dir` (the prefix of the dump files) from the
    // configuration. Counts mapped, skipped and rejected messages and the
    // failed cycles in a row, and records every batch it makes in the
    // ledger.
    BatchAssembler(const Configuration& configuration, RecordMapper& mapper, BatchUploader& uploader,
                   BatchLedger& ledger, Clock& clock, AgentCounters& counters);
    ~BatchAssembler();
    BatchAssembler(const BatchAssembler&) = delete;
    BatchAssembler& operator=(const BatchAssembler&) = delete;

    // One batch cycle on the cycle's messages and samples, both newest
    // first. Returns when every batch has been handed to the upload, with
    // what became of them. The messages are consumed: each is freed once
    // mapped. The deadline (wall-clock milliseconds of the clock; the last
    // cycle at shutdown) goes to the upload, which ends every attempt of
    // the cycle by it.
    CycleResult send(std::vector<std::string> messages, const std::vector<SystemBean>& samples,
                     int64_t deadlineMillis = BatchUploader::kNoDeadline);

private:
    using Batches = std::unordered_map<std::string, StreamedBatch>;

    // Maps every message, freeing each one; returns the bytes they held.
    size_t mapMessages(std::vector<std::string>& messages, const std::vector<SystemBean>& samples,
                       Batches& batches);
    void mapMessage(const std::string& message, const std::vector<SystemBean>& samples, Batches& batches);
    // A parsed record's root object, through JsonView or FastView.
    template <typename View>
    void mapRecord(const View& root, const std::vector<SystemBean>& samples, Batches& batches);
    void rejectMessage(const std::string& message, const std::string& errorText);
    // Finishes the batch of `appKey` (an envelope batch when the cycle made
    // none), hands it to the upload and records the outcome.
    void deliverBatch(const std::string& appKey, Batches& batches, const std::vector<SystemBean>& samples);
    StreamedBatch takeBatch(const std::string& appKey, Batches& batches, const std::vector<SystemBean>& samples);
    StreamedBatch createBatch(bool recordBatch, const std::vector<SystemBean>& samples);
    // The end of every cycle, with the bytes of messages it mapped.
    void endCycle(size_t cycleBytes);

    Configuration configuration;  // own copy, never changed
    RecordMapper& mapper;         // not owned
    BatchUploader& uploader;      // not owned
    Clock& clock;                 // not owned
    AgentCounters& counters;      // not owned
    BatchLedger& ledger;          // not owned
    std::unique_ptr<RecordReader> reader;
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
