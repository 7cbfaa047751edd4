// BatchUploader: where the batch cycle hands each finished batch. The agent
// uses CollectorUpload (an HTTP(S) PUT); tests capture batches instead.
#ifndef KELVO_BATCH_UPLOADER_H
#define KELVO_BATCH_UPLOADER_H

#include <string>

#include "rawdata.pb.h"

// What became of one batch.
enum class UploadResult {
    Sent,            // the collector has it
    FailedMayPass,   // not delivered, for a reason that may pass (network, time-out, 408, 429, 5xx)
    RefusedForGood,  // the collector refused it (another 4xx): sending it again cannot help
    NotEncodable,    // incomplete or too large to encode; never sent
};

class BatchUploader {
public:
    virtual ~BatchUploader() {}
    // Delivers one batch of `appKey`. Called on the sender thread, one batch
    // after another; the batch stays owned by the caller, which releases it
    // when this returns, whatever the outcome.
    virtual UploadResult upload(const std::string& appKey, const org::kelvo::buffer::RawData& batch) = 0;
};

#endif
