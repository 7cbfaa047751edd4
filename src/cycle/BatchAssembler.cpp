#include "cycle/BatchAssembler.h"

#include <utility>

#include "base/AgentConstants.h"
#include "base/Clock.h"
#include "base/ExceptionName.h"
#include "base/Logger.h"
#include "base/Uuid.h"
#include "host/SystemMetrics.h"
#include "host/SystemUtils.h"
#include "intake/BlockPool.h"
#include "mapping/RecordMapper.h"
#include "mapping/RecordReader.h"
#include "mapping/RecordValues.h"
#include "operations/AgentCounters.h"

using org::kelvo::buffer::RawData;

// The fields of one record are read here record after record, so that
// their texts take no allocation once they have had room for them.
struct BatchAssembler::RecordScratch {
    RecordFieldsOf<FastView> fast;
    RecordFieldsOf<JsonView> json;

    RecordFieldsOf<FastView>& of(const FastView&) { return fast; }
    RecordFieldsOf<JsonView>& of(const JsonView&) { return json; }
};

BatchAssembler::BatchAssembler(const Configuration& configuration, RecordMapper& mapper, BatchSink& sink,
                               BatchLedger& ledger, Clock& clock, AgentCounters& counters)
    : configuration(configuration),
      mapper(mapper),
      sink(sink),
      clock(clock),
      counters(counters),
      ledger(ledger),
      reader(new RecordReader()),
      fields(new RecordScratch()),
      dump(configuration.offline_log_dir, clock),
      agentId(uuid()) {}

BatchAssembler::~BatchAssembler() = default;

void BatchAssembler::send(QueuedMessages messages, const std::vector<SystemBean>& samples,
                          int64_t deadlineMillis) {
    Logger* log = Logger::getInstance();
    if (messages.empty()) log->info("Datasender: no transaction to send ...");
    if (samples.empty()) log->info("Datasender: no system metrics to send ...");
    if (messages.empty() && samples.empty()) {
        endCycle(0, deadlineMillis);
        return;
    }

    log->info("Datasender: Number of Transaction -> %lu", static_cast<unsigned long>(messages.size()));
    if (configuration.system_sample_enable)
        log->info("Datasender: Number of system metric to send -> %lu",
                  static_cast<unsigned long>(samples.size()));

    Batches batches;
    scratch.reset(new RawData());
    const size_t cycleBytes = mapMessages(messages, samples, batches);

    // Only now, with every message mapped, do batches leave, in key order;
    // each one's bytes go with it.
    for (const std::string& appKey : knownAppKeys) deliverBatch(appKey, batches, samples);
    batches.clear();
    scratch.reset();
    endCycle(cycleBytes, deadlineMillis);
    log->info("Datasender END");
}

size_t BatchAssembler::mapMessages(QueuedMessages& messages, const std::vector<SystemBean>& samples,
                                   Batches& batches) {
    size_t cycleBytes = 0;
    for (QueuedMessage& message : messages) {
        cycleBytes += message.size();
        // Nothing in the mapping is expected to throw; should anything
        // (memory exhaustion), the message is lost, not the sender thread.
        try {
            mapMessage(message.text(), samples, batches);
        } catch (...) {
            Logger::getInstance()->error("Failed to map a message, exception %s; the message is dropped",
                                         currentExceptionTypeName().c_str());
            ++counters.rejected;
        }
        // What is in the batch now is all the message was needed for; the
        // last message of a block gives the block back.
        message.reset();
    }
    QueuedMessages().swap(messages);
    reader->clear();
    return cycleBytes;
}

void BatchAssembler::mapMessage(std::string_view message, const std::vector<SystemBean>& samples,
                                Batches& batches) {
    if (message.empty()) {
        Logger::getInstance()->debug("JSON data is empty");
        ++counters.skipped;
        return;
    }
    const RecordReader::Record record = reader->read(message);
    switch (record.path) {
        case RecordReader::Path::Fast:
            mapRecord(record.fast, samples, batches);
            return;
        case RecordReader::Path::Jsoncpp:
            mapRecord(record.json, samples, batches);
            return;
        case RecordReader::Path::Rejected:
            rejectMessage(message, record.errorText);
            ++counters.rejected;
            return;
    }
}

