// UploadResult: what became of one batch handed to an upload. The batch
// cycle records it in the BatchLedger; the values a retrying upload adds
// (kept, no room, not tried) say where the batch went instead of the
// collector.
#ifndef KELVO_UPLOAD_RESULT_H
#define KELVO_UPLOAD_RESULT_H

enum class UploadResult {
    Sent,            // the collector has it
    FailedMayPass,   // not delivered, for a reason that may pass (network, time-out, an abort, 3xx, 408, 429,
                     // 5xx), and not kept
    RefusedForGood,  // the collector refused it (another 4xx): sending it again cannot help
    NotEncodable,    // incomplete or too large to encode; never sent (see mayEncode)
    Kept,            // not delivered yet: kept for a later attempt
    NoRoom,          // not delivered, and larger than the whole store that would keep it: dropped
    NotTriedKept,    // the cycle's deadline had passed: not tried, kept for a later attempt
    NotTriedLost,    // the cycle's deadline had passed: not tried, and nothing keeps it
};

#endif
