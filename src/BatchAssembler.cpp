#include "BatchAssembler.h"

#include <cxxabi.h>
#include <json/reader.h>
#include <json/value.h>
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "AgentConstants.h"
#include "AgentCounters.h"
#include "BatchUploader.h"
#include "Clock.h"
#include "FastRecordReader.h"
#include "Logger.h"
#include "RecordMapper.h"
#include "RecordValues.h"
#include "SystemMetrics.h"
#include "SystemUtils.h"
#include "StreamedBatch.h"
#include "Uuid.h"

using org::kelvo::buffer::RawData;
using org::kelvo::buffer::Transaction;

namespace {

// Readable name of the exception being handled, "null" when there is none.
std::string currentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "null";
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : type->name();
    std::free(readable);
    return name;
}

// Swaps a buffer back into its keeper when the scope ends.
class BufferReturn {
public:
    BufferReturn(std::string& lent, std::string& keeper) : lent(lent), keeper(keeper) {}
    ~BufferReturn() { keeper.swap(lent); }
    BufferReturn(const BufferReturn&) = delete;
    BufferReturn& operator=(const BufferReturn&) = delete;

private:
    std::string& lent;
    std::string& keeper;
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

BatchAssembler::BatchAssembler(const Configuration& configuration, RecordMapper& mapper, BatchUploader& uploader,
                               Clock& clock, AgentCounters& counters)
    : configuration(configuration),
      mapper(mapper),
      uploader(uploader),
      clock(clock),
      counters(counters),
      fastReader(new FastRecordReader()),
      agentId(uuid()) {}

BatchAssembler::~BatchAssembler() = default;

void BatchAssembler::tuneAllocator() {
    Logger* log = Logger::getInstance();
    // Free memory at the top of the heap is kept up to this size...
    // Only a tuning: an allocator that takes no such hints (the sanitizers'
    // replace malloc) is no fault.
    if (mallopt(M_TRIM_THRESHOLD, 256 << 20) == 0) log->debug("mallopt M_TRIM_THRESHOLD not taken");
    // ...and buffers up to this size come from the heap, not from mmap, so
    // an encoded batch does not fault in fresh pages every cycle.
    if (mallopt(M_MMAP_THRESHOLD, 4 << 20) == 0) log->debug("mallopt M_MMAP_THRESHOLD not taken");
    // One heap for every thread. The connection threads allocate the
    // messages and the sender frees them; in per-thread heaps, freed memory
    // at their tops is never given back (malloc_trim returns only the main
    // heap's top), and a burst's worth stayed with the agent for good. The
    // connection threads only append to a list under a lock of their own,
    // so they hardly wait for the heap's.
    if (mallopt(M_ARENA_MAX, 1) == 0) log->debug("mallopt M_ARENA_MAX not taken");
}

CycleResult BatchAssembler::send(std::vector<std::string> messages, const std::vector<SystemBean>& samples,
                                 int64_t deadlineMillis) {
    Logger* log = Logger::getInstance();
    CycleResult result;
    // Batches kept from earlier cycles go first, even in a cycle with
    // nothing of its own.
    uploader.beginCycle();
    if (messages.empty()) log->info("Datasender: no transaction to send ...");
    if (samples.empty()) log->info("Datasender: no system metrics to send ...");
    if (messages.empty() && samples.empty()) {
        uploader.endCycle();
        followTheWork(0);
        return result;
    }

    log->info("Datasender: Number of Transaction -> %lu", static_cast<unsigned long>(messages.size()));
    if (configuration.system_sample_enable)
        log->info("Datasender: Number of system metric to send -> %lu",
                  static_cast<unsigned long>(samples.size()));

    // One permissive reader (comments allowed, any root) for the whole
    // cycle; its formatted errors are what the log and the dump carry.
    Batches batches;
    scratch.reset(new RawData());
    Json::Reader reader;
    Json::Value root;
    size_t cycleBytes = 0;
    for (std::string& message : messages) {
        cycleBytes += message.size();
        // Nothing in the mapping is expected to throw; should anything
        // (memory exhaustion), the message is lost, not the sender thread.
        try {
            mapMessage(message, samples, reader, root, batches);
        } catch (...) {
            log->error("Failed to map a message, exception %s; the message is dropped",
                       currentExceptionTypeName().c_str());
            ++counters.rejected;
        }
        // What is in the batch now is all the message was needed for.
        std::string().swap(message);
    }
    std::vector<std::string>().swap(messages);
    root = Json::Value();
    if (cycleBytes >= kBurstBytes && cycleBytes / 2 > lastCycleBytes) {
        // A burst: its text is free now and the batches' bytes are about to
        // be made, so the text's memory goes back first and the peak stays
        // near the text's size. A steady load skips this.
        malloc_trim(0);
    }

    // Only now, with every message mapped, do batches leave, in key order;
    // each one is released as soon as its upload returns.
    size_t delivered = 0;
    for (const std::string& appKey : knownAppKeys) {
        try {
            StreamedBatch batch;
            auto found = batches.find(appKey);
            if (found != batches.end()) {
                batch = std::move(found->second);
                batches.erase(found);
                mapper.finishBatch(&batch.envelope(), batch.dictionaries());
            } else {
                batch = createBatch(false, samples);
            }
            const long records = batch.records();
            // The buffer of the last batch is used again, so a steady load
            // does not fault in fresh pages for every batch; whatever
            // becomes of this batch, its buffer is taken back afterwards.
            EncodedBatch encoded;
            encoded.bytes.swap(spareBytes);
            const BufferReturn giveBack(encoded.bytes, spareBytes);
            const bool encodable = batch.finish(appKey, encoded);
            // Only the bytes go on.
            batch = StreamedBatch();
            const int64_t left = deadlineMillis == kNoDeadline ? 0 : deadlineMillis - clock.nowMillis();
            if (encodable && deadlineMillis != kNoDeadline && left <= 0) {
                ++result.batchesNotTried;
                result.recordsNotTried += records;
                // An upload that keeps batches keeps this one for a later
                // start; otherwise it is lost.
                if (uploader.keepForLater(encoded) == UploadResult::Kept) {
                    log->warn("No time left to send the batch of %s with %ld records; the batch is kept",
                              appKey.c_str(), records);
                    continue;
                }
                log->error("No time left to send the batch of %s with %ld records; the batch is dropped",
                           appKey.c_str(), records);
                ++result.batchesFailed;
                result.recordsFailed += records;
                ++counters.batches_failed;
                continue;
            }
            const UploadResult outcome =
                !encodable ? UploadResult::NotEncodable
                           : (deadlineMillis == kNoDeadline ? uploader.upload(encoded)
                                                            : uploader.uploadWithin(encoded, static_cast<long>(left)));
            if (outcome == UploadResult::Sent) {
                ++counters.batches_sent;
                ++delivered;
                counters.last_upload_millis = clock.nowMillis();
                ++result.batchesSent;
                result.recordsSent += records;
            } else if (outcome == UploadResult::Kept) {
                // Counted by the upload that kept it, when it is finally
                // delivered or dropped.
                ++result.batchesKept;
                result.recordsKept += records;
            } else {
                ++counters.batches_failed;
                ++result.batchesFailed;
                result.recordsFailed += records;
            }
        } catch (...) {
            log->error("Failed to deliver the batch of %s, exception %s; the batch is dropped", appKey.c_str(),
                       currentExceptionTypeName().c_str());
            ++counters.batches_failed;
            ++result.batchesFailed;
        }
    }
    // A cycle without batches (no application key seen yet) says nothing
    // about the collector, so it leaves the run of failed cycles as it is.
    if (delivered > 0)
        counters.failed_cycles_in_row = 0;
    else if (!knownAppKeys.empty())
        ++counters.failed_cycles_in_row;
    uploader.endCycle();
    batches.clear();
    scratch.reset();
    followTheWork(cycleBytes);
    log->info("Datasender END");
    return result;
}

void BatchAssembler::followTheWork(size_t cycleBytes) {
    lastCycleBytes = cycleBytes;
    if (cycleBytes > largeCycleBytes) largeCycleBytes = cycleBytes;
    if (largeCycleBytes < kTrimAfterBytes || cycleBytes >= largeCycleBytes / 8) return;
    // A burst leaves the heap as large as its peak: the free part goes back
    // to the system once the work has shrunk by far, so that the agent's
    // size follows its work. A load that only varies from cycle to cycle
    // keeps its memory instead of faulting it in again every cycle.
    fastReader->release();
    std::string().swap(spareBytes);
    malloc_trim(0);
    largeCycleBytes = cycleBytes;
}

void BatchAssembler::mapMessage(const std::string& message, const std::vector<SystemBean>& samples,
                            Json::Reader& reader, Json::Value& root, Batches& batches) {
    Logger* log = Logger::getInstance();
    if (message.empty()) {
        log->debug("JSON data is empty");
        ++counters.skipped;
        return;
    }

    FastView fastRoot;
    if (fastReader->read(message, fastRoot) == FastRecordReader::Outcome::Accepted) {
        mapRecord(fastRoot, samples, batches);
        return;
    }

    // The reader throws when the nesting passes its stack limit; that is
    // handled as a parse failure. Comments are allowed but not kept.
    bool parsed = false;
    std::string exceptionText;
    try {
        parsed = reader.parse(message.data(), message.data() + message.size(), root, false);
    } catch (const std::exception& e) {
        log->debug("Exception while parsing json : %s", currentExceptionTypeName().c_str());
        exceptionText = e.what();
    } catch (...) {
        log->debug("Exception while parsing json : %s", currentExceptionTypeName().c_str());
    }
    if (!parsed) {
        // After a throw the reader may have no error of its own to report;
        // the exception's text then says what went wrong.
        std::string errorText = reader.getFormattedErrorMessages();
        if (errorText.empty()) errorText = exceptionText;
        root = Json::Value();
        rejectMessage(message, errorText);
        ++counters.rejected;
        return;
    }
    if (!root.isObject() && !root.isNull()) {
        rejectMessage(message, "* Line 1, Column 1\n  The document root is not a JSON object\n");
        ++counters.rejected;
        return;
    }

    mapRecord(JsonView(&root), samples, batches);
}

template <typename View>
void BatchAssembler::mapRecord(const View& root, const std::vector<SystemBean>& samples, Batches& batches) {
    Logger* log = Logger::getInstance();
    RecordFieldsOf<View> record;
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

void BatchAssembler::rejectMessage(const std::string& message, const std::string& errorText) {
    Logger* log = Logger::getInstance();
    log->error("Failed to parse JSON data : %s", errorText.c_str());
    if (log->isDebug()) save_json_to_disk(message, errorText);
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

void BatchAssembler::save_json_to_disk(const std::string& message, const std::string& errorText) {
    Logger* log = Logger::getInstance();
    const std::tm date = clock.localTime();
    // No separator after the folder: its default ends with "/", and any other
    // value becomes the prefix of the file name.
    const std::string path = configuration.offline_log_dir + "-" + std::to_string(date.tm_mday) + "-" +
                             std::to_string(date.tm_mon + 1) + "-" + std::to_string(date.tm_year + 1900) +
                             "-errors.json";

    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "a+"));
    if (!file) {
        log->error("Failed to open the rejected-message file %s : %s", path.c_str(), std::strerror(errno));
        return;
    }
    const bool written = std::fwrite(message.data(), 1, message.size(), file.get()) == message.size() &&
                         std::fputc('\n', file.get()) != EOF && std::fflush(file.get()) == 0;
    if (!written) {
        log->error("Failed to write the rejected-message file %s : %s", path.c_str(), std::strerror(errno));
        return;
    }
    log->error("%s", ("Failed to parse JSON data : " + errorText + "\n" + "Stored message : " + path).c_str());
}
