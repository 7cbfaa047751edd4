// The host sampler: CPU shares from scripted counter files and from the real
// host, memory figures, the sampling rhythm with a scripted clock and sleep,
// and the time and host-name helpers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemClock.h"
#include "base/WakeSignal.h"
#include "host/System.h"
#include "host/SystemUtils.h"
#include "intake/MessageQueue.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;
using kelvo_test::TestLog;
using kelvo_test::countOccurrences;

namespace {

Configuration withInterval(int interval) {
    Configuration configuration;
    configuration.system_sample_interval = interval;
    return configuration;
}

// A sampler on a fake clock whose sleeps are scripted: sleeping advances the
// clock at once and replaces the counter file with the next text of the
// script.
class ScriptedSampler {
public:
    ScriptedSampler(int interval, std::string statFile, std::vector<std::string> statTexts)
        : statFile(std::move(statFile)),
          statTexts(std::move(statTexts)),
          sampler(withInterval(interval), queue, clock, this->statFile) {
        if (!this->statTexts.empty()) kelvo_test::writeFile(this->statFile, this->statTexts[0]);
        clock.afterSleep = [this](int64_t) {
            if (next + 1 < this->statTexts.size()) kelvo_test::writeFile(this->statFile, this->statTexts[++next]);
            // The loop sleeps twice per sample: the CPU window, then the pause.
            if (clock.sleeps.size() % 2 == 0) ++samplesTaken;
            if (stopAfterSleeps != 0 && clock.sleeps.size() >= stopAfterSleeps) sampler.stop();
        };
    }

    // The samples queued so far, oldest first; the queue is left empty.
    std::vector<SystemBean> takeQueued() {
        QueuedMessages messages;
        std::vector<SystemBean> samples;
        queue.takeAll(messages, samples);
        return std::vector<SystemBean>(samples.rbegin(), samples.rend());
    }

private:
    std::string statFile;
    std::vector<std::string> statTexts;
    size_t next = 0;

public:
    kelvo_test::FakeClock clock;
    MessageQueue queue{Configuration().max_queue_bytes};
    size_t stopAfterSleeps = 0;  // 0: never stop by itself
    std::atomic<int> samplesTaken{0};
    System sampler;
};

double shareSum(const SystemBean& sample) {
    return sample.cpuUser + sample.cpuNice + sample.cpuSystem + sample.cpuIdle;
}

}  // namespace

TEST(System, CpuSharesOfTheWindowComeFromTheAggregateCounters) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        double user, nice, system, idle;
    };
    const std::vector<Case> cases = {
        {"busy host", "cpu  100 0 50 850 0 0 0 0 0 0\ncpu0 7 7 7 7 0 0 0 0 0 0\n",
         "cpu  130 10 60 900 0 0 0 0 0 0\ncpu0 9 9 9 9 0 0 0 0 0 0\n", 30, 10, 10, 50},
        // Waiting for I/O (and irq, softirq, steal) is in neither part of the
        // share, so the four still add up to 100.
        {"much iowait", "cpu 100 0 0 100 0 0 0 0\n", "cpu 110 0 10 180 5000 40 30 20\n", 10, 0, 10, 80},
        {"counters that did not move", "cpu 5 6 7 8 9\n", "cpu 5 6 7 8 9\n", 0, 0, 0, 100},
        {"counters that went backwards", "cpu 500 0 0 500\n", "cpu 100 0 0 100\n", 0, 0, 0, 100},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSampler scripted(60, dir.file("stat"), {c.before, c.after});
        SystemBean sample;
        EXPECT_EQ(0, scripted.sampler.launch(&sample));
        EXPECT_EQ(std::vector<int64_t>{1}, scripted.clock.sleeps);  // the one-second window
        EXPECT_NEAR(c.user, sample.cpuUser, 1e-9);
        EXPECT_NEAR(c.nice, sample.cpuNice, 1e-9);
        EXPECT_NEAR(c.system, sample.cpuSystem, 1e-9);
        EXPECT_NEAR(c.idle, sample.cpuIdle, 1e-9);
        EXPECT_NEAR(100, shareSum(sample), 1e-9);
    }
}

