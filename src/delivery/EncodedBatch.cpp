#include "delivery/EncodedBatch.h"

#include <climits>

#include "base/Logger.h"

bool mayEncode(const org::kelvo::buffer::RawData& batch, size_t size) {
    Logger* log = Logger::getInstance();
    const long id = static_cast<long>(batch.id());
    if (!batch.IsInitialized()) {
        log->error("Batch dataId[%ld] not sent: it is incomplete (missing %s)", id,
                   batch.InitializationErrorString().c_str());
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
