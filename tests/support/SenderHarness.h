// The sender's road wired to a private queue, a fake clock, a capturing
// batch sink (in place of the delivery thread) and a capturing offline
// store, for the tests of the send cycle and the batch assembly. The sink
// checks that every batch it is handed is complete and encodable, and keeps
// a decoded copy.
#ifndef KELVO_SENDER_HARNESS_H
#define KELVO_SENDER_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cycle/BatchAssembler.h"
#include "cycle/DataSender.h"
#include "delivery/BatchLedger.h"
#include "delivery/BatchSink.h"
#include "delivery/OfflineStore.h"
#include "intake/MessageQueue.h"
#include "operations/SenderStats.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "rawdata.pb.h"
#include "settings/Configuration.h"
#include "support/FakeClock.h"
#include "support/QueuedTexts.h"
#include "support/RecordText.h"
#include "support/TestConfiguration.h"

namespace kelvo_test {

struct CapturedBatch {
    std::string appKey;
    org::kelvo::buffer::RawData batch;
};

// Decodes every batch it is handed, which also proves that what the cycle
// encoded is a complete batch, and encodes it again: the cycle's bytes must
// be the library's own encoding of the batch, byte for byte.
class CapturingSink : public BatchSink {
public:
    void take(EncodedBatch encoded) override {
        CapturedBatch captured;
        captured.appKey = encoded.appKey;
        EXPECT_TRUE(captured.batch.ParseFromString(encoded.bytes.flat()));
        EXPECT_TRUE(captured.batch.IsInitialized()) << captured.batch.InitializationErrorString();
        EXPECT_TRUE(encoded.bytes == captured.batch.SerializePartialAsString())
            << "the batch of " << encoded.appKey << " is not encoded as the library would";
        EXPECT_EQ(captured.batch.id(), encoded.id);
        EXPECT_EQ(captured.batch.transactions_size(), encoded.records);
        batches.push_back(std::move(captured));
    }
    void endCycle() override { ++cyclesEnded; }
    void finishBy(int64_t deadlineMillis) override { finishedBy = deadlineMillis; }
    std::vector<CapturedBatch> batches;
    int cyclesEnded = 0;
    int64_t finishedBy = 0;  // the last cycle's deadline; 0: none came
};

// Hands the offline writes to a function of the test (none: keep nothing).
class FunctionOfflineStore : public OfflineStore {
public:
    void store_data(std::vector<std::string>* queue) override {
        if (write) write(queue);
    }
    std::function<void(std::vector<std::string>*)> write;
};

class SenderHarness {
public:
    explicit SenderHarness(const Configuration& configuration = testConfiguration())
        : mapper(classIds, methodIds, static_cast<size_t>(configuration.max_request_uuids),
                 dictionaryCopyNamed(configuration.dictionary_copy)),
          assembler(configuration, mapper, sink, ledger, clock, queue.counters()),
          sender(configuration, queue, assembler, offlineStore, clock, ledger, stats) {}

    // One batch cycle; returns the batches it handed over, in upload order.
    std::vector<CapturedBatch> cycle(const std::vector<std::string>& messages,
                                     const std::vector<SystemBean>& samples = {}) {
        sink.batches.clear();
        assembler.send(queuedMessages(messages), samples);
        return sink.batches;
    }

    FakeClock clock;
    SenderStats stats{clock};
    MessageQueue queue{testConfiguration().max_queue_bytes};
    BatchLedger ledger{queue.counters(), &queue};
    NameDictionary classIds;
    NameDictionary methodIds;
    RecordMapper mapper;
    CapturingSink sink;
    FunctionOfflineStore offlineStore;
    BatchAssembler assembler;
    DataSender sender;
};

}  // namespace kelvo_test

#endif
