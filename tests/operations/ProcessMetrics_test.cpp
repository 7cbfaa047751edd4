// The process's own figures, read from /proc: present, plausible, and
// following what the process does (descriptors opened show at once).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "operations/ProcessMetrics.h"

TEST(ProcessMetrics, FiguresAreReadAndFollowTheProcess) {
    const ProcessMetrics::Sample before = ProcessMetrics::read();
    EXPECT_GE(before.cpuSeconds, 0);
    EXPECT_GT(before.residentBytes, 1 << 20);
    EXPECT_GE(before.virtualBytes, before.residentBytes);
    struct rlimit limit {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    EXPECT_EQ(static_cast<int64_t>(limit.rlim_cur), before.maxFds);
    // Started before now, and not before the test program could have.
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(before.startTimeSeconds, now + 1);
    EXPECT_GT(before.startTimeSeconds, now - 3600);

    std::vector<int> opened;
    for (int i = 0; i < 3; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(before.openFds + 3, ProcessMetrics::read().openFds);
    for (int fd : opened) close(fd);
    EXPECT_EQ(before.openFds, ProcessMetrics::read().openFds);

    // The CPU time grows as the process works (in clock ticks).
    volatile double sink = 0;
    const time_t giveUp = std::time(nullptr) + 10;
    while (ProcessMetrics::read().cpuSeconds <= before.cpuSeconds && std::time(nullptr) < giveUp)
        for (int i = 0; i < 1000000; ++i) sink = sink + i;
    EXPECT_GT(ProcessMetrics::read().cpuSeconds, before.cpuSeconds);
}
