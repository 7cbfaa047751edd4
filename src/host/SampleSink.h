// SampleSink: where the host sampler puts each sample it takes. The agent's
// MessageQueue is one, so the sampler needs to know nothing of the queue.
#ifndef KELVO_SAMPLE_SINK_H
#define KELVO_SAMPLE_SINK_H

#include "host/SystemBean.h"

class SampleSink {
public:
    virtual ~SampleSink() = default;
    // Keeps one sample for the next send cycle. Called on the sampler thread.
    virtual void appendSample(const SystemBean& sample) = 0;
};

#endif
