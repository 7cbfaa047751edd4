/*
 * Each observed value goes into one bucket and into a running sum, and a snapshot adds the buckets
 * up into cumulative counts.
 */
#include "operations/Histogram.h"

#include <algorithm>
#include <utility>

// The array is sized from the member, as the parameter has already been moved from.
Histogram::Histogram(std::vector<double> bounds)
    : bounds(std::move(bounds)), counts(new std::atomic<uint64_t>[this->bounds.size() + 1]) {
    for (size_t i = 0; i <= this->bounds.size(); ++i) counts[i] = 0;
}

void Histogram::observe(double value) {
    // The first bound at or above the value; past the last bound: +Inf.
    const size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    counts[bucket].fetch_add(1, std::memory_order_relaxed);
    // std::atomic<double> has no fetch_add before C++20.
    double before = sum.load(std::memory_order_relaxed);
    // A failed exchange reloads before, so no other thread's addition is lost.
    while (!sum.compare_exchange_weak(before, before + value, std::memory_order_relaxed)) {
    }
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot out;
    out.bounds = bounds;
    uint64_t total = 0;
    for (size_t i = 0; i <= bounds.size(); ++i) {
        total += counts[i].load(std::memory_order_relaxed);
        // Bucket counts of 2, 0 and 3 come out as 2, 2 and 5.
        out.buckets.push_back(total);
    }
    out.count = total;
    out.sum = sum.load(std::memory_order_relaxed);
    return out;
}
