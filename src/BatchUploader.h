// BatchUploader: where the batch cycle hands each finished batch. The agent
// uses CollectorUpload (an HTTP(S) PUT); tests capture batches instead.
#ifndef KELVO_BATCH_UPLOADER_H
#define KELVO_BATCH_UPLOADER_H

#include <string>

#include "rawdata.pb.h"

class BatchUploader {
public:
    virtual ~BatchUploader() {}
    // Delivers one batch of `appKey`. Called on the sender thread, one batch
    // after another; the batch stays owned by the caller, which releases it
    // when this returns, whatever the outcome.
    virtual void upload(const std::string& appKey, const org::kelvo::buffer::RawData& batch) = 0;
};

#endif
