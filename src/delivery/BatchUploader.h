// BatchUploader: delivers one batch. The delivery thread uses RetryingUpload
// (which keeps what cannot be delivered yet) in front of CollectorUpload (an
// HTTP(S) PUT); tests capture batches instead.
#ifndef KELVO_BATCH_UPLOADER_H
#define KELVO_BATCH_UPLOADER_H

#include <cstdint>

#include "delivery/EncodedBatch.h"
#include "delivery/UploadResult.h"

class BatchUploader {
public:
    // A cycle without a deadline.
    static constexpr int64_t kNoDeadline = 0;

    virtual ~BatchUploader() {}
    // Delivers one encoded batch. Called on the delivery thread, one batch
    // after another; the batch stays owned by the caller.
    virtual UploadResult upload(const EncodedBatch& batch) = 0;
    // The same with at most `millis` milliseconds (more than 0) for this one
    // attempt, whatever the peer does. An uploader without time limits of
    // its own just uploads.
    virtual UploadResult uploadWithin(const EncodedBatch& batch, long millis) {
        (void)millis;
        return upload(batch);
    }

    // Bracket the uploads of one delivery pass, on the delivery thread: an
    // upload that keeps batches sends what it kept at the start of a pass
    // and settles its schedule at the end. With a deadline (the clock's
    // monotonic reading, ms; the last pass at shutdown), every attempt of
    // the pass ends by it; an upload that makes no attempts of its own (a
    // test's) may ignore it.
    virtual void beginCycle(int64_t deadlineMillis) { (void)deadlineMillis; }
    virtual void endCycle() {}

    // From now on, a transfer under way or started later ends by this time
    // of the clock's monotonic reading (ms), and its upload answers
    // FailedMayPass. Any thread.
    virtual void abortAt(int64_t monotonicMillis) { (void)monotonicMillis; }
    // After an upload that answered FailedMayPass: how long the collector
    // asked the agent to wait before trying again (a 429 or 503 with
    // Retry-After), in ms; 0 when it said nothing. Delivery thread.
    virtual int64_t retryAfterMillis() const { return 0; }
};

#endif
