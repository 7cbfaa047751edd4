// The two ways a message can be read, side by side: jsoncpp alone into
// JsonView (RecordReader::readWithJsoncpp) and FastRecordReader into
// FastView, each mapped into one batch the way the assembler maps a cycle (records without a script name skipped, the
// dictionaries finished at the end). Used by the fast-path tests and the
// differential fuzz target; needs no test framework.
#ifndef KELVO_PATH_COMPARISON_H
#define KELVO_PATH_COMPARISON_H

#include <map>
#include <string>
#include <vector>

#include "mapping/FastRecordReader.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "mapping/RecordReader.h"
#include "mapping/RecordValues.h"
#include "rawdata.pb.h"
#include "settings/Configuration.h"

namespace kelvo_test {

// The batch's bytes with each request uuid (random per agent) replaced by
// its rank of first appearance, so that two agents' batches compare.
inline std::string normalisedBytes(org::kelvo::buffer::RawData batch) {
    std::map<std::string, std::string> ranks;
    const auto rank = [&](const std::string& uuid) {
        auto found = ranks.emplace(uuid, "u" + std::to_string(ranks.size()));
        return found.first->second;
    };
    for (auto& transaction : *batch.mutable_transactions()) transaction.set_uuid(rank(transaction.uuid()));
    for (auto& info : *batch.mutable_threadinfos()) info.set_uuid(rank(info.uuid()));
    return batch.SerializePartialAsString();
}

class PathComparison {
public:
    explicit PathComparison(DictionaryCopy mode) : mode(mode) {}

    // Through jsoncpp; messages it does not parse, or whose root is not an
    // object or null, are left out, as the assembler rejects them.
    std::string jsoncppBytes(const std::vector<std::string>& messages) const {
        NameDictionary classes;
        NameDictionary methods;
        RecordMapper mapper(classes, methods, Configuration().max_request_uuids, mode);
        org::kelvo::buffer::RawData batch = emptyBatch();
        RecordReader reader;
        for (const std::string& message : messages) {
            const RecordReader::Record read = reader.readWithJsoncpp(message);
            if (read.path == RecordReader::Path::Rejected) continue;
            RecordFields record;
            mapper.readFields(read.json, record);
            map(mapper, record, batch);
        }
        mapper.finishBatch(&batch, mapper.dictionarySizes());
        return normalisedBytes(batch);
    }

    // Through the fast reader; false, with the first refusal in `outcome`,
    // when it declines any of the messages.
    bool fastBytes(const std::vector<std::string>& messages, std::string& bytes,
                   FastRecordReader::Outcome& outcome) const {
        NameDictionary classes;
        NameDictionary methods;
        RecordMapper mapper(classes, methods, Configuration().max_request_uuids, mode);
        FastRecordReader reader;
        org::kelvo::buffer::RawData batch = emptyBatch();
        outcome = FastRecordReader::Outcome::Accepted;
        for (const std::string& message : messages) {
            FastView root;
            outcome = reader.read(message, root);
            if (outcome != FastRecordReader::Outcome::Accepted) return false;
            RecordFieldsOf<FastView> record;
            mapper.readFields(root, record);
            map(mapper, record, batch);
        }
        mapper.finishBatch(&batch, mapper.dictionarySizes());
        bytes = normalisedBytes(batch);
        return true;
    }

private:
    static org::kelvo::buffer::RawData emptyBatch() {
        org::kelvo::buffer::RawData batch;
        batch.set_id(1);
        batch.set_agentid("agent");
        return batch;
    }

    template <typename View>
    static void map(RecordMapper& mapper, const RecordFieldsOf<View>& record, org::kelvo::buffer::RawData& batch) {
        if (record.scriptName.empty()) return;
        batch.set_hostname(record.appKey);  // the key's batch, folded into the bytes
        mapper.fillTransaction(record, &batch, batch.add_transactions());
    }

    DictionaryCopy mode;
};

}  // namespace kelvo_test

#endif