TEST(System, UnreadableCountersGiveZeroSharesAndOneWarning) {
    TempDir dir;
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"missing file", {}},
        {"not a counter file", {"no numbers here\n"}},
        {"truncated line", {"cpu 1 2\n"}},
        {"readable only at the start of the window", {"cpu 1 2 3 4\n", "garbage\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        unlink(dir.file("stat").c_str());
        ScriptedSampler scripted(60, dir.file("stat"), c.second);
        const size_t mark = TestLog::instance().mark();
        for (int i = 0; i < 3; ++i) {
            SystemBean sample;
            scripted.sampler.launch(&sample);
            EXPECT_EQ(0, sample.cpuUser);
            EXPECT_EQ(0, sample.cpuNice);
            EXPECT_EQ(0, sample.cpuSystem);
            EXPECT_EQ(0, sample.cpuIdle);
            // The other figures do not suffer from it.
            EXPECT_GT(sample.memTotal, 0u);
        }
        const std::string log = TestLog::instance().since(mark);
        EXPECT_EQ(1u, countOccurrences(log, "WARN Cannot read the CPU counters from " + dir.file("stat") +
                                                "; CPU shares are sent as 0\n"))
            << log;
    }
}

TEST(System, RealSampleOfThisHost) {
    MessageQueue queue(Configuration().max_queue_bytes);
    SystemClock clock;
    System sampler(withInterval(60), queue, clock);
    SystemBean sample;
    const auto started = std::chrono::steady_clock::now();
    sampler.launch(&sample);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    EXPECT_NEAR(100, shareSum(sample), 1e-6);
    for (double share : {sample.cpuUser, sample.cpuNice, sample.cpuSystem, sample.cpuIdle}) {
        EXPECT_GE(share, 0);
        EXPECT_LE(share, 100);
    }
    // Bytes, unscaled: the kernel's MemTotal (in KiB) times 1024.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0;
    meminfo >> key >> kib;
    ASSERT_EQ("MemTotal:", key);
    EXPECT_NEAR(kib * 1024, static_cast<double>(sample.memTotal), kib * 1024 * 0.01);
    EXPECT_LE(sample.memFree, sample.memTotal);
    EXPECT_LE(sample.swapFree, sample.swapTotal);
    for (double load : {sample.loadAvg1, sample.loadAvg5, sample.loadAvg15}) EXPECT_GE(load, 0);
    EXPECT_EQ(0u, queue.sampleCount());  // launch fills the sample; only the loop queues it
}

TEST(System, TakesOneSamplePerIntervalAndPausesForTheRest) {
    struct Case {
        int interval;
        int64_t pause;
    };
    // Intervals below 1 sample about every second, with no pause at all.
    const std::vector<Case> cases = {
        {60, 59}, {2, 1}, {1, 0}, {0, 0}, {-5, 0}, {INT_MIN, 0}, {INT_MAX, INT_MAX - 1LL},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        ScriptedSampler scripted(c.interval, dir.file("stat"),
                                 {"cpu 0 0 0 0\n", "cpu 10 0 0 30\n", "cpu 20 0 0 60\n", "cpu 30 0 0 90\n",
                                  "cpu 40 0 0 120\n", "cpu 50 0 0 150\n", "cpu 60 0 0 180\n"});
        scripted.stopAfterSleeps = 6;
        const int64_t startClock = scripted.clock.nowMillis();
        const size_t mark = TestLog::instance().mark();
        ASSERT_TRUE(scripted.sampler.start());
        scripted.sampler.join();

        EXPECT_EQ((std::vector<int64_t>{1, c.pause, 1, c.pause, 1, c.pause}), scripted.clock.sleeps);
        const std::vector<SystemBean> queue = scripted.takeQueued();
        ASSERT_EQ(3u, queue.size());
        const int64_t period = (1 + c.pause) * 1000;
        for (size_t i = 0; i < queue.size(); ++i) {
            EXPECT_EQ(startClock + static_cast<int64_t>(i) * period, queue[i].timestamp);
            EXPECT_NEAR(25, queue[i].cpuUser, 1e-9);
            EXPECT_NEAR(75, queue[i].cpuIdle, 1e-9);
        }
        EXPECT_EQ(3u, countOccurrences(TestLog::instance().since(mark), "DEBUG Collecting system metrics... \n"));
    }
}

