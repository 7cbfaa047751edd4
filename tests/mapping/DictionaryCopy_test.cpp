// Where the name dictionaries go in the batches of a cycle: once per batch,
// as they stood after the batch's last record (the default), or a whole copy
// after every record. Both carry the same records and the same ids. Also the
// setting's values and the copy at earlier sizes on their own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mapping/DictionaryCopy.h"
#include "mapping/NameDictionary.h"
#include "support/SenderHarness.h"

using kelvo_test::CapturedBatch;
using kelvo_test::record;
using kelvo_test::SenderHarness;
using kelvo_test::testConfiguration;
using org::kelvo::buffer::Dictionary;
using org::kelvo::buffer::RawData;
using Entries = std::vector<std::pair<std::string, int>>;

namespace {

Entries entries(const Dictionary& dictionary) {
    Entries out;
    for (const auto& entry : dictionary.dictionary()) out.emplace_back(entry.name(), entry.id());
    return out;
}

// A record of `appKey` with one sample whose frames call `method` of each
// class in turn.
std::string profiled(const char* appKey, std::vector<std::string> classes, const std::string& method = "run") {
    std::string frames;
    for (const std::string& name : classes) {
        if (!frames.empty()) frames += ',';
        frames += R"({"classname":")" + name + R"(","funcname":")" + method + R"("})";
    }
    return record({{"appkey", appKey}}, R"("profiling":[{"timestamp":"5","frames":[)" + frames + "]}]");
}

const RawData& batchOf(const std::vector<CapturedBatch>& batches, const std::string& appKey) {
    for (const CapturedBatch& captured : batches)
        if (captured.appKey == appKey) return captured.batch;
    ADD_FAILURE() << "no batch for " << appKey;
    static const RawData none;
    return none;
}

struct Cycles {
    std::vector<CapturedBatch> first;
    std::vector<CapturedBatch> second;
};

// Two cycles, messages newest first as the queue hands them over: the
// first maps "a" (x), "b" (y), "a" (z, x) in that order; the second "b" (w).
Cycles runCycles(const char* mode) {
    Configuration configuration = testConfiguration();
    configuration.dictionary_copy = mode;
    SenderHarness h(configuration);
    Cycles cycles;
    cycles.first = h.cycle({profiled("a", {"x"}), profiled("b", {"y"}), profiled("a", {"z", "x"}, "stop")});
    cycles.second = h.cycle({profiled("b", {"w"})});
    return cycles;
}

}  // namespace

TEST(DictionaryCopy, PerBatchCarriesEachDictionaryOnceAsAfterTheBatchsLastRecord) {
    const Cycles cycles = runCycles("per_batch");

    const RawData& a = batchOf(cycles.first, "a");
    EXPECT_EQ((Entries{{"x", 1}, {"y", 2}, {"z", 3}}), entries(a.classdictionary()));
    EXPECT_EQ((Entries{{"run", 1}, {"stop", 2}}), entries(a.methoddictionary()));
    // "b"'s only record came before "z" and "stop" were known.
    const RawData& b = batchOf(cycles.first, "b");
    EXPECT_EQ((Entries{{"x", 1}, {"y", 2}}), entries(b.classdictionary()));
    EXPECT_EQ((Entries{{"run", 1}}), entries(b.methoddictionary()));

    // Ids carry over to the next cycle; a batch without records carries none.
    const RawData& later = batchOf(cycles.second, "b");
    EXPECT_EQ((Entries{{"x", 1}, {"y", 2}, {"z", 3}, {"w", 4}}), entries(later.classdictionary()));
    EXPECT_EQ(4, later.threadinfos(0).frames(0).classnameid());
    const RawData& envelope = batchOf(cycles.second, "a");
    EXPECT_EQ(0, envelope.transactions_size());
    EXPECT_FALSE(envelope.has_classdictionary());
    EXPECT_FALSE(envelope.has_methoddictionary());
}

