// What mapping a probe record costs on top of parsing it: a cycle of records
// through BatchAssembler::send with a sink that does nothing, beside the
// same texts parsed by jsoncpp alone, with empty name dictionaries and with
// 1,000 class and 1,000 method names already known. The floors for the
// end-to-end figures: jsoncpp parse alone, and jsoncpp parse + map + encode
// as the agent did it before the fast reader (a dictionary copy per record);
// beside them the fast reader's parse + map + encode.
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/Logger.h"
#include "base/SystemClock.h"
#include "cycle/BatchAssembler.h"
#include "cycle/HeapPolicy.h"
#include "delivery/BatchLedger.h"
#include "delivery/BatchSink.h"
#include "intake/MessageQueue.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "mapping/RecordReader.h"
#include "mapping/RecordValues.h"
#include "operations/AgentCounters.h"
#include "settings/Configuration.h"

namespace {

const int kRecordsPerCycle = 64;

std::string readRecord(const char* name) {
    std::ifstream in(std::string(KELVO_RECORDS_DIR) + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& recordText(int which) {
    static const std::string typical = readRecord("typical.json");
    static const std::string heavy = readRecord("heavy.json");
    return which == 0 ? typical : heavy;
}

// Debug lines (one uuid per sender, one per batch) would measure the log
// file, not the mapping: log at INFO into a scratch file.
void configureQuietLogging() {
    static bool done = false;
    if (done) return;
    done = true;
    // The agent's allocator settings, so that cycles cost what they cost there.
    HeapPolicy::tuneAllocator();
    char folder[] = "/tmp/kelvo-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    const std::string properties = std::string(folder) + "/logger.properties";
    std::ofstream out(properties);
    out << "log4cpp.rootCategory=INFO, file\n"
           "log4cpp.appender.file=FileAppender\n"
           "log4cpp.appender.file.fileName="
        << folder << "/bench.log\n"
                     "log4cpp.appender.file.layout=PatternLayout\n"
                     "log4cpp.appender.file.layout.ConversionPattern=%p %m%n\n"
                     "log4cpp.category.kelvo-agent=INFO\n";
    out.close();
    Logger::getInstance()->configureLogger(properties.c_str());
}

class NoUpload : public BatchSink {
public:
    void take(EncodedBatch batch) override { benchmark::DoNotOptimize(batch.bytes.size()); }
};

Configuration benchConfiguration() {
    Configuration configuration;
    configuration.offline_log_dir = "/tmp/kelvo-bench-";
    configuration.send_interval = 30;
    configuration.system_sample_enable = true;
    return configuration;
}

// `which`: 0 typical, 1 heavy. Argument: names preloaded per dictionary.
void BM_MapRecords(benchmark::State& state, int which) {
    configureQuietLogging();
    const std::string& text = recordText(which);
    NameDictionary classIds;
    NameDictionary methodIds;
    RecordMapper mapper(classIds, methodIds, Configuration().max_request_uuids, DictionaryCopy::PerBatch);
    NoUpload upload;
    SystemClock clock;
    AgentCounters counters;
    BatchLedger ledger(counters);
    BatchAssembler assembler(benchConfiguration(), mapper, upload, ledger, clock, counters);
    for (int64_t i = 0; i < state.range(0); ++i) {
        mapper.get_class_id("org.example.shop.catalog.Class" + std::to_string(i));
        mapper.get_method_id("method" + std::to_string(i));
    }

    const int64_t perCycle = state.range(1);
    const std::vector<SystemBean> noSamples;
    MessageQueue queue(std::numeric_limits<int64_t>::max());
    for (auto _ : state) {
        // Filling the queue stands for the connections; only the cycle that
        // takes it is timed.
        state.PauseTiming();
        for (int64_t i = 0; i < perCycle; ++i) queue.appendMessage(text);
        QueuedMessages queued;
        std::vector<SystemBean> noQueuedSamples;
        queue.takeAll(queued, noQueuedSamples);
        state.ResumeTiming();
        assembler.send(std::move(queued), noSamples);
    }
    state.SetItemsProcessed(state.iterations() * perCycle);
    state.SetBytesProcessed(state.iterations() * perCycle * static_cast<int64_t>(text.size()));
    state.counters["dictionary"] = static_cast<double>(classIds.entries().size());
}

// The floor: the same texts through the same permissive reader, nothing else.
void BM_ParseOnly(benchmark::State& state, int which) {
    const std::string& text = recordText(which);
    Json::Reader reader;
    Json::Value root;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerCycle; ++i) {
            const bool ok = reader.parse(text.data(), text.data() + text.size(), root, false);
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecordsPerCycle);
    state.SetBytesProcessed(state.iterations() * kRecordsPerCycle * static_cast<int64_t>(text.size()));
}

// One record read as the batch cycle reads it, mapped onto `batch`.
template <typename View>
void mapOnto(RecordMapper& mapper, const View& root, org::kelvo::buffer::RawData* batch) {
    RecordFieldsOf<View> record;
    mapper.readFields(root, record);
    mapper.fillTransaction(record, batch, batch->add_transactions());
}

// 64 records parsed, mapped into one batch on an arena and encoded, through
// jsoncpp (fast = false) or the fast reader.
void BM_ParseMapEncode(benchmark::State& state, int which, bool fast) {
    configureQuietLogging();
    const std::string& text = recordText(which);
    NameDictionary classIds;
    NameDictionary methodIds;
    RecordMapper mapper(classIds, methodIds, Configuration().max_request_uuids,
                        fast ? DictionaryCopy::PerBatch : DictionaryCopy::PerRecord);
    RecordReader reader;
    std::string bytes;
    for (auto _ : state) {
        google::protobuf::Arena arena;
        auto* batch = google::protobuf::Arena::CreateMessage<org::kelvo::buffer::RawData>(&arena);
        batch->set_id(1);
        batch->set_agentid("agent");
        for (int i = 0; i < kRecordsPerCycle; ++i) {
            const RecordReader::Record record = fast ? reader.read(text) : reader.readWithJsoncpp(text);
            if (record.path == RecordReader::Path::Fast)
                mapOnto(mapper, record.fast, batch);
            else if (record.path == RecordReader::Path::Jsoncpp && !fast)
                mapOnto(mapper, record.json, batch);
            else
                state.SkipWithError("declined");
        }
        mapper.finishBatch(batch, mapper.dictionarySizes());
        bytes.clear();
        batch->SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecordsPerCycle);
    state.SetBytesProcessed(state.iterations() * kRecordsPerCycle * static_cast<int64_t>(text.size()));
    state.counters["encoded_per_record"] = static_cast<double>(bytes.size()) / kRecordsPerCycle;
}

}  // namespace

BENCHMARK_CAPTURE(BM_ParseMapEncode, jsoncpp_typical, 0, false);
BENCHMARK_CAPTURE(BM_ParseMapEncode, fast_typical, 0, true);
BENCHMARK_CAPTURE(BM_ParseMapEncode, jsoncpp_heavy, 1, false);
BENCHMARK_CAPTURE(BM_ParseMapEncode, fast_heavy, 1, true);
BENCHMARK_CAPTURE(BM_ParseOnly, typical, 0);
BENCHMARK_CAPTURE(BM_MapRecords, typical, 0)
    ->ArgNames({"names", "cycle"})
    ->Args({0, kRecordsPerCycle})
    ->Args({1000, kRecordsPerCycle})
    ->Args({0, 2000})
    ->Args({0, 20000});
BENCHMARK_CAPTURE(BM_ParseOnly, heavy, 1);
BENCHMARK_CAPTURE(BM_MapRecords, heavy, 1)
    ->ArgNames({"names", "cycle"})
    ->Args({0, kRecordsPerCycle})
    ->Args({1000, kRecordsPerCycle})
    ->Args({0, 5000});