// The pauses are timed on the monotonic clock: a wall clock set back an hour
// during a pause neither stretches the next one nor brings the grid along;
// the samples' timestamps are the wall clock's, step included.
TEST(System, WallClockStepsMoveNeitherThePausesNorTheGrid) {
    TempDir dir;
    ScriptedSampler scripted(60, dir.file("stat"), {"cpu 0 0 0 0\n", "cpu 10 0 0 30\n"});
    scripted.stopAfterSleeps = 6;
    const auto script = scripted.clock.afterSleep;
    scripted.clock.afterSleep = [&](int64_t seconds) {
        if (scripted.clock.sleeps.size() == 2) scripted.clock.millis -= 3600 * 1000;
        // A sample that takes 30 s longer than its window: the pause after
        // it is shorter by as much, and the grid holds.
        if (scripted.clock.sleeps.size() == 3) scripted.clock.advanceSeconds(30);
        script(seconds);
    };
    const int64_t start = scripted.clock.nowMillis();
    ASSERT_TRUE(scripted.sampler.start());
    scripted.sampler.join();
    EXPECT_EQ((std::vector<int64_t>{1, 59, 1, 29, 1, 59}), scripted.clock.sleeps);
    const std::vector<SystemBean> samples = scripted.takeQueued();
    ASSERT_EQ(3u, samples.size());
    EXPECT_EQ(start, samples[0].timestamp);
    EXPECT_EQ(start + 60 * 1000 - 3600 * 1000, samples[1].timestamp);
    EXPECT_EQ(start + 120 * 1000 - 3600 * 1000, samples[2].timestamp);
}

// The sampler appends while another thread keeps draining the queue, as the
// sender does, and stops the sampler from there.
TEST(SystemConcurrent, SamplerAppendsWhileTheQueueIsDrained) {
    TempDir dir;
    ScriptedSampler scripted(1, dir.file("stat"), {"cpu 1 2 3 4\n"});
    ASSERT_TRUE(scripted.sampler.start());

    std::vector<SystemBean> drained;
    while (drained.size() < 200) {
        const std::vector<SystemBean> taken = scripted.takeQueued();
        drained.insert(drained.end(), taken.begin(), taken.end());
        std::this_thread::yield();
    }
    scripted.sampler.stop();
    scripted.sampler.join();
    const std::vector<SystemBean> rest = scripted.takeQueued();
    drained.insert(drained.end(), rest.begin(), rest.end());
    EXPECT_EQ(static_cast<size_t>(scripted.samplesTaken.load()), drained.size());
    for (const SystemBean& sample : drained) EXPECT_EQ(100, sample.cpuIdle);
}

TEST(SystemClock, ReadsTheWallClockInMillisecondsAndSleepsWholeSeconds) {
    SystemClock clock;
    const int64_t system = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    EXPECT_NEAR(static_cast<double>(system), static_cast<double>(clock.nowMillis()), 1000);
    EXPECT_EQ(clock.nowMillis() / 1000, clock.nowSeconds());
    // No pause at all for nothing or less.
    const auto started = std::chrono::steady_clock::now();
    clock.sleepSeconds(0);
    clock.sleepSeconds(-3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// The monotonic reading is what the wait on a wake signal is timed with: a
// wait ends after its time on that clock, or as soon as another thread
// notifies the signal.
TEST(SystemClock, MonotonicReadingTimesTheWaitThatANotificationEnds) {
    SystemClock clock;
    const int64_t start = clock.monotonicMillis();
    WakeSignal quiet;
    EXPECT_FALSE(clock.sleepSecondsOrWoken(1, quiet));
    const int64_t afterWait = clock.monotonicMillis();
    EXPECT_GE(afterWait - start, 1000);

    WakeSignal wake;
    std::thread notifier([&] { wake.notify(); });
    // Far longer than the test may take: only the notification ends it.
    EXPECT_TRUE(clock.sleepSecondsOrWoken(120, wake));
    notifier.join();
    EXPECT_GE(clock.monotonicMillis(), afterWait);
    // Once notified, a signal ends every later wait at once.
    EXPECT_TRUE(clock.sleepSecondsOrWoken(120, wake));
}

TEST(SystemUtils, HostNameIsTheSystemsAndIsKept) {
    char name[128] = {0};
    ASSERT_EQ(0, gethostname(name, sizeof name - 1));
    EXPECT_EQ(std::string(name), SystemUtils::getHostName());
    EXPECT_EQ(SystemUtils::getHostName(), SystemUtils::getHostName());
}
