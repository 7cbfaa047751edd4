// Profiling samples as ThreadInfo entries, the process-wide class and method
// dictionaries, and their copy into the batch after every record.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/MapperHarness.h"

using kelvo_test::record;
using kelvo_test::MapperHarness;
using org::kelvo::buffer::Dictionary;
using org::kelvo::buffer::RawData;
using org::kelvo::buffer::ThreadInfo;
using Entries = std::vector<std::pair<std::string, int>>;

namespace {

// Flattens a dictionary into name and id pairs in stored order, repeats included. A comparison
// with an Entries list therefore checks the order, the ids and how often a name was copied.
Entries entries(const Dictionary& dictionary) {
    Entries out;
    for (const auto& entry : dictionary.dictionary()) out.emplace_back(entry.name(), entry.id());
    return out;
}

// Pastes the profiling text unquoted behind the key, so it has to be valid JSON itself. The
// harness leaves the mapped batch in lastBatch. Returning it by value gives the caller a copy that
// later records through the same harness do not change.
RawData batchOf(MapperHarness& h, const std::string& profiling, const char* uri = "/p") {
    h.transactionOf(record({{"request_uri", uri}}, "\"profiling\":" + profiling));
    return h.lastBatch;
}

}  // namespace

TEST(ProfilingMapping, RecordWithoutProfilingCarriesEmptyDictionaries) {
    MapperHarness h;
    RawData batch = batchOf(h, "[]");
    EXPECT_EQ(0, batch.threadinfos_size());
    // Presence is checked apart from size: an empty dictionary message is still set on the batch,
    // and reading its size alone would give 0 for an unset one too.
    EXPECT_TRUE(batch.has_classdictionary());
    EXPECT_TRUE(batch.has_methoddictionary());
    EXPECT_EQ(0, batch.classdictionary().dictionary_size());

    // The first record had an empty profiling list, this one has no such key at all. Both have to
    // leave the dictionaries present.
    h.transactionOf(record({}));
    EXPECT_TRUE(h.lastBatch.has_classdictionary());
    EXPECT_TRUE(h.lastBatch.has_methoddictionary());
}

TEST(ProfilingMapping, FramesGetIdsAndTheLastFrameNamesTheSample) {
    MapperHarness h;
    RawData batch = batchOf(h,
                            R"([{"timestamp":"1733990400050","frames":[)"
                            R"({"classname":"Foo","funcname":"bar","linenumber":"12"},)"
                            R"({"classname":"Main","funcname":"run"}]}])");
    ASSERT_EQ(1, batch.threadinfos_size());
    const ThreadInfo& info = batch.threadinfos(0);
    // The sample is named by its last frame, class and method joined by a dot: with frames Foo.bar
    // and Main.run that gives "Main.run", not "Foo.bar".
    EXPECT_EQ("Main.run", info.url());
    EXPECT_EQ(1733990400050, info.timestamp());
    EXPECT_EQ(ThreadInfo::RUNNABLE, info.state());
    EXPECT_EQ(batch.transactions(0).uuid(), info.uuid());
    EXPECT_FALSE(info.has_blockedtime());
    EXPECT_FALSE(info.has_waitedcount());
    ASSERT_EQ(2, info.frames_size());
    EXPECT_EQ("Foo", info.frames(0).classname());
    EXPECT_EQ("bar", info.frames(0).methodname());
    EXPECT_EQ(12, info.frames(0).linenumber());
    // Ids start at 1, and classes and methods are numbered apart, which is why Foo and bar are
    // both 1 and Main and run both 2.
    EXPECT_EQ(1, info.frames(0).classnameid());
    EXPECT_EQ(1, info.frames(0).methodnameid());
    EXPECT_EQ("Main", info.frames(1).classname());
    EXPECT_EQ("run", info.frames(1).methodname());
    // The second frame has no line number in the input. The field is still written, as 0, so a
    // reader cannot tell a missing number from a zero by its presence.
    EXPECT_EQ(0, info.frames(1).linenumber());
    EXPECT_TRUE(info.frames(1).has_linenumber());
    EXPECT_EQ(2, info.frames(1).classnameid());
    EXPECT_EQ(2, info.frames(1).methodnameid());
    EXPECT_EQ((Entries{{"Foo", 1}, {"Main", 2}}), entries(batch.classdictionary()));
    EXPECT_EQ((Entries{{"bar", 1}, {"run", 2}}), entries(batch.methoddictionary()));
    EXPECT_EQ((Entries{{"Foo", 1}, {"Main", 2}}), h.classIds.entries());
    EXPECT_EQ((Entries{{"bar", 1}, {"run", 2}}), h.methodIds.entries());
}

