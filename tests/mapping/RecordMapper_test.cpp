// A record's top-level keys onto its Transaction, mapped straight into a
// batch by the RecordMapper.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support/MapperHarness.h"
#include "support/TestSupport.h"

// The collector reads the deprecated request-method field; so do the tests.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using kelvo_test::keyValues;
using kelvo_test::params;
using kelvo_test::record;
using kelvo_test::MapperHarness;
using kelvo_test::TestLog;
using org::kelvo::buffer::Transaction;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Spells out what a transaction looks like when the record supplies none of its values. Missing
// texts become a single space and not an empty text, which matters because empty texts are dropped
// by the header rules while a space is kept.
void expectAllDefaults(const Transaction& t, const org::kelvo::buffer::RawData& batch) {
    // One of the records checked here does have a script_name, and the code is a space all the
    // same: script_name does not stand in for a missing URI.
    EXPECT_EQ(" ", t.code());
    EXPECT_EQ(" ", t.userip());
    EXPECT_EQ(" ", t.protocol());
    EXPECT_EQ(" ", t.useragent());
    EXPECT_EQ((Pairs{{"http.request.header.User-Agent", " "}}), keyValues(t.extendedcodes()));
    EXPECT_EQ((Pairs{{"http.request.header.User-Agent", " "}}), params(t.reqheaders()));
    // The default query text is a space as well. It splits into one parameter named " " with no
    // value, whereas a query string that is present but empty gives no parameters.
    EXPECT_EQ((Pairs{{" ", ""}}), params(t.params()));
    EXPECT_EQ(-1, t.respstatuscode());
    // The presence check matters: an unset enum field also reads as a default value, so comparing
    // the status alone would not show that it was written.
    EXPECT_TRUE(t.has_status());
    EXPECT_EQ(Transaction::OK, t.status());
    EXPECT_EQ(0, t.errors_size());
    // Times, session and request method stay unset when missing, while the overhead below is
    // written even as 0. Consumers can tell absence from zero for the former but not for the
    // latter.
    EXPECT_FALSE(t.has_starttime());
    EXPECT_FALSE(t.has_endtime());
    EXPECT_FALSE(t.has_sessionid());
    EXPECT_FALSE(t.has_reqmethod());
    EXPECT_TRUE(t.has_cpuoverhead());
    EXPECT_EQ(0, t.cpuoverhead());
    EXPECT_EQ(36u, t.uuid().size());
    EXPECT_FALSE(t.has_url());
    EXPECT_EQ(0, t.headers_size());
    // Heap figures hang on the batch and not on the transaction, which is why this helper needs
    // both.
    ASSERT_TRUE(batch.has_heapmemory());
    EXPECT_EQ(0, batch.heapmemory().starttime());
    EXPECT_EQ(0, batch.heapmemory().endtime());
    EXPECT_EQ(0, batch.heapmemory().used());
}

}  // namespace

