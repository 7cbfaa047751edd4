// The sender thread: uuid(), the schedule on its grid (through a fake clock,
// so no test waits for real intervals), the drain of both queues and the
// offline branch.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/SenderHarness.h"
#include "support/TestSupport.h"

using kelvo_test::record;
using kelvo_test::SenderHarness;
using kelvo_test::TestLog;
using kelvo_test::testConfiguration;

namespace {

// A wall clock that only moves when the sender sleeps or a test says so.
struct FakeTime {
    int64_t now = 1000000;
    std::vector<int64_t> sleeps;
    void attach(DataSender& sender) {
        sender.setClock([this] { return now; });
        sender.setSleep([this](int64_t seconds) {
            sleeps.push_back(seconds);
            now += seconds;
        });
    }
    // As attach, and the sender is asked to stop during its `stopAt`-th wait;
    // `waits` counts the waits.
    int waits = 0;
    void attachStoppingAt(DataSender& sender, int stopAt) {
        sender.setClock([this] { return now; });
        sender.setSleep([this, &sender, stopAt](int64_t seconds) {
            now += seconds;
            if (++waits == stopAt) sender.stop();
        });
    }
};

Configuration withInterval(int interval) {
    Configuration configuration = testConfiguration();
    configuration.send_interval = interval;
    return configuration;
}

std::vector<std::string> codes(const org::kelvo::buffer::RawData& batch) {
    std::vector<std::string> out;
    for (const auto& transaction : batch.transactions()) out.push_back(transaction.code());
    return out;
}

}  // namespace

TEST(DataSender, UuidIsTimeBasedLowerCaseText) {
    TestLog& log = TestLog::instance();
    const size_t mark = log.mark();
    const std::string first = uuid();
    const std::string second = uuid();
    EXPECT_NE(first, second);
    for (const std::string& id : {first, second}) {
        ASSERT_EQ(36u, id.size());
        for (size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ('-', id[i]) << id;
            } else {
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'a' && id[i] <= 'f')) << id;
            }
        }
        EXPECT_EQ('1', id[14]) << id;  // version 1: time-based
        EXPECT_NE(std::string::npos, log.since(mark).find("DEBUG Generating uuid " + id + "\n"));
    }
}

TEST(DataSender, ScheduleKeepsItsGridAndReanchorsAfterAnOverrun) {
    struct Case {
        int interval;
        std::vector<int64_t> work;    // seconds each cycle takes
        std::vector<int64_t> starts;  // cycle starts, seconds after the first wait began
    } cases[] = {
        // Cycles that end in time keep the grid, whatever they take.
        {30, {10, 10, 10, 10}, {30, 60, 90, 120}},
        {30, {0, 29, 30, 0}, {30, 60, 90, 120}},
        // A 70-second cycle: the next starts at once, the grid restarts there.
        {30, {70, 5, 5, 5}, {30, 100, 130, 160}},
        {30, {95, 0, 61, 0}, {30, 125, 155, 216}},
        // No interval: no sleep at all, cycles back to back.
        {0, {10, 0, 5}, {0, 10, 10}},
        {-5, {10, 0, 5}, {0, 10, 10}},
        {1, {0, 0, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval));
        SenderHarness h(withInterval(c.interval));
        FakeTime time;
        time.attach(*h.sender);
        const int64_t origin = time.now;
        std::vector<int64_t> starts;
        for (int64_t work : c.work) {
            h.sender->waitForNextIteration();
            starts.push_back(time.now - origin);
            time.now += work;
        }
        EXPECT_EQ(c.starts, starts);
        for (int64_t pause : time.sleeps) EXPECT_GT(pause, 0);
        if (c.interval <= 0) {
            EXPECT_TRUE(time.sleeps.empty());
        }
    }
}

