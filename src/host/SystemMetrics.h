// SystemMetrics: turns the host samples of a cycle into the keyed entries of
// a batch's systemMetrics, thirteen per sample. Plain functions without
// state; called on the sender thread while it builds a batch.
#ifndef KELVO_SYSTEM_METRICS_H
#define KELVO_SYSTEM_METRICS_H

#include <string>
#include <vector>

#include "host/SystemBean.h"
#include "rawdata.pb.h"

// Appends 13 entries per sample to batch->systemMetrics, sample after sample
// in vector order.
void addSystemMetric(org::kelvo::buffer::RawData* batch, const std::vector<SystemBean>& samples);

// Fill one entry: timestamp, key, then longValue or doubleValue.
void addSystemLongMetric(org::kelvo::buffer::SystemMetricSample* entry, unsigned long long timestamp,
                         const std::string& key, unsigned long long value);
void addSystemDoubleMetric(org::kelvo::buffer::SystemMetricSample* entry, unsigned long long timestamp,
                           const std::string& key, double value);

#endif
