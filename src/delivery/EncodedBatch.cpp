#include "delivery/EncodedBatch.h"

#include <climits>
#include <string>

#include "base/Logger.h"

namespace {

// The batch's generated code is the lite runtime's, which can tell that a
// required field is missing but not which: the batch's own fields are named
// here, a nested entry's are not.
std::string missingFields(const org::kelvo::buffer::RawData& batch) {
    std::string missing;
    if (!batch.has_id()) missing = "id";
    if (!batch.has_agentid()) missing += missing.empty() ? "agentId" : ", agentId";
    return missing.empty() ? "a required field of an entry" : missing;
}

}  // namespace

bool mayEncode(const org::kelvo::buffer::RawData& batch, size_t size) {
    Logger* log = Logger::getInstance();
    const long id = static_cast<long>(batch.id());
    if (!batch.IsInitialized()) {
        log->error("Batch dataId[%ld] not sent: it is incomplete (missing %s)", id, missingFields(batch).c_str());
        return false;
    }
    if (size > static_cast<size_t>(INT_MAX)) {
        log->error("Batch dataId[%ld] not sent: its encoding of %zu bytes exceeds the 2 GiB limit", id, size);
        return false;
    }
    return true;
}

void reportNoMemory(const org::kelvo::buffer::RawData& batch, size_t size) {
    Logger::getInstance()->error("Batch dataId[%ld] not sent: no memory for a buffer of %zu bytes",
                                 static_cast<long>(batch.id()), size);
}
