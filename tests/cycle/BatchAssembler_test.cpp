// One batch cycle: batches per application key, their ids and envelope,
// upload order, skipped and rejected messages, the dump file, and what
// becomes of values outside the record format.
#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <zlib.h>

#include <ctime>
#include <set>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cycle/BatchAssembler.h"
#include "delivery/BatchLedger.h"
#include "delivery/BatchUploader.h"
#include "host/SystemUtils.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "operations/AgentCounters.h"
#include "support/FakeClock.h"
#include "support/MappedMemory.h"
#include "support/PathComparison.h"
#include "support/SenderHarness.h"
#include "support/TestSupport.h"

// The outside-the-format table reads the deprecated database fields.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using kelvo_test::CapturedBatch;
using kelvo_test::countOccurrences;
using kelvo_test::record;
using kelvo_test::SenderHarness;
using kelvo_test::TempDir;
using kelvo_test::TestLog;
using kelvo_test::testConfiguration;
using org::kelvo::buffer::RawData;
using Batches = std::vector<CapturedBatch>;

namespace {

SystemBean sample(int64_t timestamp) {
    SystemBean bean;
    bean.memTotal = 100;
    bean.cpuIdle = 90;
    bean.loadAvg1 = 0.25;
    bean.timestamp = timestamp;
    return bean;
}

// The record `text` (an object) with a number added first: a number
// anywhere sends a record down the jsoncpp path.
std::string jsoncpp(std::string text) { return text.insert(1, R"("n":1,)"); }

std::vector<std::string> appKeys(const Batches& batches) {
    std::vector<std::string> keys;
    for (const CapturedBatch& captured : batches) keys.push_back(captured.appKey);
    return keys;
}

const RawData* batchOf(const Batches& batches, const std::string& appKey) {
    for (const CapturedBatch& captured : batches)
        if (captured.appKey == appKey) return &captured.batch;
    return nullptr;
}

// The dump file of the harness's (fake) day.
std::string dumpPath(SenderHarness& h, const std::string& prefix) {
    const std::tm date = h.clock.localTime();
    return prefix + "-" + std::to_string(date.tm_mday) + "-" + std::to_string(date.tm_mon + 1) + "-" +
           std::to_string(date.tm_year + 1900) + "-errors.json";
}

// Sets the agent's category to INFO for the life of the object.
class DebugOff {
public:
    DebugOff() { category().setPriority(log4cpp::Priority::INFO); }
    ~DebugOff() { category().setPriority(log4cpp::Priority::DEBUG); }

private:
    static log4cpp::Category& category() { return log4cpp::Category::getInstance("kelvo-agent"); }
};

class BatchAssemblerTest : public ::testing::Test {
protected:
    void SetUp() override { mark = TestLog::instance().mark(); }
    std::string log() const { return TestLog::instance().since(mark); }
    size_t mark = 0;
};

}  // namespace

TEST_F(BatchAssemblerTest, BothInputsEmptyLogsTwoLinesAndCreatesNothing) {
    SenderHarness h;
    mark = TestLog::instance().mark();
    EXPECT_TRUE(h.cycle({}, {}).empty());
    EXPECT_EQ(
        "INFO Datasender: no transaction to send ...\n"
        "INFO Datasender: no system metrics to send ...\n",
        log());
    // The batch counter did not move.
    auto batches = h.cycle({record({})});
    ASSERT_EQ(1u, batches.size());
    EXPECT_EQ(1, batches[0].batch.id());
}

