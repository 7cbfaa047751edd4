// EncodedBatch: one batch as it leaves batch assembly: its application key,
// its id, the number of records it holds, and its standard protocol-buffer
// encoding, which is the body of the upload (and what is kept when it has to
// wait for a later attempt), in pieces (BatchBytes).
#ifndef KELVO_ENCODED_BATCH_H
#define KELVO_ENCODED_BATCH_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/BatchBytes.h"

#include "rawdata.pb.h"

struct EncodedBatch {
    std::string appKey;
    int64_t id = 0;
    int records = 0;    // transactions in the batch
    BatchBytes bytes;   // the encoded RawData
};

// Whether `batch`, whose encoding takes `size` bytes (its fields may be only
// its envelope), can be encoded. False, with an error line naming the batch
// and the reason, when it lacks a required field or its encoding would pass
// 2 GiB: the protocol-buffer library aborts the process when asked to encode
// either, hence the check first.
bool mayEncode(const org::kelvo::buffer::RawData& batch, size_t size);
// The error line of a batch whose buffer of `size` bytes could not be had.
void reportNoMemory(const org::kelvo::buffer::RawData& batch, size_t size);

#endif
