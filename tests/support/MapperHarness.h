// A RecordMapper with its own dictionaries, for the tests of the record
// mapping: it reads records with jsoncpp and maps them straight into a
// batch, without a sender, a queue or an upload. Every batch it makes is
// checked to be complete and encodable. Copies the dictionaries per record
// unless told otherwise; per batch, it adds them after the batch's last
// record as the assembler does.
//
// A second mapper with dictionaries of its own maps the same records the way
// the batch cycle reads them (the fast reader, jsoncpp for what it declines),
// and its batch must be the same bytes: every mapping test runs on both
// paths.
#ifndef KELVO_MAPPER_HARNESS_H
#define KELVO_MAPPER_HARNESS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "mapping/RecordReader.h"
#include "mapping/RecordValues.h"
#include "rawdata.pb.h"
#include "support/PathComparison.h"
#include "support/RecordText.h"

namespace kelvo_test {

class MapperHarness {
public:
    explicit MapperHarness(DictionaryCopy dictionaryCopy = DictionaryCopy::PerRecord)
        : mapper(classIds, methodIds, Configuration().max_request_uuids, dictionaryCopy),
          fastMapper(fastClassIds, fastMethodIds, Configuration().max_request_uuids, dictionaryCopy) {}

    // The records, in order, mapped into one new batch, which is returned and
    // kept in lastBatch. Each must parse.
    org::kelvo::buffer::RawData batchOf(const std::vector<std::string>& messages) {
        org::kelvo::buffer::RawData batch;
        // The envelope's required fields; the assembler fills them.
        batch.set_id(1);
        batch.set_agentid("agent");
        RecordReader reader;
        for (const std::string& message : messages) {
            const RecordReader::Record read = reader.readWithJsoncpp(message);
            EXPECT_TRUE(read.path == RecordReader::Path::Jsoncpp) << message;
            RecordFields record;
            mapper.readFields(read.json, record);
            lastAppKey = record.appKey;
            mapper.fillTransaction(record, &batch, batch.add_transactions());
        }
        if (!messages.empty()) mapper.finishBatch(&batch, mapper.dictionarySizes());
        EXPECT_TRUE(batch.IsInitialized()) << batch.InitializationErrorString();
        std::string bytes;
        EXPECT_TRUE(batch.SerializeToString(&bytes));
        EXPECT_TRUE(normalisedBytes(batch) == normalisedBytes(fastPathBatchOf(messages)))
            << "the records map to other bytes through the fast reader";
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

private:
    // The same records through the second mapper, as the batch cycle reads
    // them.
    org::kelvo::buffer::RawData fastPathBatchOf(const std::vector<std::string>& messages) {
        org::kelvo::buffer::RawData batch;
        batch.set_id(1);
        batch.set_agentid("agent");
        for (const std::string& message : messages) {
            const RecordReader::Record read = cycleReader.read(message);
            if (read.path == RecordReader::Path::Fast)
                fill(read.fast, batch);
            else
                fill(read.json, batch);
        }
        if (!messages.empty()) fastMapper.finishBatch(&batch, fastMapper.dictionarySizes());
        return batch;
    }

    template <typename View>
    void fill(const View& root, org::kelvo::buffer::RawData& batch) {
        RecordFieldsOf<View> record;
        fastMapper.readFields(root, record);
        fastMapper.fillTransaction(record, &batch, batch.add_transactions());
    }

    NameDictionary fastClassIds;
    NameDictionary fastMethodIds;
    RecordMapper fastMapper;
    RecordReader cycleReader;
};

}  // namespace kelvo_test

#endif
