// BatchSink: where the batch cycle hands each finished batch, moved, so that
// the cycle never waits on the network. The agent's is DeliveryThread (the
// delivery thread); tests capture batches instead.
//
// Threads: the sender thread calls everything, one cycle after another.
#ifndef KELVO_BATCH_SINK_H
#define KELVO_BATCH_SINK_H

#include <cstdint>

#include "delivery/EncodedBatch.h"

class BatchSink {
public:
    virtual ~BatchSink() {}
    // One finished batch of the cycle under way; the sink owns it from now
    // on and records it in the BatchLedger.
    virtual void take(EncodedBatch batch) = 0;
    // The cycle has handed over all of its batches (called for a cycle
    // without any too).
    virtual void endCycle() {}
    // After the last cycle (at shutdown): delivers what it can by
    // `deadlineMillis` (the clock's monotonic reading), keeps the rest where
    // it survives the process, and returns when that is done.
    virtual void finishBy(int64_t deadlineMillis) { (void)deadlineMillis; }
};

#endif
