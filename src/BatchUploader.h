// BatchUploader: where the batch cycle hands each finished batch. The agent
// uses RetryingUpload (which keeps what cannot be delivered yet) in front of
// CollectorUpload (an HTTP(S) PUT); tests capture batches instead.
#ifndef KELVO_BATCH_UPLOADER_H
#define KELVO_BATCH_UPLOADER_H

#include "EncodedBatch.h"

// What became of one batch.
enum class UploadResult {
    Sent,            // the collector has it
    FailedMayPass,   // not delivered, for a reason that may pass (network, time-out, 408, 429, 5xx)
    RefusedForGood,  // the collector refused it (another 4xx): sending it again cannot help
    NotEncodable,    // incomplete or too large to encode; never sent (see encodeBatch)
    Kept,            // not delivered yet: kept for a later attempt, and accounted for there
};

class BatchUploader {
public:
    virtual ~BatchUploader() {}
    // Delivers one encoded batch. Called on the sender thread, one batch
    // after another; the batch stays owned by the caller.
    virtual UploadResult upload(const EncodedBatch& batch) = 0;
    // The same with at most `millis` milliseconds (more than 0) for the whole
    // delivery: the agent's last cycle at shutdown, which must end by a
    // deadline. An uploader without time limits of its own just uploads.
    virtual UploadResult uploadWithin(const EncodedBatch& batch, long millis) {
        (void)millis;
        return upload(batch);
    }

    // Bracket the uploads of one batch cycle, on the sender thread: an
    // upload that keeps batches sends what it kept at the start of a cycle
    // and settles its schedule at the end. Called even for a cycle that has
    // no batch of its own.
    virtual void beginCycle() {}
    virtual void endCycle() {}

    // A batch there is no time left to try (the last cycle at shutdown):
    // Kept when this upload keeps batches for a later attempt, anything else
    // when it is lost.
    virtual UploadResult keepForLater(const EncodedBatch& batch) {
        (void)batch;
        return UploadResult::FailedMayPass;
    }
};

#endif