TEST(DataSender, RunDrainsBothQueuesNewestFirst) {
    SenderHarness h;
    // The first cycle finds the queued data, the second finds nothing; a stop
    // during a wait still lets the cycle after it run.
    FakeTime time;
    time.attachStoppingAt(*h.sender, 2);
    for (const char* uri : {"/A", "/B", "/C"}) h.messageQueue.push_back(record({{"request_uri", uri}}));
    for (int64_t stamp : {1, 2, 3}) {
        SystemBean bean;
        bean.timestamp = stamp;
        h.sampleQueue.push_back(bean);
    }

    const size_t mark = TestLog::instance().mark();
    ASSERT_TRUE(h.sender->start());
    h.sender->join();

    EXPECT_EQ(2, time.waits);
    EXPECT_TRUE(h.messageQueue.empty());
    EXPECT_TRUE(h.sampleQueue.empty());
    ASSERT_EQ(1u, h.uploader.batches.size());
    const auto& batch = h.uploader.batches[0].batch;
    EXPECT_EQ((std::vector<std::string>{"/C", "/B", "/A"}), codes(batch));
    ASSERT_EQ(39, batch.systemmetrics_size());
    EXPECT_EQ(3, batch.systemmetrics(0).timestamp());
    EXPECT_EQ(2, batch.systemmetrics(13).timestamp());
    EXPECT_EQ(1, batch.systemmetrics(26).timestamp());
    // The empty second cycle still went through send, which found nothing.
    const std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(1u, kelvo_test::countOccurrences(log, "INFO Datasender: no transaction to send ...\n"));
    EXPECT_EQ(1u, kelvo_test::countOccurrences(log, "INFO Datasender: no system metrics to send ...\n"));
    EXPECT_EQ(1u, kelvo_test::countOccurrences(log, "INFO Datasender END\n"));
}

TEST(DataSender, StopBeforeRunIsForgotten) {
    SenderHarness h;
    FakeTime time;
    time.attachStoppingAt(*h.sender, 3);
    h.sender->stop();
    ASSERT_TRUE(h.sender->start());
    h.sender->join();
    EXPECT_EQ(3, time.waits);
}

TEST(DataSender, OfflineCycleStoresMessagesUnderTheMutexAndDropsSamples) {
    Configuration configuration = testConfiguration();
    configuration.offline = 1;
    SenderHarness h(configuration);
    FakeTime time;
    time.attachStoppingAt(*h.sender, 2);
    std::vector<std::vector<std::string>> stored;
    std::vector<int> lockState;
    h.sender->setOfflineStore([&](std::vector<std::string>* queue) {
        lockState.push_back(pthread_mutex_trylock(&h.queueMutex));
        stored.push_back(*queue);
        // The writer may leave what it could not write for the next cycle.
        queue->erase(queue->begin());
    });
    h.messageQueue = {"m1", "m2"};
    h.sampleQueue.resize(5);

    ASSERT_TRUE(h.sender->start());
    h.sender->join();

    EXPECT_EQ((std::vector<int>{EBUSY, EBUSY}), lockState);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"m1", "m2"}, {"m2"}}), stored);
    EXPECT_TRUE(h.messageQueue.empty());
    EXPECT_TRUE(h.sampleQueue.empty());
    EXPECT_TRUE(h.uploader.batches.empty());
}

TEST(SendCycleConcurrent, EveryQueuedMessageIsSentExactlyOnce) {
    SenderHarness h(withInterval(1));
    const int producers = 4;
    const int perProducer = 300;
    std::vector<std::vector<std::string>> messages(producers);
    for (int p = 0; p < producers; ++p)
        for (int i = 0; i < perProducer; ++i)
            messages[p].push_back(
                record({{"request_uri", ("/" + std::to_string(p) + "/" + std::to_string(i)).c_str()}}));

    std::atomic<bool> producersDone(false);
    std::atomic<int64_t> now(1000);
    h.sender->setClock([&] { return now.load(); });
    h.sender->setSleep([&](int64_t seconds) {
        // A short real pause lets the producers make progress between cycles.
        const bool last = producersDone.load();
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
        now += seconds;
        if (last) h.sender->stop();  // the cycle after this wait drains the rest
    });
    ASSERT_TRUE(h.sender->start());

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (const std::string& message : messages[p]) {
                pthread_mutex_lock(&h.queueMutex);
                h.messageQueue.push_back(message);
                if (message.size() % 7 == 0) h.sampleQueue.push_back(SystemBean());
                pthread_mutex_unlock(&h.queueMutex);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    producersDone = true;
    h.sender->join();

    std::map<std::string, int> sent;
    for (const auto& captured : h.uploader.batches)
        for (const auto& transaction : captured.batch.transactions()) ++sent[transaction.code()];
    EXPECT_EQ(static_cast<size_t>(producers * perProducer), sent.size());
    for (const auto& entry : sent) EXPECT_EQ(1, entry.second) << entry.first;
    EXPECT_TRUE(h.messageQueue.empty());
    EXPECT_TRUE(h.sampleQueue.empty());
}
