// Host samples as the thirteen keyed entries per sample of a batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/SystemMetrics.h"

using org::kelvo::buffer::RawData;

namespace {

// Only the time and the idle share vary between samples; the other figures are fixed, so each
// expected row can be worked out by hand.
SystemBean sample(int64_t timestamp, double idle) {
    SystemBean bean;
    bean.loadAvg1 = 0.5;
    bean.loadAvg5 = 0.75;
    bean.loadAvg15 = 1.25;
    bean.memTotal = 8000000000ull;
    bean.memFree = 2000000000ull;
    bean.swapTotal = 1000;
    bean.swapFree = 0xFFFFFFFFFFFFFFFFull;  // beyond the signed field: the same bits
    bean.cpuUser = 20;
    bean.cpuNice = 1;
    // The system share takes what is left, so the four shares add up to 100: 4 for an idle share
    // of 75, 29 for 50.
    bean.cpuSystem = 100 - 20 - 1 - idle;
    bean.cpuIdle = idle;
    bean.timestamp = timestamp;
    return bean;
}

}  // namespace

TEST(SystemMetrics, EmptySampleListAddsNothing) {
    RawData batch;
    addSystemMetric(&batch, {});
    EXPECT_EQ(0, batch.systemmetrics_size());
}

TEST(SystemMetrics, ThirteenEntriesPerSampleInTableOrder) {
    RawData batch;
    addSystemMetric(&batch, {sample(1000, 75), sample(2000, 50)});
    // Fatal on a mismatch, because the loop below indexes entries up to 25.
    ASSERT_EQ(26, batch.systemmetrics_size());

    // isLong picks the value column that is compared; the 0 in the other one is a filler.
    struct Row {
        const char* key;
        bool isLong;
        int64_t longValue;
        double doubleValue;
    } rows[] = {
        {"mem.total", true, 8000000000, 0},
        {"mem.free", true, 2000000000, 0},
        {"swap.total", true, 1000, 0},
        {"swap.free", true, -1, 0},
        {"cpu.load#user", false, 0, 20},
        {"cpu.load#nice", false, 0, 1},
        {"cpu.load#system", false, 0, 4},
        {"cpu.load#idle", false, 0, 75},
        {"cpu.load", false, 0, 0.25},
        {"load", false, 0, 0.5},
        {"load#1", false, 0, 0.5},
        {"load#5", false, 0, 0.75},
        {"load#15", false, 0, 1.25},
    };
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(rows[i].key);
        const auto& entry = batch.systemmetrics(i);
        EXPECT_EQ(rows[i].key, entry.key());
        EXPECT_EQ(1000, entry.timestamp());
        // Presence is checked on both fields, since an unset number reads as 0 and would not show
        // up in the values alone.
        EXPECT_EQ(rows[i].isLong, entry.has_longvalue());
        EXPECT_EQ(!rows[i].isLong, entry.has_doublevalue());
        if (rows[i].isLong) {
            EXPECT_EQ(rows[i].longValue, entry.longvalue());
        } else {
            EXPECT_DOUBLE_EQ(rows[i].doubleValue, entry.doublevalue());
        }
        // The second sample follows with its own time and figures.
        EXPECT_EQ(rows[i].key, batch.systemmetrics(13 + i).key());
        EXPECT_EQ(2000, batch.systemmetrics(13 + i).timestamp());
    }
    // Row 8 is cpu.load, the busy part as a fraction: idle 50 gives 0.5, where the first sample's
    // 75 gave 0.25.
    EXPECT_DOUBLE_EQ(0.5, batch.systemmetrics(13 + 8).doublevalue());
    // Holds only if every required field of the entry is set.
    for (const auto& entry : batch.systemmetrics()) EXPECT_TRUE(entry.IsInitialized());
}