TEST(RecordMapper, RecordOfDefaultsNullAndEmptyObjectAllMapFromDefaults) {
    struct Case {
        std::string message;
        std::string appKey;
    } cases[] = {
        {R"({"appkey":"shop","script_name":"/index.php"})", "shop"},
        {"null", "-1"},
        {"{}", "-1"},
        {" // a comment is allowed\n null", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh harness per case keeps the last application key and the uuid table of one
        // message from showing up in the next.
        MapperHarness h;
        const org::kelvo::buffer::RawData batch = h.batchOf({c.message});
        // A message that is null or an empty object is still mapped to one transaction, under the
        // application key "-1". It is not rejected.
        EXPECT_EQ(c.appKey, h.lastAppKey);
        ASSERT_EQ(1, batch.transactions_size());
        expectAllDefaults(batch.transactions(0), batch);
    }
}

TEST(RecordMapper, HeadersInNameOrderThenUserAgentThenTransactionName) {
    MapperHarness h;
    Transaction t = h.transactionOf(record(
        {{"user_agent", "curl"}},
        R"("http_headers":{"X-B":"2","X-A":"1","HTTP_LOMARIS_TRANSACTIONNAME":"checkout","X-Empty":""})"));
    // The input lists X-B before X-A, yet the headers come out sorted by name, and X-Empty is
    // dropped for its empty value. The user agent and then the transaction name follow the sorted
    // part, so the transaction name appears twice: under its original header name and under the
    // lower-case key.
    EXPECT_EQ((Pairs{{"HTTP_LOMARIS_TRANSACTIONNAME", "checkout"},
                     {"X-A", "1"},
                     {"X-B", "2"},
                     {"http.request.header.User-Agent", "curl"},
                     {"http.request.header.lomaris-transactionname", "checkout"}}),
              keyValues(t.extendedcodes()));
    // Of all these entries, the request headers receive the user agent alone. The others are found
    // in the extended codes only.
    EXPECT_EQ((Pairs{{"http.request.header.User-Agent", "curl"}}), params(t.reqheaders()));
    EXPECT_EQ("curl", t.useragent());
}

TEST(RecordMapper, HeaderValuesOfOtherJsonTypes) {
    // Numbers and booleans as text, null as the empty text (so dropped), and
    // a null transaction name means no name.
    MapperHarness h;
    Transaction t = h.transactionOf(record(
        {{"user_agent", ""}},
        R"("http_headers":{"A":12,"B":true,"C":null,"D":[1],"E":{"x":"y"},"F":-1.5,)"
        R"("HTTP_LOMARIS_TRANSACTIONNAME":null})"));
    // The array D and the object E have no text form and disappear like the null C. The empty user
    // agent adds no entry either, nor does the null transaction name, which leaves three pairs.
    EXPECT_EQ((Pairs{{"A", "12"}, {"B", "true"}, {"F", "-1.5"}}), keyValues(t.extendedcodes()));
    EXPECT_EQ(0, t.reqheaders_size());
}

TEST(RecordMapper, QueryStringSplitsOnAmpersandThenEquals) {
    struct Case {
        const char* query;
        Pairs expected;
    } cases[] = {
        {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
        {"a=1&b&c=2=3", {{"a", "1"}, {"b", ""}, {"c", "2"}}},
        {"q=%20x+y&", {{"q", "%20x+y"}, {"", ""}}},
        {"=v", {{"", "v"}}},
        {"", {}},
    };
    MapperHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // A part is cut at its equals signs and the pieces after the second are ignored, so
        // "c=2=3" gives c with value 2. Doubled or trailing ampersands produce a pair of empty
        // texts. Nothing is decoded: "%20x+y" stays as written.
        EXPECT_EQ(c.expected, params(h.transactionOf(record({{"query_string", c.query}})).params()));
    }
}

TEST(RecordMapper, StatusCodeSetsStatusAndTheStatusError) {
    struct Case {
        const char* code;        // nullptr: key absent
        const char* exception;   // "exception_message"
        int32_t respStatus;
        bool ko;
        const char* errorMessage;  // nullptr: no error
    } cases[] = {
        {"399", "boom", 399, false, nullptr},
        {"404", "", 404, true, "Http status: 404"},
        {"500", "Fatal error: oops", 500, true, "Fatal error: oops"},
        {"abc", "", 0, false, nullptr},
        {nullptr, "", -1, false, nullptr},
        {" 503xyz", "", 503, true, "Http status: 503"},
        {"99999999999", "", INT32_MAX, true, "Http status: 2147483647"},
        {"-99999999999", "", INT32_MIN, false, nullptr},
    };
    MapperHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code != nullptr ? c.code : "(absent)");
        // The log is shared by the whole process. Marking the position before mapping limits the
        // search below to lines written for this case.
        const size_t mark = TestLog::instance().mark();
        Transaction t = c.code != nullptr
                            ? h.transactionOf(record({{"status_code", c.code}, {"exception_message", c.exception}}))
                            : h.transactionOf(record({{"exception_message", c.exception}}));
        // The code is read from its leading digits and clamped to 32 bits: " 503xyz" gives 503,
        // "abc" gives 0 and 99999999999 gives INT32_MAX. An absent key gives -1, which is distinct
        // from unreadable text.
        EXPECT_EQ(c.respStatus, t.respstatuscode());
        // 399 is still OK even with an exception message, so the message alone raises no error.
        // The largest negative figure clamps to INT32_MIN and counts as OK too, since the
        // comparison is signed.
        EXPECT_EQ(c.ko ? Transaction::KO : Transaction::OK, t.status());
        if (c.errorMessage == nullptr) {
            EXPECT_EQ(0, t.errors_size());
        } else {
            ASSERT_EQ(1, t.errors_size());
            // A non-empty exception message becomes the error text. Otherwise the text is built
            // from the parsed number, so the clamped case reports 2147483647 and not the digits
            // that were sent.
            EXPECT_EQ(c.errorMessage, t.errors(0).message());
            EXPECT_FALSE(t.errors(0).has_starttime());
            EXPECT_NE(std::string::npos,
                      TestLog::instance().since(mark).find(
                          "DEBUG http_status_code KO, http_code=" + std::to_string(c.respStatus) +
                          ", adds error to transaction\n"));
        }
    }
}

