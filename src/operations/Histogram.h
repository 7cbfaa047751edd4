// Histogram: counts of observed values (durations, in seconds) in fixed
// buckets, with their sum, for the status endpoint's histograms. Recording
// takes no lock: one atomic add to the value's bucket and one to the sum, so
// the sender thread never waits for a scrape.
//
// Threads: observe() from any thread; snapshot() from any thread. A
// snapshot taken while a value is being recorded may have its bucket but not
// yet its sum; the counts are always consistent among themselves (the count
// is the sum of the buckets read).
#ifndef KELVO_HISTOGRAM_H
#define KELVO_HISTOGRAM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class Histogram {
public:
    // `bounds`: the buckets' upper bounds, ascending; a last bucket without
    // bound (+Inf) is added.
    explicit Histogram(std::vector<double> bounds);
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    void observe(double value);

    struct Snapshot {
        std::vector<double> bounds;      // as given, without +Inf
        std::vector<uint64_t> buckets;   // cumulative: values <= bounds[i]; the last is +Inf
        double sum = 0;
        uint64_t count = 0;              // equals buckets.back()
    };
    Snapshot snapshot() const;

private:
    const std::vector<double> bounds;
    // One count per bucket, not cumulative: bucket i holds the values above
    // bounds[i-1] up to bounds[i]; the last one those above every bound.
    std::unique_ptr<std::atomic<uint64_t>[]> counts;
    std::atomic<double> sum{0};
};

#endif
