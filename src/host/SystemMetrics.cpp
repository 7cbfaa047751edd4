/*
 * Flattens host samples into the key/value entries of a batch: addSystemMetric() walks the samples
 * in order and, for each, appends a fixed series of entries that share its timestamp. The two
 * smaller functions each fill one entry that the caller has already added, and differ only in
 * whether the value goes into the integer or the floating-point field.
 */
#include "host/SystemMetrics.h"

using org::kelvo::buffer::RawData;
using org::kelvo::buffer::SystemMetricSample;

namespace {
// Four memory and swap, five CPU and four load entries. It only sizes the reservation, so a wrong
// count would cost memory or a reallocation, not entries.
const int kEntriesPerSample = 13;
}

void addSystemLongMetric(SystemMetricSample* entry, unsigned long long timestamp, const std::string& key,
                         unsigned long long value) {
    // Both fields are signed 64-bit on the wire; the conversion keeps the
    // bits, so the collector sees the same 64-bit pattern the sampler read.
    entry->set_timestamp(static_cast<int64_t>(timestamp));
    entry->set_key(key);
    entry->set_longvalue(static_cast<int64_t>(value));
}

void addSystemDoubleMetric(SystemMetricSample* entry, unsigned long long timestamp, const std::string& key,
                           double value) {
    entry->set_timestamp(static_cast<int64_t>(timestamp));
    entry->set_key(key);
    entry->set_doublevalue(value);
}

void addSystemMetric(RawData* batch, const std::vector<SystemBean>& samples) {
    auto* entries = batch->mutable_systemmetrics();
    // Reserve takes a total, not an increase, so entries already in the batch are counted in. With
    // no samples the batch gains nothing.
    entries->Reserve(entries->size() + kEntriesPerSample * static_cast<int>(samples.size()));
    for (const SystemBean& sample : samples) {
        const unsigned long long timestamp = static_cast<unsigned long long>(sample.timestamp);
        addSystemLongMetric(batch->add_systemmetrics(), timestamp, "mem.total", sample.memTotal);
        addSystemLongMetric(batch->add_systemmetrics(), timestamp, "mem.free", sample.memFree);
        addSystemLongMetric(batch->add_systemmetrics(), timestamp, "swap.total", sample.swapTotal);
        addSystemLongMetric(batch->add_systemmetrics(), timestamp, "swap.free", sample.swapFree);
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "cpu.load#user", sample.cpuUser);
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "cpu.load#nice", sample.cpuNice);
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "cpu.load#system", sample.cpuSystem);
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "cpu.load#idle", sample.cpuIdle);
        // The busy fraction (0 to 1), not a percentage like the four above.
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "cpu.load", (100.0 - sample.cpuIdle) / 100.0);
        // The one-minute average goes out under two keys, "load" and "load#1", with the same
        // value.
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "load", sample.loadAvg1);
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "load#1", sample.loadAvg1);
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "load#5", sample.loadAvg5);
        addSystemDoubleMetric(batch->add_systemmetrics(), timestamp, "load#15", sample.loadAvg15);
    }
}