TEST(RecordMapper, TimesAndFiguresIncludingHostileNumbers) {
    struct Case {
        const char* text;
        bool set;       // for the times: "-1" leaves the field unset
        int64_t value;
    } cases[] = {
        {"-1", false, 0},
        {"1733990400000", true, 1733990400000},
        {"abc", true, 0},
        {" 42ms", true, 42},
        {"-2", true, -2},
        {"99999999999999999999", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"-99999999999999999999", true, INT64_MIN},
    };
    MapperHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text goes into three fields because they share the parsing rule and differ in
        // how they treat -1.
        Transaction t = h.transactionOf(
            record({{"time_begin", c.text}, {"time_end", c.text}, {"overhead", c.text}}));
        // For the two times -1 means no value and leaves the field unset, while -2 is stored like
        // any other number. Numbers beyond 64 bits clamp to the nearest end of the range.
        EXPECT_EQ(c.set, t.has_starttime());
        EXPECT_EQ(c.set, t.has_endtime());
        if (c.set) {
            EXPECT_EQ(c.value, t.starttime());
            EXPECT_EQ(c.value, t.endtime());
        }
        // The overhead has no such special case and stores -1 as it is. The row's value column is
        // 0 there, hence the exception. Wrapping the literal in std::string makes this compare the
        // characters; two plain char pointers would compare addresses.
        EXPECT_EQ(c.text == std::string("-1") ? -1 : c.value, t.cpuoverhead());
    }
}

TEST(RecordMapper, HeapMemoryUsedIsEndMinusBeginWrappingOnHostileFigures) {
    struct Case {
        const char* begin;
        const char* end;
        int64_t used;
    } cases[] = {
        {"2097152", "6815744", 4718592},
        {"100", "40", -60},
        // Out of range: the difference is taken modulo 2^64.
        {"-9223372036854775808", "9223372036854775807", -1},
        {"9223372036854775807", "-99999999999999999999", 1},
    };
    MapperHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.begin) + " " + c.end);
        h.transactionOf(record({{"mem_begin", c.begin}, {"mem_end", c.end}}));
        // Signed overflow is undefined in C++, so the wrapped results need unsigned arithmetic.
        // From -2^63 to 2^63-1 the difference is 2^64-1, which reads as -1. In the last row the
        // end first clamps to -2^63, and subtracting 2^63-1 gives -2^64+1, which wraps to 1.
        EXPECT_EQ(c.used, h.lastBatch.heapmemory().used());
    }
}

TEST(RecordMapper, HeapMemoryOfABatchIsItsLastRecords) {
    MapperHarness h;
    const org::kelvo::buffer::RawData batch = h.batchOf({record({{"mem_begin", "10"}, {"mem_end", "30"}}),
                                                         record({{"mem_begin", "100"}, {"mem_end", "150"}})});
    EXPECT_EQ(2, batch.transactions_size());
    // A batch has room for one heap message, so the second record replaces the figures of the
    // first: used is 150-100=50, neither 20 nor the sum of 70.
    EXPECT_EQ(100, batch.heapmemory().starttime());
    EXPECT_EQ(150, batch.heapmemory().endtime());
    EXPECT_EQ(50, batch.heapmemory().used());
}

TEST(RecordMapper, RequestMethodMatchesExactly) {
    struct Case {
        const char* method;
        bool set;
        Transaction::ReqMethod value;
    } cases[] = {
        {"POST", true, Transaction::POST},       {"GET", true, Transaction::GET},
        {"PUT", true, Transaction::PUT},         {"DELETE", true, Transaction::DELETE},
        {"HEAD", true, Transaction::HEAD},       {"CONNECT", true, Transaction::CONNECT},
        {"OPTIONS", true, Transaction::OPTIONS}, {"TRACE", true, Transaction::TRACE},
        {"get", false, Transaction::GET},        {"PATCH", false, Transaction::GET},
        {"GET ", false, Transaction::GET},       {"", false, Transaction::GET},
    };
    MapperHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Transaction t = h.transactionOf(record({{"request_method", c.method}}));
        // Matching is exact: lower case, a trailing space and a method outside the list all leave
        // the field unset. The value in those rows is filler and is not compared, because an unset
        // enum field would just read as its default.
        EXPECT_EQ(c.set, t.has_reqmethod());
        if (c.set) {
            EXPECT_EQ(c.value, t.reqmethod());
        }
    }
}

