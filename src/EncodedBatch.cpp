/*
 * Turns a finished batch into the bytes to upload, together with the key, id and record count kept
 * beside them. The size is computed once, checked by mayEncode, then used both to allocate the
 * buffer and to bound the encoding. Each failure logs the batch's dataId and gives false.
 */
#include "EncodedBatch.h"

#include <climits>
#include <exception>

#include "Logger.h"

// Use `out` only after true: a failed allocation or encoding leaves its key, id and record count
// already overwritten, while a batch refused by mayEncode leaves it untouched.
bool encodeBatch(const std::string& appKey, const org::kelvo::buffer::RawData& batch, EncodedBatch& out) {
    const size_t size = batch.ByteSizeLong();
    if (!mayEncode(batch, size)) return false;
    out.appKey = appKey;
    out.id = batch.id();
    out.records = batch.transactions_size();
    try {
        out.bytes.resize(size);
    } catch (const std::exception&) {
        reportNoMemory(batch, size);
        return false;
    }
    // The cast to int cannot overflow, since mayEncode has refused sizes above INT_MAX.
    if (!batch.SerializeToArray(&out.bytes[0], static_cast<int>(size))) {
        Logger::getInstance()->error("Batch dataId[%ld] not sent: encoding failed", static_cast<long>(batch.id()));
        return false;
    }
    return true;
}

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