TEST(DictionaryCopy, PerBatchIsThePerRecordBatchWithOnlyItsLastCopyKept) {
    const Cycles perBatch = runCycles("per_batch");
    const Cycles perRecord = runCycles("per_record");

    // Per record: one whole copy after each record of the batch.
    const RawData& a = batchOf(perRecord.first, "a");
    EXPECT_EQ((Entries{{"x", 1}, {"x", 1}, {"y", 2}, {"z", 3}}), entries(a.classdictionary()));

    const auto lastCopy = [](const Dictionary& copies, int size) {
        const Entries all = entries(copies);
        return Entries(all.end() - size, all.end());
    };
    // Request uuids and the agent id are made per agent.
    const auto normalised = [](RawData batch) {
        batch.set_agentid("agent");
        for (auto& transaction : *batch.mutable_transactions()) transaction.set_uuid("u");
        for (auto& info : *batch.mutable_threadinfos()) info.set_uuid("u");
        batch.mutable_classdictionary()->clear_dictionary();
        batch.mutable_methoddictionary()->clear_dictionary();
        return batch.SerializeAsString();
    };
    for (const auto& pair : {std::make_pair(&perBatch.first, &perRecord.first),
                             std::make_pair(&perBatch.second, &perRecord.second)}) {
        ASSERT_EQ(pair.second->size(), pair.first->size());
        for (size_t i = 0; i < pair.first->size(); ++i) {
            const RawData& once = (*pair.first)[i].batch;
            const RawData& everyTime = (*pair.second)[i].batch;
            SCOPED_TRACE((*pair.first)[i].appKey);
            EXPECT_EQ(once.has_classdictionary(), everyTime.has_classdictionary());
            EXPECT_EQ(entries(once.classdictionary()),
                      lastCopy(everyTime.classdictionary(), once.classdictionary().dictionary_size()));
            EXPECT_EQ(entries(once.methoddictionary()),
                      lastCopy(everyTime.methoddictionary(), once.methoddictionary().dictionary_size()));
            if (once.has_classdictionary()) {
                EXPECT_EQ(normalised(once), normalised(everyTime));
            }
        }
    }
}

// The setting's values, and anything else read as the default.
TEST(DictionaryCopy, SettingNamesTheWay) {
    EXPECT_EQ(DictionaryCopy::PerRecord, dictionaryCopyNamed("per_record"));
    for (const char* name : {"per_batch", "", "PER_RECORD", "per_record ", "per-record"})
        EXPECT_EQ(DictionaryCopy::PerBatch, dictionaryCopyNamed(name)) << name;
}

// A copy at earlier sizes is the dictionaries as they stood then; sizes past
// the end copy what there is.
TEST(DictionaryCopy, CopyAtSizesTakesTheFirstEntriesOfEach) {
    NameDictionary classes;
    NameDictionary methods;
    for (const char* name : {"A", "B", "C"}) classes.idOf(name);
    for (const char* name : {"run", "stop"}) methods.idOf(name);
    struct Case {
        DictionarySizes sizes;
        Entries classes;
        Entries methods;
    };
    const std::vector<Case> cases = {
        {{0, 0}, {}, {}},
        {{2, 1}, {{"A", 1}, {"B", 2}}, {{"run", 1}}},
        {{3, 2}, {{"A", 1}, {"B", 2}, {"C", 3}}, {{"run", 1}, {"stop", 2}}},
        {{9, 9}, {{"A", 1}, {"B", 2}, {"C", 3}}, {{"run", 1}, {"stop", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sizes.classes) + "," + std::to_string(c.sizes.methods));
        RawData batch;
        copyDictionaries(classes, methods, c.sizes, &batch);
        EXPECT_EQ(c.classes, entries(batch.classdictionary()));
        EXPECT_EQ(c.methods, entries(batch.methoddictionary()));
    }
    RawData whole;
    copyDictionaries(classes, methods, &whole);
    EXPECT_EQ((Entries{{"A", 1}, {"B", 2}, {"C", 3}}), entries(whole.classdictionary()));
    EXPECT_EQ((Entries{{"run", 1}, {"stop", 2}}), entries(whole.methoddictionary()));
}
