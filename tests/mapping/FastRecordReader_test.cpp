// The fast reader against the jsoncpp path: what it accepts maps to the same
// bytes, in either dictionary mode; what it declines, for each reason, is
// read by the jsoncpp path exactly as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/FastRecordReader.h"
#include "mapping/RecordReader.h"
#include "support/PathComparison.h"
#include "support/SenderHarness.h"
#include "support/TestSupport.h"
#include "support/ViewComparison.h"

using kelvo_test::CapturedBatch;
using kelvo_test::normalisedBytes;
using kelvo_test::PathComparison;
using kelvo_test::record;
using kelvo_test::SenderHarness;
using kelvo_test::sharedRecord;
using org::kelvo::buffer::RawData;
using Outcome = FastRecordReader::Outcome;

namespace {

const char* const kProfiling =
    R"("profiling":[{"timestamp":"18446744073709551615","frames":[{"classname":"A","funcname":"f",)"
    R"("linenumber":"12"},null,{"funcname":"g"}]},"x",{"frames":{}},{"timestamp":"3","frames":[{"classname":"B"}]}])";

}  // namespace

TEST(FastRecordReader, AcceptedRecordsMapToTheSameBytesAsThroughJsoncpp) {
    // More headers than an ordinary request has, named in descending order.
    std::string manyHeaders = R"("http_headers":{)";
    for (int i = 60; i > 0; --i) manyHeaders += "\"X-" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
    manyHeaders.back() = '}';
    const std::vector<std::vector<std::string>> cases = {
        {sharedRecord("small.json")},
        {sharedRecord("typical.json")},
        {sharedRecord("heavy.json")},
        // Several records in one batch: shared names, ids and uuids.
        {sharedRecord("typical.json"), sharedRecord("heavy.json"), sharedRecord("small.json"),
         sharedRecord("typical.json")},
        // Headers in no order, with null, empty, container and odd names.
        {record({}, R"("http_headers":{"b":"2","A":"1","a":null,"":"x","c":[],"d":{},"Ä":"u",)"
                    R"("HTTP_LOMARIS_TRANSACTIONNAME":"t","B":""})")},
        {record({}, manyHeaders)},
        // Escapes and raw UTF-8.
        {record({{"request_uri", "/caf\xc3\xa9"}}, R"("user_agent":"a\"b\\c\/d\n\t\u00e9\u20ac\b\f\r")")},
        // Containers and scalars of the wrong JSON type, nulls.
        {record({}, R"("layers":{},"profiling":"x","http_headers":[],"status_code":[],"user_agent":{},)"
                    R"("appkey":null,"time_begin":null,"request_uri":null,"query_string":"a=1&b&=&c=2=3&")")},
        // Arrays with elements that are not objects, every layer type.
        {record({{"status_code", "503"}, {"exception_message", "boom"}},
                R"("layers":[null,"s",[],{"type":"sql","calls_count":"2","global_avg_exec_duration":"4",)"
                R"("nodes":[null,{"params":["x",{"value":"q"}],"time_begin":"-1","time_end":"9"}]},)"
                R"({"type":"ws","calls_count":"1","nodes":[{"params":[{"value":"http://x"}]}]},)"
                R"({"type":"exception","nodes":[{"params":[{"value":"E"}],"time_begin":"7"}]},)"
                R"({"type":"cache","name":"redis","calls_count":"3","nodes":[{"name":"get","time_begin":"60001",)"
                R"("class_name":"R","time_duration":"5"},{"name":"get","class_name":"R","time_duration":"6"},)"
                R"({"params":[{"value":"set"}]}]},{"calls_count":"1"}])")},
        {record({{"status_code", "404"}}, kProfiling), record({{"appkey", "k2"}}, kProfiling)},
        // An empty script name is skipped, whitespace around the document.
        {record({{"script_name", ""}}), " \n\t" + record({{"request_method", "POST"}}) + "\r\n "},
    };
    for (const DictionaryCopy mode : {DictionaryCopy::PerBatch, DictionaryCopy::PerRecord}) {
        const PathComparison paths(mode);
        for (const auto& messages : cases) {
            SCOPED_TRACE(messages.front().substr(0, 200));
            std::string fast;
            Outcome outcome;
            ASSERT_TRUE(paths.fastBytes(messages, fast, outcome)) << FastRecordReader::outcomeName(outcome);
            EXPECT_EQ(paths.jsoncppBytes(messages), fast);
        }
    }
}

TEST(FastRecordReader, DeclinedMessagesAreReadByTheJsoncppPathAsBefore) {
    const std::string deep100 = std::string(100, '[') + std::string(100, ']');
    const std::string deep1500 = std::string(1500, '[') + std::string(1500, ']');
    // Large objects are checked for duplicate names another way than small ones.
    std::string manyHeaders = "{\"script_name\":\"/a\",\"http_headers\":{";
    for (int i = 0; i < 40; ++i) manyHeaders += "\"H" + std::to_string(i) + "\":\"v\",";
    const std::string manyDistinct = manyHeaders + "\"H40\":\"v\"}}";
    const std::string manyWithDuplicate = manyHeaders + "\"H7\":\"w\"}}";
    const struct {
        std::string message;
        Outcome outcome;
    } cases[] = {
        {R"({"script_name":"/i.php" /* a comment */, "user_agent":"c"})", Outcome::NotParsed},
        {R"({"script_name":"/i.php"} // after)", Outcome::NotParsed},
        {R"({"script_name":"/i.php"} trailing)", Outcome::NotParsed},
        {R"({"script_name":"/i.php"}{"script_name":"/j.php"})", Outcome::NotParsed},
        {"{\"script_name\":\"/i.php\",\"user_agent\":\"\xff\xfe\"}", Outcome::NotParsed},
        {"{\"script_name\":\"/i.php\",\"user_agent\":\"\xc3\"}", Outcome::NotParsed},
        {R"({"script_name":"/i.php",})", Outcome::NotParsed},
        {"{\"script_name\":\"/i.php\",\"x\":" + deep1500 + "}", Outcome::NotParsed},
        {"{\"script_name\":\"/i.php\",\"x\":" + deep100 + "}", Outcome::TooDeep},
        {"[]", Outcome::NotAnObject},
        {"null", Outcome::NotAnObject},
        {R"("text")", Outcome::NotAnObject},
        {"12", Outcome::NotAnObject},
        {R"({"script_name":"/i.php","status_code":500})", Outcome::NotText},
        {R"({"script_name":"/i.php","overhead":1.5e3})", Outcome::NotText},
        {R"({"script_name":"/i.php","user_agent":true})", Outcome::NotText},
        {R"({"script_name":"/i.php","http_headers":{"A":false}})", Outcome::NotText},
        {R"({"script_name":"/i.php","unread":[1]})", Outcome::NotText},
        {R"({"script_name":"/i.php","user_agent":"a\u0000b"})", Outcome::NulInText},
        {R"({"script_name":"/i.php","http_headers":{"A\u0000B":"v","A":"w"}})", Outcome::NulInText},
        {R"({"script_name":"/a","script_name":"/b"})", Outcome::DuplicateName},
        {R"({"script_name":"/a","http_headers":{"A":"1","B":"2","A":"3"}})", Outcome::DuplicateName},
        {R"({"script_name":"/a","user_agent":"1","\u0075ser_agent":"2"})", Outcome::DuplicateName},
        {manyWithDuplicate, Outcome::DuplicateName},
        {manyDistinct, Outcome::Accepted},
        {R"({"script_name":"/a","layers":[{"type":"ws","calls_count":"1",)"
         R"("nodes":[{"params":[{"value":"u","value":"v"}]}]}]})",
         Outcome::DuplicateName},
        {R"({"script_name":"/i.php","user_agent":"\ud83d\ude00"})", Outcome::SurrogateEscape},
        {R"({"script_name":"/i.php","user_agent":"\uDC00"})", Outcome::SurrogateEscape},
        {"\xEF\xBB\xBF{\"script_name\":\"/i.php\"}", Outcome::ByteOrderMark},
    };
    const PathComparison paths(DictionaryCopy::PerBatch);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 120));
        FastRecordReader reader;
        FastView root;
        EXPECT_EQ(FastRecordReader::outcomeName(c.outcome),
                  FastRecordReader::outcomeName(reader.read(c.message, root)));

        // Through the whole cycle, the record (or its absence) is the one the
        // jsoncpp path alone makes.
        SenderHarness h;
        const std::vector<CapturedBatch> batches = h.cycle({c.message});
        RawData transactions;
        for (const CapturedBatch& captured : batches)
            for (const auto& transaction : captured.batch.transactions())
                *transactions.add_transactions() = transaction;
        RawData expected;
        ASSERT_TRUE(expected.ParseFromString(paths.jsoncppBytes({c.message})));
        expected.clear_id();
        expected.clear_agentid();
        expected.clear_hostname();
        expected.clear_classdictionary();
        expected.clear_methoddictionary();
        expected.clear_heapmemory();
        EXPECT_EQ(expected.SerializePartialAsString(), normalisedBytes(transactions));
        EXPECT_EQ(static_cast<uint64_t>(expected.transactions_size()), h.queue.counters().mapped.load());
    }
}