TEST(RecordMapper, AttributesSessionAndEmbeddedNul) {
    MapperHarness h;
    Transaction t = h.transactionOf(
        R"({"script_name":"/i","request_uri":"/a\u0000b","remote_addr":"198.51.100.23",)"
        R"("server_protocol":"HTTP/1.1","session":"s-1","user_agent":"Moz\u0000illa"})");
    // The JSON escape decodes to a real NUL character, and the text ends there: "/a", NUL, "b" is
    // stored as "/a". The user agent is cut in the same way.
    EXPECT_EQ("/a", t.code());
    EXPECT_EQ("198.51.100.23", t.userip());
    EXPECT_EQ("HTTP/1.1", t.protocol());
    EXPECT_EQ("s-1", t.sessionid());
    EXPECT_EQ("Moz", t.useragent());

    // An empty session counts as none, so the field stays unset and does not hold an empty text.
    EXPECT_FALSE(h.transactionOf(record({{"session", ""}})).has_sessionid());
}

TEST(RecordMapper, RequestUuidIsOnePerUriForTheLifeOfTheSender) {
    MapperHarness h;
    const size_t mark = TestLog::instance().mark();
    Transaction first = h.transactionOf(record({{"request_uri", "/shop/index"}}));
    // Searching for this very uuid finds one line even though two mappers run, because the other
    // mapper generates its own uuid for the same URI.
    EXPECT_EQ(1u, kelvo_test::countOccurrences(TestLog::instance().since(mark),
                                               "DEBUG Generating uuid " + first.uuid() + "\n"));

    // Empty URI: the script file name stands in, and shares its uuid.
    Transaction fallback = h.transactionOf(record({{"request_uri", ""}, {"script_filename", "/shop/index"}}));
    // The fallback replaces the URI before anything uses it, so it supplies both the transaction's
    // code and the key of the uuid lookup.
    EXPECT_EQ("/shop/index", fallback.code());
    EXPECT_EQ(first.uuid(), fallback.uuid());
    // Null reads as the empty text, so it falls back too.
    Transaction nullUri = h.transactionOf(
        R"({"script_name":"/i","request_uri":null,"script_filename":"/shop/index"})");
    EXPECT_EQ("/shop/index", nullUri.code());
    EXPECT_EQ(first.uuid(), nullUri.uuid());

    Transaction other = h.transactionOf(record({{"request_uri", "/cart"}}));
    EXPECT_NE(first.uuid(), other.uuid());
    EXPECT_EQ(1u, kelvo_test::countOccurrences(TestLog::instance().since(mark),
                                               "DEBUG Generating uuid " + other.uuid() + "\n"));
    // Two for each of the harness's two mappers.
    EXPECT_EQ(4u, kelvo_test::countOccurrences(TestLog::instance().since(mark), "DEBUG Generating uuid "));
}

TEST(RecordMapper, GetOrGenerateUuidKeepsTheListInCreationOrder) {
    MapperHarness h;
    const std::string a = h.mapper.get_or_generate_uuid("/a");
    const std::string b = h.mapper.get_or_generate_uuid("/b");
    EXPECT_NE(a, b);
    // Creating the entry for /b in between must not disturb the one for /a. URIs are compared as
    // exact text, so /A further down is a different key.
    EXPECT_EQ(a, h.mapper.get_or_generate_uuid("/a"));
    EXPECT_EQ(b, h.mapper.get_or_generate_uuid("/b"));
    EXPECT_NE(a, h.mapper.get_or_generate_uuid("/A"));
}

TEST(RecordMapper, DefineHttpInfoSkipsEmptyTexts) {
    Transaction t;
    RecordMapper::define_http_info(&t, "", "v", false);
    RecordMapper::define_http_info(&t, "k", "", false);
    RecordMapper::define_http_info(&t, "k", "v", true);
    RecordMapper::define_http_info(&t, "h", "w", false);
    // With the last argument true the pair goes to the extended codes only; with false it goes to
    // the request headers as well. An empty key or an empty value drops the pair from both, and
    // the rest stays in call order.
    EXPECT_EQ((Pairs{{"k", "v"}, {"h", "w"}}), keyValues(t.extendedcodes()));
    EXPECT_EQ((Pairs{{"h", "w"}}), params(t.reqheaders()));
}

TEST(RecordMapper, SplitKeepsEmptyParts) {
    struct Case {
        const char* text;
        const char* delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a&b", "&", {"a", "b"}},
        {"a&", "&", {"a", ""}},
        {"", "&", {""}},
        {"abc", "&", {"abc"}},
        {"&&", "&", {"", "", ""}},
        {"a::b::", "::", {"a", "b", ""}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " on " + c.delimiter);
        // The list starts with an entry of its own to show that split appends to what the caller
        // passes in and does not clear it.
        std::vector<std::string> pieces{"kept"};
        // There is one more piece than there are delimiters, so "&&" gives three empty ones and ""
        // gives one. A longer delimiter is matched as a whole. An empty delimiter cuts nowhere and
        // returns the text as one piece.
        split(pieces, c.text, c.delimiter);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(expected, pieces);
    }
}
