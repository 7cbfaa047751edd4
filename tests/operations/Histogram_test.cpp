// The lock-free histogram: values land in the first bucket whose bound is
// at or above them, the snapshot is cumulative, and concurrent recording
// loses nothing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "operations/Histogram.h"

TEST(Histogram, BucketsAreCumulativeAndBoundsInclusive) {
    Histogram histogram({0.1, 1, 10});
    for (double value : {0.0, 0.1, 0.5, 1.0, 1.5, 10.0, 11.0, 1000.0}) histogram.observe(value);
    const Histogram::Snapshot snapshot = histogram.snapshot();
    EXPECT_EQ((std::vector<double>{0.1, 1, 10}), snapshot.bounds);
    // <= 0.1: 0 and 0.1; <= 1: also 0.5, 1; <= 10: also 1.5, 10; +Inf: all.
    EXPECT_EQ((std::vector<uint64_t>{2, 4, 6, 8}), snapshot.buckets);
    EXPECT_EQ(8u, snapshot.count);
    EXPECT_DOUBLE_EQ(1024.1, snapshot.sum);
}

TEST(Histogram, ConcurrentObservationsAreAllCounted) {
    Histogram histogram({1, 2});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&histogram, t] {
            for (int i = 0; i < 10000; ++i) histogram.observe(t % 3);
        });
    for (std::thread& thread : threads) thread.join();
    const Histogram::Snapshot snapshot = histogram.snapshot();
    // Threads 0 and 3 observe 0, thread 1 observes 1, thread 2 observes 2.
    EXPECT_EQ((std::vector<uint64_t>{30000, 40000, 40000}), snapshot.buckets);
    EXPECT_DOUBLE_EQ(30000.0, snapshot.sum);
}
