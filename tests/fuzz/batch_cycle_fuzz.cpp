// Fuzzes one batch cycle of the sender on fuzzed probe messages, then a
// second cycle of the same messages on the same sender, which meets the
// state the first left behind (known application keys, request uuids, the
// class and method dictionaries).
//
// The input holds the messages separated by NULs, as a probe connection
// would deliver them. Every batch must be complete (all required fields set),
// encoded exactly as the library would encode it; each cycle hands over one batch per known key in ascending
// key order; the second cycle gives the same keys and as many transactions
// per key as the first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../support/QueuedTexts.h"
#include "../support/TestConfiguration.h"
#include "base/SystemClock.h"
#include "cycle/BatchAssembler.h"
#include "delivery/BatchLedger.h"
#include "delivery/BatchSink.h"
#include "FuzzSupport.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "operations/AgentCounters.h"
#include "rawdata.pb.h"
#include "settings/Configuration.h"

namespace {

using org::kelvo::buffer::RawData;

// What a cycle handed over: (application key, number of transactions).
using CycleOutcome = std::vector<std::pair<std::string, int>>;

// Checks and records every batch; aborts the run on a batch the collector
// could not be sent.
class CheckingUploader : public BatchSink {
public:
    void startCycle() { cycles.emplace_back(); }

    void take(EncodedBatch encoded) override {
        const std::string& appKey = encoded.appKey;
        RawData batch;
        if (!batch.ParseFromString(encoded.bytes.flat())) kelvo_fuzz::fail("an encoded batch does not decode");
        if (!batch.IsInitialized()) {
            std::fprintf(stderr, "batch of key \"%s\": %s\n", appKey.c_str(),
                         batch.InitializationErrorString().c_str());
            kelvo_fuzz::fail("a batch is missing required fields");
        }
        // Records are encoded one by one onto their batch: the result must
        // be the library's own encoding of the whole batch.
        if (encoded.bytes != batch.SerializePartialAsString())
            kelvo_fuzz::fail("a batch is not encoded as the library encodes it");
        if (batch.transactions_size() != encoded.records) kelvo_fuzz::fail("a batch miscounts its records");

        if (cycles.empty()) kelvo_fuzz::fail("upload outside a cycle");
        CycleOutcome& cycle = cycles.back();
        if (!cycle.empty() && !(cycle.back().first < appKey))
            kelvo_fuzz::fail("batches of a cycle are not in strictly ascending key order");
        cycle.emplace_back(appKey, batch.transactions_size());
    }

    std::vector<CycleOutcome> cycles;
};

Configuration fuzzConfiguration() {
    Configuration configuration = kelvo_test::testConfiguration();
    // Only read when a rejected message is dumped, which the quiet logger
    // rules out; should that ever change, no file can be made under it.
    configuration.offline_log_dir = "/dev/null/";
    return configuration;
}

std::vector<SystemBean> fixedSamples() {
    SystemBean idle;
    idle.loadAvg1 = 0.01;
    idle.memTotal = 8ULL << 30;
    idle.memFree = 6ULL << 30;
    idle.cpuIdle = 100;
    idle.timestamp = 1700000000000;
    SystemBean busy;
    busy.loadAvg1 = 12.5;
    busy.loadAvg5 = 9.75;
    busy.loadAvg15 = 4;
    busy.memTotal = UINT64_MAX;
    busy.swapTotal = 1ULL << 40;
    busy.cpuUser = 70.5;
    busy.cpuNice = 0.5;
    busy.cpuSystem = 29;
    busy.timestamp = INT64_MAX;
    return {idle, busy, SystemBean()};
}

// The one place that knows the batch cycle's API: runs `cycles` batch cycles
// of the same messages and samples on one new assembler that uploads to
// `uploader`. Every batch made must reach the upload: one that could not be
// encoded is counted as failed, and that is a fault here.
void runBatchCycles(const std::vector<std::string>& messages, const std::vector<SystemBean>& samples,
                    int cycles, CheckingUploader& uploader) {
    static const Configuration configuration = fuzzConfiguration();
    NameDictionary classIds;
    NameDictionary methodIds;
    RecordMapper mapper(classIds, methodIds, 1000, DictionaryCopy::PerBatch);
    SystemClock clock;
    AgentCounters counters;
    BatchLedger ledger(counters);
    BatchAssembler assembler(configuration, mapper, uploader, ledger, clock, counters);
    for (int i = 0; i < cycles; ++i) {
        uploader.startCycle();
        assembler.send(kelvo_test::queuedMessages(messages), samples);
    }
    if (counters.batches_failed != 0) kelvo_fuzz::fail("a batch of the cycle could not be encoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo_fuzz::configureQuietLogger();
    static const std::vector<SystemBean> samples = fixedSamples();

    // Every NUL ends a message; the bytes after the last one are a message too.
    std::vector<std::string> messages;
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i)
        if (i == size || text[i] == '\0') {
            messages.emplace_back(text + start, i - start);
            start = i + 1;
        }

    CheckingUploader uploader;
    runBatchCycles(messages, samples, 2, uploader);
    if (uploader.cycles.size() != 2 || uploader.cycles[0] != uploader.cycles[1])
        kelvo_fuzz::fail("the second cycle of the same messages hands over other batches");
    return 0;
}
