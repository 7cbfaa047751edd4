// A RecordMapper with its own dictionaries, for the tests of the record
// mapping: it parses records the way the batch cycle does and maps them
// straight into a batch, without a sender, a queue or an upload. Every batch
// it makes is checked to be complete and encodable. Copies the dictionaries
// per record unless told otherwise; per batch, it adds them after the
// batch's last record as the assembler does.
#ifndef KELVO_MAPPER_HARNESS_H
#define KELVO_MAPPER_HARNESS_H

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "NameDictionary.h"
#include "RecordMapper.h"
#include "RecordValues.h"
#include "rawdata.pb.h"
#include "support/RecordText.h"

namespace kelvo_test {

class MapperHarness {
public:
    explicit MapperHarness(DictionaryCopy dictionaryCopy = DictionaryCopy::PerRecord)
        : mapper(classIds, methodIds, RequestUuidTable::kDefaultCapacity, dictionaryCopy) {}

    // The records, in order, mapped into one new batch, which is returned and
    // kept in lastBatch. Each must parse.
    org::kelvo::buffer::RawData batchOf(const std::vector<std::string>& messages) {
        org::kelvo::buffer::RawData batch;
        // The envelope's required fields; the assembler fills them.
        batch.set_id(1);
        batch.set_agentid("agent");
        for (const std::string& message : messages) {
            Json::Value root;
            Json::Reader reader;
            EXPECT_TRUE(reader.parse(message, root, false)) << message;
            RecordFields record;
            mapper.readRecord(root, record);
            lastAppKey = record.appKey;
            mapper.fillTransaction(record, &batch, batch.add_transactions());
        }
        if (!messages.empty()) mapper.finishBatch(&batch, mapper.dictionarySizes());
        EXPECT_TRUE(batch.IsInitialized()) << batch.InitializationErrorString();
        std::string bytes;
        EXPECT_TRUE(batch.SerializeToString(&bytes));
        lastBatch = batch;
        return batch;
    }

    // One record alone in a batch; returns its transaction.
    org::kelvo::buffer::Transaction transactionOf(const std::string& message) {
        return batchOf({message}).transactions(0);
    }

    NameDictionary classIds;
    NameDictionary methodIds;
    RecordMapper mapper;
    org::kelvo::buffer::RawData lastBatch;
    std::string lastAppKey;  // of the last record mapped
};

}  // namespace kelvo_test

#endif