TEST_F(BatchAssemblerTest, KeysZAZThenEnvelopesInLaterCycles) {
    SenderHarness h;
    auto batches = h.cycle({record({{"appkey", "z"}, {"request_uri", "/z1"}}), record({{"appkey", "a"}}),
                            record({{"appkey", "z"}, {"request_uri", "/z2"}})},
                           {sample(1000)});
    ASSERT_EQ((std::vector<std::string>{"a", "z"}), appKeys(batches));
    const RawData& a = batches[0].batch;
    const RawData& z = batches[1].batch;
    EXPECT_EQ(1, z.id());  // created first, uploaded after "a"
    EXPECT_EQ(2, a.id());
    ASSERT_EQ(2, z.transactions_size());
    EXPECT_EQ("/z1", z.transactions(0).code());
    EXPECT_EQ("/z2", z.transactions(1).code());
    EXPECT_EQ(1, a.transactions_size());

    const std::string host = SystemUtils::getHostName();
    // The agent's id: made once, carried by every batch.
    const std::string agentId = a.agentid();
    EXPECT_EQ(36u, agentId.size());
    for (const RawData* batch : {&a, &z}) {
        EXPECT_EQ(agentId, batch->agentid());
        EXPECT_EQ(host, batch->hostname());
        EXPECT_EQ(host, batch->serverconfig().servername());
        EXPECT_EQ(host, batch->serverconfig().hostaddress());
        EXPECT_EQ("4.0.2", batch->serverconfig().kelvoversion());
        EXPECT_EQ(kelvo_test::FakeClock::kStart, batch->serverconfig().starttime());
        EXPECT_EQ(13, batch->systemmetrics_size());
        EXPECT_FALSE(batch->has_hostkey());
        EXPECT_FALSE(batch->has_gcactivity());
        EXPECT_FALSE(batch->has_useragent());
    }

    // Later cycles: both keys get an envelope batch, in key order, with
    // rising ids, the samples, and neither a start time nor any record data.
    batches = h.cycle({}, {sample(2000), sample(1500)});
    ASSERT_EQ((std::vector<std::string>{"a", "z"}), appKeys(batches));
    EXPECT_EQ(3, batches[0].batch.id());
    EXPECT_EQ(4, batches[1].batch.id());
    for (const CapturedBatch& envelope : batches) {
        SCOPED_TRACE(envelope.appKey);
        EXPECT_EQ(agentId, envelope.batch.agentid());
        EXPECT_TRUE(envelope.batch.has_serverconfig());
        EXPECT_FALSE(envelope.batch.serverconfig().has_starttime());
        EXPECT_EQ("4.0.2", envelope.batch.serverconfig().kelvoversion());
        EXPECT_EQ(0, envelope.batch.transactions_size());
        EXPECT_FALSE(envelope.batch.has_heapmemory());
        EXPECT_FALSE(envelope.batch.has_classdictionary());
        ASSERT_EQ(26, envelope.batch.systemmetrics_size());
        EXPECT_EQ(2000, envelope.batch.systemmetrics(0).timestamp());
        EXPECT_EQ(1500, envelope.batch.systemmetrics(13).timestamp());
    }

    // A record for "z" only: "a" still gets its envelope, after "z"'s record batch id.
    batches = h.cycle({record({{"appkey", "z"}})}, {});
    ASSERT_EQ((std::vector<std::string>{"a", "z"}), appKeys(batches));
    EXPECT_EQ(5, batches[1].batch.id());
    EXPECT_EQ(6, batches[0].batch.id());
    EXPECT_EQ(0, batches[0].batch.systemmetrics_size());
}

TEST_F(BatchAssemblerTest, EveryBatchOfACycleCarriesTheSameSamples) {
    SenderHarness h;
    h.cycle({record({{"appkey", "old"}})});
    auto batches = h.cycle({record({{"appkey", "b"}}), record({{"appkey", "a"}})},
                           {sample(3), sample(2), sample(1)});
    ASSERT_EQ(3u, batches.size());
    std::string first;
    for (const CapturedBatch& captured : batches) {
        SCOPED_TRACE(captured.appKey);
        ASSERT_EQ(39, captured.batch.systemmetrics_size());
        RawData metricsOnly;
        *metricsOnly.mutable_systemmetrics() = captured.batch.systemmetrics();
        const std::string bytes = metricsOnly.SerializePartialAsString();
        if (first.empty()) first = bytes;
        EXPECT_EQ(first, bytes);
    }
}

TEST_F(BatchAssemblerTest, SamplesWithoutAnyKnownKeyAreDropped) {
    SenderHarness h;
    mark = TestLog::instance().mark();
    EXPECT_TRUE(h.cycle({}, {sample(1)}).empty());
    EXPECT_EQ(
        "INFO Datasender: no transaction to send ...\n"
        "INFO Datasender: Number of Transaction -> 0\n"
        "INFO Datasender: Number of system metric to send -> 1\n"
        "INFO Datasender END\n",
        log());
}