template <typename View>
void BatchAssembler::mapRecord(const View& root, const std::vector<SystemBean>& samples, Batches& batches) {
    Logger* log = Logger::getInstance();
    RecordFieldsOf<View>& record = fields->of(root);
    mapper.readFields(root, record);
    knownAppKeys.insert(record.appKey);

    if (record.scriptName.empty()) {
        // The URI comes from the probe: it is an argument, never the format.
        log->warn("%s", ("Skip transaction : \"" + record.requestUri + "\n, the script name is empty").c_str());
        ++counters.skipped;
        return;
    }

    auto slot = batches.find(record.appKey);
    if (slot == batches.end()) slot = batches.emplace(record.appKey, createBatch(true, samples)).first;
    StreamedBatch& batch = slot->second;

    // The record is mapped on its own and joins its batch only whole: should
    // anything in the filling throw, or the record not be encodable, the
    // batch stays as it was.
    scratch->Clear();
    try {
        mapper.fillTransaction(record, scratch.get(), scratch->add_transactions());
        if (batch.appendRecord(*scratch)) {
            batch.setDictionaries(mapper.dictionarySizes());
            ++counters.mapped;
        } else {
            ++counters.rejected;
        }
    } catch (...) {
        ++counters.rejected;
        log->error("Failed to map the record of %s, exception %s; the record is dropped",
                   record.requestUri.c_str(), currentExceptionTypeName().c_str());
    }
}

void BatchAssembler::rejectMessage(std::string_view message, const std::string& errorText) {
    Logger* log = Logger::getInstance();
    log->error("Failed to parse JSON data : %s", errorText.c_str());
    if (log->isDebug()) dump.save_json_to_disk(std::string(message), errorText);
}

void BatchAssembler::deliverBatch(const std::string& appKey, Batches& batches,
                                  const std::vector<SystemBean>& samples) {
    long records = 0;
    try {
        StreamedBatch batch = takeBatch(appKey, batches, samples);
        records = batch.records();
        EncodedBatch encoded;
        const bool encodable = batch.finish(appKey, encoded);
        // Only the bytes go on.
        batch = StreamedBatch();
        if (!encodable) {
            ledger.madeLost(BatchLoss::NotEncodable, records);
            return;
        }
        sink.take(std::move(encoded));
    } catch (...) {
        Logger::getInstance()->error("Failed to deliver the batch of %s, exception %s; the batch is dropped",
                                     appKey.c_str(), currentExceptionTypeName().c_str());
        ledger.madeLost(BatchLoss::Lost, records);
    }
}

StreamedBatch BatchAssembler::takeBatch(const std::string& appKey, Batches& batches,
                                        const std::vector<SystemBean>& samples) {
    auto found = batches.find(appKey);
    if (found == batches.end()) return createBatch(false, samples);
    StreamedBatch batch = std::move(found->second);
    batches.erase(found);
    mapper.finishBatch(&batch.envelope(), batch.dictionaries());
    return batch;
}

StreamedBatch BatchAssembler::createBatch(bool recordBatch, const std::vector<SystemBean>& samples) {
    StreamedBatch created;
    RawData* batch = &created.envelope();
    batch->set_id(nextBatchId++);
    batch->set_agentid(agentId);
    const std::string hostName = SystemUtils::getHostName();
    batch->set_hostname(hostName);
    auto* serverConfig = batch->mutable_serverconfig();
    serverConfig->set_servername(hostName);
    serverConfig->set_hostaddress(hostName);
    serverConfig->set_kelvoversion(agent::VERSION);
    if (recordBatch) {
        // The time the agent began to send: the first record batch's, kept.
        if (startTime < 0) startTime = clock.nowMillis();
        serverConfig->set_starttime(startTime);
    }
    Logger::getInstance()->debug("Datasender: Prepare to insert %lu system metrics ",
                                 static_cast<unsigned long>(samples.size()));
    addSystemMetric(batch, samples);
    return created;
}

void BatchAssembler::endCycle(size_t cycleBytes, int64_t deadlineMillis) {
    sink.endCycle();
    if (deadlineMillis != BatchUploader::kNoDeadline) sink.finishBy(deadlineMillis);
    // The next cycle's messages may take as much block memory as this one's.
    BlockPool::shared().cycleEnded(cycleBytes);
    if (!heap.cycleEnded(cycleBytes)) return;
    // The work has shrunk by far: what is kept for the next cycle goes too.
    reader->release();
    fields.reset(new RecordScratch());
    heap.giveBack();
}
