// The real binary under a wall clock that is stepped while it runs
// (libfaketime, reading its offset from a file at every call; the monotonic
// clock stays real): set back a minute, the send schedule used to stop for
// 61 s without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using kelvo_test::AgentProcess;
using kelvo_test::countOccurrences;

namespace {

// libfaketime's library for programs with threads, where Debian puts it.
std::string fakeTimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/faketime/libfaketimeMT.so.1"})
        if (kelvo_test::fileExists(path)) return path;
    return "";
}

}  // namespace

TEST(AgentWallClock, StepsOfTheWallClockMoveNeitherTheSendScheduleNorItsPace) {
    const std::string library = fakeTimeLibrary();
    if (library.empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
    if (kelvo_test::sanitizedBuild()) GTEST_SKIP() << "a sanitizer runtime must be the first preloaded library";
    AgentProcess agent;
    const std::string offset = agent.workDir() + "/faketime";
    kelvo_test::writeFile(offset, "+0\n");
    agent.writeConfig("agent_port = " + std::to_string(kelvo_test::freeTcpPort()) +
                      ";\nsend_interval = 1;\noffline = 1;\noffline_log_dir = \"" + agent.workDir() + "/\";\n");
    agent.writeLoggerProperties(kelvo_test::loggerProperties(agent.logPath(), "INFO"));
    agent.start({}, {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + offset, "FAKETIME_NO_CACHE=1",
                     "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    ASSERT_TRUE(agent.waitForLogCount("INFO Accounting: cycle=", 2)) << agent.log() << agent.stderrText();

    struct Step {
        const char* offset;   // libfaketime's offset from the real time
        const char* warning;  // logged once for the step
    };
    const std::vector<Step> steps = {
        {"-60\n", "WARN The wall clock moved back by 60 s; the send schedule keeps its pace\n"},
        {"+0\n", "WARN The wall clock moved forward by 60 s; the send schedule keeps its pace\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offset);
        kelvo_test::writeFile(offset, step.offset);
        // The cycles after the step, timed by the test's own steady clock.
        size_t seen = countOccurrences(agent.log(), "INFO Accounting: cycle=");
        auto last = std::chrono::steady_clock::now();
        std::chrono::milliseconds longestGap(0);
        for (int cycle = 0; cycle < 4; ++cycle) {
            ASSERT_TRUE(agent.waitForLogCount("INFO Accounting: cycle=", seen + 1, std::chrono::seconds(20)))
                << agent.log();
            const auto now = std::chrono::steady_clock::now();
            longestGap = std::max(longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
            seen = countOccurrences(agent.log(), "INFO Accounting: cycle=");
        }
        std::cout << "longest gap between cycles after the step: " << longestGap.count() << " ms\n";
        // One second apart, with room for a loaded machine; a schedule on the
        // wall clock would wait the minute out.
        EXPECT_LT(longestGap, std::chrono::seconds(5));
        EXPECT_EQ(1u, countOccurrences(agent.log(), step.warning)) << agent.log();
    }
    EXPECT_EQ(2u, countOccurrences(agent.log(), "The wall clock moved")) << agent.log();
    EXPECT_TRUE(kelvo_test::accountingBalanced(kelvo_test::lastAccountingTotals(agent.log())));
    EXPECT_TRUE(agent.running());
}