TEST_F(BatchAssemblerTest, SampleCountIsLoggedOnlyWhenEnabled) {
    Configuration configuration = testConfiguration();
    configuration.system_sample_enable = false;
    SenderHarness h(configuration);
    mark = TestLog::instance().mark();
    h.cycle({"", record({})}, {sample(1)});
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("INFO Datasender: Number of Transaction -> 2\n"));
    EXPECT_EQ(std::string::npos, text.find("Number of system metric")) << text;
    EXPECT_NE(std::string::npos, text.find("DEBUG Datasender: Prepare to insert 1 system metrics \n"));
}

TEST_F(BatchAssemblerTest, EmptyMessageIsSkippedAndTheOthersMapped) {
    SenderHarness h;
    mark = TestLog::instance().mark();
    auto batches = h.cycle({record({{"request_uri", "/1"}}), "", record({{"request_uri", "/2"}})});
    EXPECT_EQ(1u, countOccurrences(log(), "DEBUG JSON data is empty\n"));
    ASSERT_EQ(1u, batches.size());
    EXPECT_EQ(2, batches[0].batch.transactions_size());
}

TEST_F(BatchAssemblerTest, RecordWithEmptyScriptNameIsSkippedButItsKeyStaysKnown) {
    SenderHarness h;
    mark = TestLog::instance().mark();
    // The URI is logged as text, never used as a format.
    auto batches = h.cycle({record({{"appkey", "k"}, {"script_name", ""}, {"request_uri", "/%s%n%x"}})});
    EXPECT_NE(std::string::npos,
              log().find("WARN Skip transaction : \"/%s%n%x\n, the script name is empty\n"))
        << log();
    ASSERT_EQ(1u, batches.size());  // an envelope for the now known key
    EXPECT_EQ("k", batches[0].appKey);
    EXPECT_EQ(0, batches[0].batch.transactions_size());
    EXPECT_FALSE(batches[0].batch.serverconfig().has_starttime());
    EXPECT_EQ(1, batches[0].batch.id());

    // The skipped record registered its URI's uuid all the same.
    const std::string uuid = h.mapper.get_or_generate_uuid("/%s%n%x");
    Batches later = h.cycle({record({{"appkey", "k"}, {"request_uri", "/%s%n%x"}})});
    EXPECT_EQ(uuid, later[0].batch.transactions(0).uuid());

    // Absent script name: not skipped. Null: the empty text, so skipped.
    EXPECT_EQ(1, h.cycle({R"({"appkey":"k"})"})[0].batch.transactions_size());
    EXPECT_EQ(0, h.cycle({R"({"appkey":"k","script_name":null})"})[0].batch.transactions_size());
}

TEST_F(BatchAssemblerTest, UnparsableMessageWithDebugOnIsDumped) {
    TempDir dir;
    Configuration configuration = testConfiguration();
    configuration.offline_log_dir = dir.path() + "/dump";
    SenderHarness h(configuration);
    const std::string path = dumpPath(h, configuration.offline_log_dir);
    mark = TestLog::instance().mark();
    auto batches = h.cycle({"{\"appkey\":", record({{"appkey", "ok"}}), "{not json %n"});
    ASSERT_EQ(1u, batches.size());
    EXPECT_EQ(1, batches[0].batch.transactions_size());

    EXPECT_EQ("{\"appkey\":\n{not json %n\n", kelvo_test::readFile(path));
    const std::string text = log();
    // Per message: the parse error, then the dump's own line naming the file.
    EXPECT_EQ(4u, countOccurrences(text, "ERROR Failed to parse JSON data : * Line 1, Column "));
    EXPECT_EQ(2u, countOccurrences(text, "\nStored message : " + path + "\n"));
    EXPECT_EQ(4u, countOccurrences(text, "ERROR "));
}

TEST_F(BatchAssemblerTest, UnparsableMessageWithDebugOffIsOnlyLogged) {
    TempDir dir;
    Configuration configuration = testConfiguration();
    configuration.offline_log_dir = dir.path() + "/dump";
    SenderHarness h(configuration);
    std::string text;
    {
        DebugOff debugOff;
        mark = TestLog::instance().mark();
        h.cycle({"[1,"});
        text = log();
    }
    EXPECT_EQ(1u, countOccurrences(text, "ERROR Failed to parse JSON data : * Line 1, Column "));
    EXPECT_EQ(1u, countOccurrences(text, "ERROR "));
    EXPECT_FALSE(kelvo_test::fileExists(dumpPath(h, configuration.offline_log_dir)));
}