TEST(ProfilingMapping, SamplesWithoutFramesAndFramesWithoutNames) {
    MapperHarness h;
    RawData batch = batchOf(h,
                            R"([{"timestamp":"5"},{"timestamp":"x","frames":[]},)"
                            R"({"frames":[{"funcname":"run"},{"classname":"run"}]}])");
    ASSERT_EQ(3, batch.threadinfos_size());
    // With no frame to name the sample, both halves of the name fall back to placeholder texts. An
    // absent frames key and an empty frames list end the same way.
    EXPECT_EQ("UnknownClass.UnknownFunctionName", batch.threadinfos(0).url());
    EXPECT_EQ(5, batch.threadinfos(0).timestamp());
    EXPECT_EQ(0, batch.threadinfos(0).frames_size());
    EXPECT_EQ("UnknownClass.UnknownFunctionName", batch.threadinfos(1).url());
    // "x" has no leading digits and reads as 0, the same value the third sample gets for having no
    // timestamp at all.
    EXPECT_EQ(0, batch.threadinfos(1).timestamp());
    const ThreadInfo& third = batch.threadinfos(2);
    // The last frame has a class but no method, so one half is real and the other a placeholder.
    // The method "run" of the frame before it is not borrowed.
    EXPECT_EQ("run.UnknownFunctionName", third.url());
    EXPECT_EQ(0, third.timestamp());
    ASSERT_EQ(2, third.frames_size());
    EXPECT_EQ("UnknownClass", third.frames(0).classname());
    // The two lists count apart: "run" is method 1 and class 2.
    EXPECT_EQ((Entries{{"UnknownClass", 1}, {"run", 2}}), h.classIds.entries());
    // UnknownFunctionName gets id 2, after "run". The two frameless samples before it used that
    // placeholder in their names without entering it in the dictionary, or it would have been 1.
    // Only frames hand out ids here.
    EXPECT_EQ((Entries{{"run", 1}, {"UnknownFunctionName", 2}}), h.methodIds.entries());
    // Two samples of one record: one uuid, the transaction's.
    EXPECT_EQ(batch.threadinfos(0).uuid(), batch.threadinfos(2).uuid());
    EXPECT_EQ(batch.transactions(0).uuid(), batch.threadinfos(0).uuid());
}

// Timestamps are parsed as unsigned 64-bit numbers and stored in a signed field, so values from
// 2^63 up come out negative: 9223372036854775808 becomes INT64_MIN. The transaction's times follow
// another rule, under which 99999999999999999999 gives INT64_MAX instead of -1.
TEST(ProfilingMapping, TimestampReadsLikeStrtoull) {
    struct Case {
        const char* text;
        int64_t timeStamp;
    } cases[] = {
        {"1733990400050", 1733990400050},
        {"abc", 0},
        {"-1", -1},                      // negated in unsigned arithmetic
        {"18446744073709551615", -1},    // the same 64 bits
        {"99999999999999999999", -1},    // saturates at the largest value
        {"9223372036854775808", INT64_MIN},
    };
    MapperHarness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RawData batch = batchOf(h, std::string(R"([{"timestamp":")") + c.text + R"("}])");
        ASSERT_EQ(1, batch.threadinfos_size());
        EXPECT_EQ(c.timeStamp, batch.threadinfos(0).timestamp());
    }
}

TEST(ProfilingMapping, NamesKeepTheirIdsAcrossRecordsAndCycles) {
    MapperHarness h;
    batchOf(h, R"([{"frames":[{"classname":"A","funcname":"f"}]}])");
    RawData later = batchOf(h, R"([{"frames":[{"classname":"B","funcname":"f"},{"classname":"A","funcname":"g"}]}])");
    // The first record gave A and f the id 1. In the second, B is new and gets 2, f keeps 1, A
    // keeps 1 although it now comes second, and g gets 2.
    EXPECT_EQ(2, later.threadinfos(0).frames(0).classnameid());
    EXPECT_EQ(1, later.threadinfos(0).frames(0).methodnameid());
    EXPECT_EQ(1, later.threadinfos(0).frames(1).classnameid());
    EXPECT_EQ(2, later.threadinfos(0).frames(1).methodnameid());
    EXPECT_EQ((Entries{{"A", 1}, {"B", 2}}), h.classIds.entries());
    EXPECT_EQ((Entries{{"f", 1}, {"g", 2}}), h.methodIds.entries());
    // Asking for a known name returns its id, and asking for a new one enters it. "C" becomes 3 in
    // both lists because each already held two names, not because the lists share a counter.
    EXPECT_EQ(2, h.mapper.get_class_id("B"));
    EXPECT_EQ(3, h.mapper.get_class_id("C"));
    EXPECT_EQ(3, h.mapper.get_method_id("C"));
}

TEST(ProfilingMapping, DictionariesAreCopiedWholeAfterEveryRecord) {
    MapperHarness h;
    RawData batch = h.batchOf({record({}, R"("profiling":[{"frames":[{"classname":"a","funcname":"m"}]}])"),
                               record({}, R"("profiling":[{"frames":[{"classname":"b","funcname":"m"}]}])")});
    // Each record appends the whole class list as it stands by then: {a} after the first, {a, b}
    // after the second, together a, a, b. A reader of the batch has to accept the same name and id
    // more than once.
    EXPECT_EQ((Entries{{"a", 1}, {"a", 1}, {"b", 2}}), entries(batch.classdictionary()));
    EXPECT_EQ((Entries{{"m", 1}, {"m", 1}}), entries(batch.methoddictionary()));

    // Later batches copy the names of earlier ones.
    batch = h.batchOf({record({{"appkey", "other"}})});
    // This batch has one record without profiling, so the full list is copied once and the repeat
    // of "a" is gone. The names outlive the batch, and here the change of application key too.
    EXPECT_EQ((Entries{{"a", 1}, {"b", 2}}), entries(batch.classdictionary()));
}
