// A whole RawData encoded into an EncodedBatch, for the tests that hand a
// batch of their own to an upload or a spool: the agent itself encodes its
// batches as it builds them (StreamedBatch). The same checks and error lines
// as the agent's encoding (mayEncode).
#ifndef KELVO_TEST_ENCODE_BATCH_H
#define KELVO_TEST_ENCODE_BATCH_H

#include <string>
#include <utility>

#include "delivery/EncodedBatch.h"
#include "rawdata.pb.h"

namespace kelvo_test {

// `batch` of `appKey` into `out`; false, with the agent's error line, when
// it cannot be encoded.
inline bool encodeBatch(const std::string& appKey, const org::kelvo::buffer::RawData& batch, EncodedBatch& out) {
    if (!mayEncode(batch, batch.ByteSizeLong())) return false;
    out.appKey = appKey;
    out.id = batch.id();
    out.records = batch.transactions_size();
    std::string bytes;
    if (!batch.SerializeToString(&bytes)) return false;
    out.bytes = std::move(bytes);
    return true;
}

}  // namespace kelvo_test

#endif