// The one walk indexes what the mapping looks up: every value of an
// accepted record reads the same through both views, members found by
// their number, by comparing names (names outside the fixed set) or
// visited in order.
TEST(FastRecordReader, EveryValueReadsTheSameThroughBothViews) {
    std::string manyUnlisted = "{\"script_name\":\"/a\",\"http_headers\":{";
    for (int i = 0; i < 40; ++i) manyUnlisted += "\"H" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
    manyUnlisted += "\"value\":\"v\",\"HTTP_LOMARIS_TRANSACTIONNAME\":\"t\"}}";
    const std::string cases[] = {
        sharedRecord("small.json"),
        sharedRecord("typical.json"),
        sharedRecord("heavy.json"),
        manyUnlisted,
        // Numbered names at every depth, in no order, beside others.
        R"({"value":{"name":"n","appkey":{"value":[{"value":"x","valu":"y"},{"values":"z"},[],{}]}},)"
        R"("unlisted":null,"":"empty name","name":"outer","time_begin":["a",{"time_begin":"b"}]})",
        // A numbered name escaped, an object of none.
        R"({"\u0061ppkey":"k","layers":[{}],"x":{"y":{"z":{}}}})",
        "{}",
    };
    for (const std::string& message : cases) {
        SCOPED_TRACE(message.substr(0, 120));
        FastRecordReader fastReader;
        FastView fast;
        ASSERT_EQ(Outcome::Accepted, fastReader.read(message, fast));
        RecordReader jsonReader;
        const RecordReader::Record json = jsonReader.readWithJsoncpp(message);
        ASSERT_EQ(RecordReader::Path::Jsoncpp, json.path);
        EXPECT_EQ("", kelvo_test::viewDifference(json.json, fast));
    }
}
