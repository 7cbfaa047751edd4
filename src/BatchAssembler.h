// BatchAssembler: one batch cycle. Parses each message of the cycle as a
// probe record (the fast reader first, jsoncpp for whatever it declines),
// rejects (and in debug mode dumps) what does not parse, puts
// each record into the batch of its application key through the
// RecordMapper, then hands one batch per application key ever seen to the
// upload, in ascending key order: a record batch for a key that had records
// in the cycle, an envelope batch (ids, host and samples only) for the
// others. Every batch carries all of the cycle's host samples.
//
// Keeps from cycle to cycle: the batch ids, the agent's id and the known
// application keys. Each message is released as soon as it is mapped, each
// record is encoded onto its batch as soon as it is mapped (StreamedBatch),
// and each batch's bytes are released when its upload returns; after a
// cycle that handled many bytes, freed memory is given back to the system.
// Not thread safe: sender thread only.
#ifndef KELVO_BATCH_ASSEMBLER_H
#define KELVO_BATCH_ASSEMBLER_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Configuration.h"
#include "StreamedBatch.h"
#include "SystemBean.h"
#include "rawdata.pb.h"

namespace Json {
class Reader;
class Value;
}
struct AgentCounters;
class BatchUploader;
class Clock;
class FastRecordReader;
class RecordMapper;

// What one cycle did with its batches: delivered, not delivered (failed or
// refused), and not tried because the cycle's deadline had passed; with the
// records (transactions) they carried.
struct CycleResult {
    long batchesSent = 0;
    long recordsSent = 0;
    long batchesFailed = 0;
    long recordsFailed = 0;
    long batchesKept = 0;      // kept by the upload for a later attempt (retry, spool)
    long recordsKept = 0;
    long batchesNotTried = 0;  // no time left: also among batchesFailed or batchesKept
    long recordsNotTried = 0;
};

class BatchAssembler {
public:
    static constexpr int64_t kNoDeadline = 0;

    // The mapper, the upload, the clock and the counters must outlive the
    // assembler. Reads `system_sample_enable` (one log line) and
    // `offline_log_dir` (the prefix of the dump files) from the
    // configuration. Counts mapped, skipped and rejected messages, sent
    // and failed batches, and the failed cycles in a row.
    BatchAssembler(const Configuration& configuration, RecordMapper& mapper, BatchUploader& uploader, Clock& clock,
                   AgentCounters& counters);
    ~BatchAssembler();
    BatchAssembler(const BatchAssembler&) = delete;
    BatchAssembler& operator=(const BatchAssembler&) = delete;

    // One batch cycle on the cycle's messages and samples, both newest
    // first. Returns when every batch has been handed to the upload. The
    // messages are consumed: each is freed once mapped.
    // With a deadline (wall-clock milliseconds of the clock; the last cycle
    // at shutdown), each upload gets only the time left, and the batches
    // still waiting when it has passed are not tried: kept when the upload
    // keeps batches, else counted as failed.
    CycleResult send(std::vector<std::string> messages, const std::vector<SystemBean>& samples,
                     int64_t deadlineMillis = kNoDeadline);

    // Freed memory is given back to the system when a cycle maps less than
    // an eighth of the bytes of the largest cycle since the last time, if
    // that one mapped at least this many. Not during a cycle: a trim walks every
    // malloc arena with each one locked in turn, so its cost grows with the
    // heap and it holds up the connection threads meanwhile.
    static constexpr size_t kTrimAfterBytes = 16 << 20;
    // A cycle that maps at least this many bytes, more than twice the last
    // cycle's, also gives the memory of its messages back as soon as they
    // are all mapped, before the batches' bytes are made.
    static constexpr size_t kBurstBytes = 64 << 20;

    // Sets the process's allocator for the cycle's way of using memory: a
    // cycle builds and frees tens of megabytes at once, and glibc's own
    // policy would give the top of the heap back after every cycle and take
    // it again, one page fault at a time, in the next (this tripled the CPU
    // of a cycle). Memory is given back when the work shrinks instead (see
    // kTrimAfterBytes), from one heap shared by all threads.
    // Call once, from main, before any thread starts.
    static void tuneAllocator();

    // Appends a rejected message to the day's dump file.
    void save_json_to_disk(const std::string& message, const std::string& errorText);

    // Made at construction, carried by every batch.
    const std::string& getAgentId() const { return agentId; }

private:
    using Batches = std::unordered_map<std::string, StreamedBatch>;

    void mapMessage(const std::string& message, const std::vector<SystemBean>& samples, Json::Reader& reader,
                    Json::Value& root, Batches& batches);
    // A parsed record's root object, through JsonView or FastView.
    template <typename View>
    void mapRecord(const View& root, const std::vector<SystemBean>& samples, Batches& batches);
    void rejectMessage(const std::string& message, const std::string& errorText);
    // After every cycle, with the bytes of messages it mapped (see
    // kTrimAfterBytes).
    void followTheWork(size_t cycleBytes);
    StreamedBatch createBatch(bool recordBatch, const std::vector<SystemBean>& samples);

    Configuration configuration;  // own copy, never changed
    RecordMapper& mapper;         // not owned
    BatchUploader& uploader;      // not owned
    Clock& clock;                 // not owned
    AgentCounters& counters;      // not owned
    std::unique_ptr<FastRecordReader> fastReader;
    // Each record is mapped into this message and encoded onto its batch
    // from there; made anew every cycle, so one huge record does not keep
    // its memory for good.
    std::unique_ptr<org::kelvo::buffer::RawData> scratch;
    // The buffer of the last batch's bytes, for the next one; given back
    // with the rest when the work shrinks.
    std::string spareBytes;
    std::string agentId;          // made at construction, in every batch
    int64_t nextBatchId = 1;      // RawData.id of the next batch; never reset
    size_t largeCycleBytes = 0;   // the largest cycle's bytes since memory was last given back
    size_t lastCycleBytes = 0;    // the bytes of messages the last cycle mapped
    int64_t startTime = -1;       // ms; the time the first record batch was made, then fixed
    // Every application key ever seen; each gets a batch in every cycle.
    std::set<std::string> knownAppKeys;
};

#endif