TEST_F(BatchAssemblerTest, DumpFileThatCannotBeOpenedIsReportedNotClaimed) {
    TempDir dir;
    Configuration configuration = testConfiguration();
    configuration.offline_log_dir = dir.path() + "/missing/";
    SenderHarness h(configuration);
    mark = TestLog::instance().mark();
    h.cycle({"{"});
    const std::string text = log();
    EXPECT_NE(std::string::npos,
              text.find("ERROR Failed to open the rejected-message file " + dumpPath(h, configuration.offline_log_dir) +
                        " : No such file or directory\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Stored message")) << text;
}



TEST_F(BatchAssemblerTest, ValuesOutsideTheRecordFormat) {
    // Each message goes with a good record of the key "good"; whatever the
    // odd one does, the good one is mapped and every batch stays encodable.
    using Check = std::function<void(const Batches&)>;
    auto transactionOf = [](const Batches& batches, const std::string& key) {
        const RawData* batch = batchOf(batches, key);
        EXPECT_NE(nullptr, batch) << key;
        EXPECT_TRUE(batch != nullptr && batch->transactions_size() == 1) << key;
        return batch != nullptr && batch->transactions_size() > 0 ? batch->transactions(0)
                                                                  : org::kelvo::buffer::Transaction();
    };
    auto rejected = [](const Batches& batches) { EXPECT_EQ((std::vector<std::string>{"good"}), appKeys(batches)); };
    struct Case {
        std::string message;
        Check check;
    } cases[] = {
        // A root that is not an object (or null) is no record.
        {"[1,2]", rejected},
        {"\"text\"", rejected},
        {"42", rejected},
        {"true", rejected},
        // Scalars as jsoncpp renders them; arrays and objects take the default.
        {R"({"appkey":5,"script_name":"/x"})", [&](const Batches& b) { transactionOf(b, "5"); }},
        {R"({"appkey":true})", [&](const Batches& b) { transactionOf(b, "true"); }},
        {R"({"appkey":-2.5})", [&](const Batches& b) { transactionOf(b, "-2.5"); }},
        {R"({"appkey":[1]})", [&](const Batches& b) { transactionOf(b, "-1"); }},
        {R"({"appkey":{"k":"v"},"request_uri":["/x"]})",
         [&](const Batches& b) { EXPECT_EQ(" ", transactionOf(b, "-1").code()); }},
        {R"({"appkey":"n","status_code":404,"time_begin":1733990400000})",
         [&](const Batches& b) {
             auto t = transactionOf(b, "n");
             EXPECT_EQ(404, t.respstatuscode());
             EXPECT_EQ(1733990400000, t.starttime());
         }},
        {R"({"appkey":"n","script_name":0})", [&](const Batches& b) { transactionOf(b, "n"); }},
        {R"({"appkey":"n","script_name":[]})", [&](const Batches& b) { transactionOf(b, "n"); }},
        // Containers of the wrong type count as empty.
        {R"({"appkey":"h","http_headers":"X-A: 1","user_agent":""})",
         [&](const Batches& b) { EXPECT_EQ(0, transactionOf(b, "h").extendedcodes_size()); }},
        {R"({"appkey":"h","http_headers":[{"X-A":"1"}],"user_agent":""})",
         [&](const Batches& b) { EXPECT_EQ(0, transactionOf(b, "h").extendedcodes_size()); }},
        {R"({"appkey":"l","layers":{"type":"sql","calls_count":"2"}})",
         [&](const Batches& b) { EXPECT_FALSE(transactionOf(b, "l").has_dbquerycount()); }},
        {R"({"appkey":"l","layers":"sql"})",
         [&](const Batches& b) { EXPECT_EQ(0, transactionOf(b, "l").layers_size()); }},
        // Elements that are not objects are skipped.
        {R"({"appkey":"l","layers":[1,"x",null,[],{"type":"sql","calls_count":"2","nodes":"n"}]})",
         [&](const Batches& b) {
             auto t = transactionOf(b, "l");
             EXPECT_EQ(2, t.dbquerycount());
             EXPECT_EQ(0, t.sqlrequests_size());
         }},
        {R"({"appkey":"l","layers":[{"type":"sql","calls_count":"1","nodes":[5,{"params":{"value":"A"}},)"
         R"({"params":[7,{"value":"S"}]}]}]})",
         [&](const Batches& b) {
             auto t = transactionOf(b, "l");
             ASSERT_EQ(1, t.sqlrequests_size());
             EXPECT_EQ("S", t.sqlrequests(0).sql());
         }},
        {R"({"appkey":"l","layers":[{"type":["sql"],"calls_count":"1","name":{"n":1}}]})",
         [&](const Batches& b) {
             auto t = transactionOf(b, "l");
             ASSERT_EQ(1, t.layers_size());  // no usable type: generic
             EXPECT_EQ("", t.layers(0).layername());
         }},
        {R"({"appkey":"p","profiling":"x"})",
         [&](const Batches& b) {
             transactionOf(b, "p");
             EXPECT_EQ(0, batchOf(b, "p")->threadinfos_size());
         }},
        {R"({"appkey":"p","profiling":[1,{"frames":{"classname":"A"}},{"frames":[{"classname":"A"},3]}]})",
         [&](const Batches& b) {
             transactionOf(b, "p");
             const RawData* batch = batchOf(b, "p");
             ASSERT_EQ(2, batch->threadinfos_size());
             EXPECT_EQ("UnknownClass.UnknownFunctionName", batch->threadinfos(0).url());
             EXPECT_EQ("A.UnknownFunctionName", batch->threadinfos(1).url());
             EXPECT_EQ(1, batch->threadinfos(1).frames_size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SenderHarness h;
        mark = TestLog::instance().mark();
        Batches batches;
        {
            DebugOff debugOff;  // rejected roots would otherwise be dumped
            batches = h.cycle({c.message, record({{"appkey", "good"}})});
        }
        ASSERT_NE(nullptr, batchOf(batches, "good"));
        EXPECT_EQ(1, batchOf(batches, "good")->transactions_size());
        c.check(batches);
    }
}


// The assembler reads each record into the fields the record before it was
// read into: a record that lacks what the one before it had must still map
// as it does alone, on either reading path and in either order.
TEST_F(BatchAssemblerTest, NothingOfOneRecordReachesTheNext) {
    const std::string full = record(
        {{"appkey", "full"}, {"user_agent", "a user agent longer than any short string"},
         {"remote_addr", "2001:db8::1234:5678:9abc"}, {"request_method", "POST"},
         {"request_uri", "/a/request/uri/of/some/length"}, {"session", "a-session-of-some-length"},
         {"server_protocol", "HTTP/1.1"}, {"query_string", "a=1&b=2&c=a-longer-value"},
         {"script_name", "/a/script/name/of/some/length.php"}, {"time_begin", "1733990400000"},
         {"time_end", "1733990400100"}, {"overhead", "7"}, {"mem_begin", "100"}, {"mem_end", "300"},
         {"exception_message", "an exception message of some length"}, {"status_code", "500"}},
        R"("http_headers":{"HTTP_LOMARIS_TRANSACTIONNAME":"a transaction name of some length","X-A":"1"},)"
        R"("layers":[{"type":"sql","calls_count":"1","nodes":[{"params":[{"value":"select 1"}]}]}],)"
        R"("profiling":[{"timestamp":"3","frames":[{"classname":"AClassName","funcname":"aFunction"}]}])");
    const std::string bare = R"({"appkey":"bare","script_name":"/b"})";
    // The bare record's transaction and thread infos (none), its uuid (random
    // per agent) left out.
    const auto bareOf = [](const Batches& batches) {
        const RawData* batch = batchOf(batches, "bare");
        EXPECT_TRUE(batch != nullptr && batch->transactions_size() == 1);
        if (batch == nullptr || batch->transactions_size() != 1) return std::string();
        org::kelvo::buffer::Transaction transaction = batch->transactions(0);
        transaction.clear_uuid();
        return transaction.SerializePartialAsString() + "/" + std::to_string(batch->threadinfos_size());
    };
    const auto bareAlone = [&](const std::string& message) {
        SenderHarness h;
        return bareOf(h.cycle({message}));
    };
    for (const bool fast : {true, false}) {
        const std::string first = fast ? full : jsoncpp(full);
        const std::string second = fast ? bare : jsoncpp(bare);
        const std::string alone = bareAlone(second);
        for (const bool fullFirst : {true, false}) {
            SCOPED_TRACE(std::string(fast ? "fast" : "jsoncpp") + (fullFirst ? ", full first" : ", bare first"));
            SenderHarness h;
            const Batches batches =
                h.cycle(fullFirst ? std::vector<std::string>{first, second} : std::vector<std::string>{second, first});
            ASSERT_NE(nullptr, batchOf(batches, "full"));
            EXPECT_EQ(1, batchOf(batches, "full")->threadinfos_size());
            EXPECT_EQ(alone, bareOf(batches));
        }
    }
}

// The bytes a cycle makes of the shared records, on both reading paths and
// in both dictionary modes, are the bytes it has always made of them: the
// checksums below were taken from an earlier agent's cycles, so a change to
// what a record maps to shows here and is made on purpose, or not at all.
// What differs from agent to agent (its id, the host, the version, the
// request uuids) is left out.
TEST_F(BatchAssemblerTest, TheSharedRecordsMapToTheBytesTheyAlwaysHave) {
    const std::string small = kelvo_test::sharedRecord("small.json");
    const std::string typical = kelvo_test::sharedRecord("typical.json");
    const std::string heavy = kelvo_test::sharedRecord("heavy.json");
    std::vector<std::string> sums;
    for (const char* mode : {"per_batch", "per_record"}) {
        Configuration configuration = testConfiguration();
        configuration.dictionary_copy = mode;
        SenderHarness h(configuration);
        const Batches batches = h.cycle({typical, heavy, small, jsoncpp(typical), jsoncpp(heavy), typical});
        for (const CapturedBatch& captured : batches) {
            RawData batch = captured.batch;
            batch.clear_agentid();
            batch.clear_hostname();
            batch.clear_serverconfig();
            const std::string bytes = kelvo_test::normalisedBytes(batch);
            const uLong sum = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
            sums.push_back(std::string(mode) + " " + captured.appKey + " " + std::to_string(bytes.size()) + " " +
                           std::to_string(sum));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"per_batch 3f6c1e2a-shop-prod 26396 1960530468",
                                        "per_record 3f6c1e2a-shop-prod 30380 2069261181"}),
              sums);
}

TEST_F(BatchAssemblerTest, EveryMessageOfACycleIsCountedOnceAndEveryBatchHandedOver) {
    SenderHarness h;
    DebugOff debugOff;  // no dump of the rejected ones
    const Batches batches = h.cycle({record({{"appkey", "a"}}), "", "{not json", "[1]",
                                     record({{"appkey", "a"}, {"script_name", ""}}), record({{"appkey", "b"}})});
    const AgentCounters& counters = h.queue.counters();
    EXPECT_EQ(2u, counters.mapped.load());
    EXPECT_EQ(2u, counters.skipped.load());
    EXPECT_EQ(2u, counters.rejected.load());
    EXPECT_EQ(2u, batches.size());
    EXPECT_EQ(0u, counters.batches_failed.load());
}

// Messages that are no record: each is rejected with its own log lines, and
// the good record beside it is mapped all the same.
TEST_F(BatchAssemblerTest, RejectedMessagesAndTheirLogLines) {
    struct Case {
        const char* name;
        std::string message;
        bool debug;                          // debug on: the parser's exception line shows
        std::vector<std::string> fragments;  // each must be in the log
    } cases[] = {
        {"nesting beyond the parser's limit", std::string(5000, '[') + std::string(5000, ']'), false,
         {"ERROR Failed to parse JSON data : ", "Exceeded stackLimit"}},
        {"deep nesting inside a record", "{\"layers\":" + std::string(2000, '[') + std::string(2000, ']') + "}", false,
         {"ERROR Failed to parse JSON data : ", "Exceeded stackLimit"}},
        {"the parser's exception", std::string(1500, '['), true,
         {"DEBUG Exception while parsing json : Json::RuntimeError\n"}},
        {"a root that is not an object", "[1,2]", false,
         {"ERROR Failed to parse JSON data : * Line 1, Column 1\n  The document root is not a JSON object\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;  // with debug on, the dump goes here
        Configuration configuration = testConfiguration();
        configuration.offline_log_dir = dir.path() + "/d";
        SenderHarness h(configuration);
        Batches batches;
        std::string text;
        {
            std::unique_ptr<DebugOff> debugOff(c.debug ? nullptr : new DebugOff);
            mark = TestLog::instance().mark();
            batches = h.cycle({c.message, record({{"appkey", "ok"}})});
            text = log();
        }
        for (const std::string& fragment : c.fragments) EXPECT_NE(std::string::npos, text.find(fragment)) << text;
        // With debug on, the dump's own line names the stored message too.
        EXPECT_EQ(c.debug ? 2u : 1u, countOccurrences(text, "ERROR Failed to parse JSON data : ")) << text;
        ASSERT_EQ(1u, batches.size());
        EXPECT_EQ("ok", batches[0].appKey);
        EXPECT_EQ(1, batches[0].batch.transactions_size());
        EXPECT_EQ(1u, h.queue.counters().rejected.load());
    }
}

// The start time is the time the agent made its first record batch, the same
// in every record batch after it, however far the clock has moved.
TEST_F(BatchAssemblerTest, StartTimeIsTheFirstRecordBatchsForEver) {
    SenderHarness h;
    h.clock.advanceSeconds(5);
    const int64_t first = h.clock.nowMillis();
    EXPECT_EQ(first, h.cycle({record({{"appkey", "a"}})})[0].batch.serverconfig().starttime());
    h.clock.advanceSeconds(3600);
    auto batches = h.cycle({record({{"appkey", "b"}})});
    ASSERT_EQ(2u, batches.size());
    EXPECT_FALSE(batches[0].batch.serverconfig().has_starttime());  // "a": an envelope
    EXPECT_EQ(first, batches[1].batch.serverconfig().starttime());
}

// The cycle hands its batches over and says when it is done; only the last
// cycle, at shutdown, carries a deadline, and the sink is told to finish by
// it once every batch of that cycle is in its hands.
TEST_F(BatchAssemblerTest, EachCycleEndsOnceAndOnlyTheLastFinishesTheDelivery) {
    SenderHarness h;
    h.cycle({record({{"appkey", "a"}}), record({{"appkey", "b"}})});
    EXPECT_EQ(1, h.sink.cyclesEnded);
    EXPECT_EQ(0, h.sink.finishedBy);
    h.cycle({});  // nothing at all: still a cycle
    EXPECT_EQ(2, h.sink.cyclesEnded);

    h.sink.batches.clear();
    const int64_t deadline = h.clock.monotonicMillis() + 5000;
    h.assembler.send(kelvo_test::queuedMessages({record({{"appkey", "b"}})}), {}, deadline);
    EXPECT_EQ(3, h.sink.cyclesEnded);
    EXPECT_EQ(deadline, h.sink.finishedBy);
    // Both known keys, in key order: an envelope for a, the record of b.
    ASSERT_EQ(2u, h.sink.batches.size());
    EXPECT_EQ("a", h.sink.batches[0].appKey);
    EXPECT_EQ(0, h.sink.batches[0].batch.transactions_size());
    EXPECT_EQ(1, h.sink.batches[1].batch.transactions_size());
    const AgentCounters& counters = h.queue.counters();
    EXPECT_EQ(0u, counters.batches_made.load());  // a capturing sink records nothing
    EXPECT_EQ(0u, counters.batches_failed.load());
}

// The memory of a cycle's messages goes back to the system as the cycle
// maps them, block by block, without a trim.
TEST(BatchAssembler, TheBlocksOfMappedMessagesGoBackToTheSystem) {
    SenderHarness h;
    for (const char* uri : {"/a", "/b", "/c"}) h.queue.appendMessage(record({{"request_uri", uri}}));
    QueuedMessages messages;
    std::vector<SystemBean> samples;
    h.queue.takeAll(messages, samples);
    h.queue.letGoOfIdleBlock();  // as a connection thread does when it is silent
    ASSERT_EQ(3u, messages.size());
    const char* where = messages[0].text().data();
    ASSERT_TRUE(kelvo_test::isMapped(where));
    h.assembler.send(std::move(messages), samples);
    EXPECT_FALSE(kelvo_test::isMapped(where));
    EXPECT_EQ(3u, h.queue.counters().mapped.load());
}
