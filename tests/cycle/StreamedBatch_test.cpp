// A batch encoded record by record must be the very bytes of the whole
// message encoded at once, with fields on both sides of the two streamed
// ones; a record that cannot be encoded leaves the batch as it was.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "cycle/StreamedBatch.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "mapping/RecordValues.h"
#include "settings/Configuration.h"
#include "support/TestSupport.h"

using kelvo_test::sharedRecord;
using kelvo_test::TestLog;
using org::kelvo::buffer::RawData;

namespace {

// Every envelope field the assembler sets: some numbered below the
// transactions, one between them and the thread infos, some above both.
void fillEnvelope(RawData& batch) {
    batch.set_id(42);
    batch.set_agentid("agent");
    batch.set_hostname("host");
    // The first mutable_serverconfig() call creates the nested message and later calls return the
    // same one, so both fields land in a single entry.
    batch.mutable_serverconfig()->set_servername("host");
    batch.mutable_serverconfig()->set_starttime(1700000000000);
    auto* sample = batch.add_systemmetrics();
    sample->set_timestamp(1700000000000);
    sample->set_key("memTotal");
    sample->set_longvalue(100);
}

}  // namespace

// Maps each record twice, once into a whole message that keeps growing and once into a scratch
// message holding just that record, then compares the two encodings.
TEST(StreamedBatch, RecordByRecordGivesTheBytesOfTheWholeMessage) {
    const std::string small = sharedRecord("small.json");
    const std::string typical = sharedRecord("typical.json");
    const std::string heavy = sharedRecord("heavy.json");
    // The last list repeats typical and heavy around a small record, so names recur within a batch
    // and the reused scratch message goes from large to small and back; with no records, the
    // envelope alone must match.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {small},
        {heavy},
        {typical, heavy, small, heavy, typical},
    };
    for (const DictionaryCopy mode : {DictionaryCopy::PerBatch, DictionaryCopy::PerRecord}) {
        for (const auto& messages : cases) {
            SCOPED_TRACE(testing::Message() << messages.size() << " records, mode " << static_cast<int>(mode));
            // Fresh dictionaries for each case keep names learned from an earlier list or mode out
            // of this one.
            NameDictionary classes;
            NameDictionary methods;
            RecordMapper mapper(classes, methods, Configuration().max_request_uuids, mode);
            RawData whole;
            fillEnvelope(whole);
            StreamedBatch streamed;
            fillEnvelope(streamed.envelope());
            RawData scratch;
            for (const std::string& message : messages) {
                Json::Value root;
                ASSERT_TRUE(Json::Reader().parse(message, root, false));
                RecordFields record;
                mapper.readRecord(root, record);
                // The same mapper both times: the second mapping finds every
                // name and the URI's uuid already known.
                mapper.fillTransaction(record, &whole, whole.add_transactions());
                // Without the clear, the second record would be added beside the first, and
                // appendRecord would be handed the first one again.
                scratch.Clear();
                mapper.fillTransaction(record, &scratch, scratch.add_transactions());
                ASSERT_TRUE(streamed.appendRecord(scratch));
            }
            // With no records, finishBatch is skipped on both sides, so two bare envelopes are
            // compared.
            if (!messages.empty()) {
                mapper.finishBatch(&whole, mapper.dictionarySizes());
                // The envelope may still change after records were appended, but only until
                // finish() encodes it. Both calls run after the last mapping and so get the same
                // dictionary sizes.
                mapper.finishBatch(&streamed.envelope(), mapper.dictionarySizes());
            }
            EncodedBatch encoded;
            ASSERT_TRUE(streamed.finish("key", encoded));
            EXPECT_EQ(encoded.records, static_cast<int>(messages.size()));
            EXPECT_EQ(encoded.id, 42);
            EXPECT_EQ(encoded.appKey, "key");
            // A plain truth check keeps the binary encoding out of the failure output.
            EXPECT_TRUE(encoded.bytes == whole.SerializeAsString());
        }
    }
}

// Appends one sound and one incomplete record, while the expected message receives only the sound
// one; any trace of the rejected record would change the bytes or the count.
TEST(StreamedBatch, RecordThatCannotBeEncodedIsDroppedAndTheBatchStaysWhole) {
    const size_t mark = TestLog::instance().mark();
    StreamedBatch streamed;
    fillEnvelope(streamed.envelope());
    RawData expected;
    fillEnvelope(expected);

    RawData sound;
    auto* transaction = sound.add_transactions();
    transaction->set_code("/ok");
    transaction->set_uuid("u1");
    RawData incomplete;
    auto* info = incomplete.add_threadinfos();
    // A required field missing in a nested entry makes the whole RawData uninitialized, even
    // though its own transaction has a code.
    info->set_uuid("u2");  // url, timeStamp and state missing
    incomplete.add_transactions()->set_code("/broken");

    ASSERT_TRUE(streamed.appendRecord(sound));
    *expected.add_transactions() = sound.transactions(0);
    EXPECT_FALSE(streamed.appendRecord(incomplete));
    EXPECT_NE(TestLog::instance().since(mark).find(
                  "Record of batch dataId[42] dropped: it is incomplete (missing a required field of "
                  "org.kelvo.buffer.ThreadInfo)"),
              std::string::npos);

    EncodedBatch encoded;
    // The rejected record does not spoil the batch: finish() still succeeds and reports one
    // record.
    ASSERT_TRUE(streamed.finish("key", encoded));
    EXPECT_EQ(encoded.records, expected.transactions_size());
    EXPECT_TRUE(encoded.bytes == expected.SerializeAsString());
}

TEST(StreamedBatch, IncompleteEnvelopeIsNotEncodedAndSaysWhatIsMissing) {
    struct Case {
        const char* name;
        std::function<void(RawData&)> fill;
        const char* line;
    };
    // An unset id reads as 0, which is why the second line says dataId[0] and also lists id as
    // missing.
    const Case cases[] = {
        {"no agentId", [](RawData& b) { b.set_id(7); },
         "ERROR Batch dataId[7] not sent: it is incomplete (missing agentId)\n"},
        {"neither of its own", [](RawData&) {},
         "ERROR Batch dataId[0] not sent: it is incomplete (missing id, agentId)\n"},
        // The generated code cannot name a nested entry's field.
        {"a nested entry's",
         [](RawData& b) {
             fillEnvelope(b);
             // Setting one field brings the heap entry into being without its other required ones,
             // so the envelope's own id and agentId are present and the failure lies only inside
             // the entry.
             b.mutable_heapmemory()->set_used(1);
         },
         "ERROR Batch dataId[42] not sent: it is incomplete (missing a required field of an entry)\n"},
    };
    for (const Case& c : cases) {
        // Marking the log anew for each case keeps a line written by an earlier one from
        // satisfying the search.
        const size_t mark = TestLog::instance().mark();
        StreamedBatch streamed;
        c.fill(streamed.envelope());
        EncodedBatch encoded;
        // A non-fatal check lets the log line be examined and the remaining cases run even if
        // finish() wrongly succeeds.
        EXPECT_FALSE(streamed.finish("key", encoded)) << c.name;
        EXPECT_NE(TestLog::instance().since(mark).find(c.line), std::string::npos)
            << c.name << "\n" << TestLog::instance().since(mark);
    }
}
