// The sender thread: uuid(), the schedule on its grid (through a fake clock,
// so no test waits for real intervals), the drain of both queues and the
// offline branch.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemClock.h"
#include "base/Uuid.h"
#include "base/Logger.h"
#include "delivery/BatchLedger.h"
#include "intake/HeldWarnings.h"
#include "operations/Accounting.h"
#include "operations/SenderStats.h"

#include "support/SenderHarness.h"
#include "support/TestSupport.h"

using kelvo_test::record;
using kelvo_test::SenderHarness;
using kelvo_test::TestLog;
using kelvo_test::testConfiguration;

namespace {

// Asks the sender to stop during the clock's `stopAt`-th sleep; returns the
// counter of sleeps.
std::shared_ptr<int> stopDuringSleep(SenderHarness& h, int stopAt) {
    auto waits = std::make_shared<int>(0);
    h.clock.afterSleep = [&h, waits, stopAt](int64_t) {
        if (++*waits == stopAt) h.sender.stop();
    };
    return waits;
}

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
        const int64_t origin = h.clock.nowSeconds();
        std::vector<int64_t> starts;
        for (int64_t work : c.work) {
            h.sender.waitForNextIteration();
            starts.push_back(h.clock.nowSeconds() - origin);
            h.clock.advanceSeconds(work);
        }
        EXPECT_EQ(c.starts, starts);
        for (int64_t pause : h.clock.sleeps) EXPECT_GT(pause, 0);
        if (c.interval <= 0) {
            EXPECT_TRUE(h.clock.sleeps.empty());
        }
    }
}

// A step of the wall clock used to move the schedule with it: set back a
// minute, no batch left for 61 s. The grid is on the monotonic clock now;
// a step of more than one interval is logged once, with its size.
TEST(DataSender, WallClockStepsMoveNeitherTheScheduleNorTheGrid) {
    struct Case {
        const char* name;
        int interval;
        int64_t stepMillis;  // the wall clock's step during the second wait
        const char* warning;  // nullptr: none
    } cases[] = {
        {"set back a minute", 30, -60 * 1000,
         "WARN The wall clock moved back by 60 s; the send schedule keeps its pace\n"},
        {"set forward an hour", 30, 3600 * 1000,
         "WARN The wall clock moved forward by 3600 s; the send schedule keeps its pace\n"},
        // The wall and monotonic readings are taken a moment apart, so a
        // step is measured a little short or long: still a whole minute.
        {"set forward a minute, measured 2 ms short", 30, 60 * 1000 - 2,
         "WARN The wall clock moved forward by 60 s; the send schedule keeps its pace\n"},
        {"set back a minute, measured 2 ms short", 30, -60 * 1000 + 2,
         "WARN The wall clock moved back by 60 s; the send schedule keeps its pace\n"},
        {"set back less than one interval", 30, -20 * 1000, nullptr},
        {"set back two seconds, one-second interval", 1, -2 * 1000,
         "WARN The wall clock moved back by 2 s; the send schedule keeps its pace\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestLog& log = TestLog::instance();
        SenderHarness h(withInterval(c.interval));
        int sleeps = 0;
        h.clock.afterSleep = [&](int64_t) {
            if (++sleeps == 2) h.clock.millis += c.stepMillis;
        };
        const size_t mark = log.mark();
        const int64_t origin = h.clock.monotonicMillis() / 1000;
        std::vector<int64_t> starts;
        for (int cycle = 0; cycle < 4; ++cycle) {
            ASSERT_FALSE(h.sender.waitForNextIteration());
            starts.push_back(h.clock.monotonicMillis() / 1000 - origin);
        }
        const int64_t i = c.interval;
        EXPECT_EQ((std::vector<int64_t>{i, 2 * i, 3 * i, 4 * i}), starts);
        const std::string text = log.since(mark);
        if (c.warning != nullptr) {
            EXPECT_EQ(1u, kelvo_test::countOccurrences(text, c.warning)) << text;
        }
        EXPECT_EQ(c.warning != nullptr ? 1u : 0u, kelvo_test::countOccurrences(text, "The wall clock moved"))
            << text;
    }
}

// Each cycle ends with the held-back counts of the rate-limited warnings,
// right after its Accounting line, so that the two can be read together.
TEST(DataSender, EveryCycleLogsTheHeldWarningsAfterItsAccountingLine) {
    class MarkingWarnings : public HeldWarnings {
    public:
        void logHeldWarnings() override { Logger::getInstance()->warn("held warnings %d", ++calls); }
        int calls = 0;
    };
    SenderHarness h(withInterval(30));
    MarkingWarnings held;
    DataSender sender(withInterval(30), h.queue, h.assembler, h.offlineStore, h.clock, h.ledger, h.stats, &held);
    int waits = 0;
    h.clock.afterSleep = [&](int64_t) {
        if (++waits == 2) sender.finish(kelvo_test::FakeClock::kStart + 100 * 1000 * 1000);
    };
    const size_t mark = TestLog::instance().mark();
    ASSERT_TRUE(sender.start());
    sender.join();
    const std::string text = TestLog::instance().since(mark);
    // Two cycles: one after the first wait, the last one after finish().
    EXPECT_EQ(2, held.calls);
    for (const char* call : {"1", "2"}) {
        const std::string line = "WARN held warnings " + std::string(call) + "\n";
        const size_t at = text.find(line);
        ASSERT_NE(std::string::npos, at) << text;
        const size_t accounting = text.rfind("INFO Accounting: cycle=" + std::string(call) + " ", at);
        ASSERT_NE(std::string::npos, accounting) << text;
        EXPECT_EQ(at, text.find('\n', accounting) + 1) << text;
    }
}

TEST(DataSender, RunDrainsBothQueuesNewestFirst) {
    SenderHarness h;
    // The first cycle finds the queued data, the second finds nothing; a stop
    // during a wait still lets the cycle after it run.
    auto waits = stopDuringSleep(h, 2);
    for (const char* uri : {"/A", "/B", "/C"}) h.queue.appendMessage(record({{"request_uri", uri}}));
    for (int64_t stamp : {1, 2, 3}) {
        SystemBean bean;
        bean.timestamp = stamp;
        h.queue.appendSample(bean);
    }

    const size_t mark = TestLog::instance().mark();
    ASSERT_TRUE(h.sender.start());
    h.sender.join();

    EXPECT_EQ(2, *waits);
    EXPECT_EQ(0u, h.queue.messageCount());
    EXPECT_EQ(0u, h.queue.sampleCount());
    ASSERT_EQ(1u, h.sink.batches.size());
    const auto& batch = h.sink.batches[0].batch;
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
    auto waits = stopDuringSleep(h, 3);
    h.sender.stop();
    ASSERT_TRUE(h.sender.start());
    h.sender.join();
    EXPECT_EQ(3, *waits);
}

TEST(DataSender, OfflineCycleStoresMessagesUnderTheMutexAndDropsSamples) {
    Configuration configuration = testConfiguration();
    configuration.offline = 1;
    SenderHarness h(configuration);
    // The sender thread alone touches these until it has been joined.
    std::vector<std::vector<std::string>> stored;
    std::vector<std::thread> connections;
    std::vector<bool> heldOff;
    std::atomic<int> appended{0};
    int waits = 0;
    h.clock.afterSleep = [&](int64_t) {
        // Between cycles the queue's mutex is free: the connection the last
        // cycle started finishes its append, and is joined before the next
        // cycle counts again.
        for (std::thread& connection : connections)
            if (connection.joinable()) connection.join();
        if (++waits == 2) h.sender.stop();
    };
    h.offlineStore.write = [&](std::vector<std::string>* queue) {
        // A connection thread that queues a message meanwhile must wait for
        // the writer to finish: the write runs under the queue's mutex. The
        // pause gives a faulty queue the time to let it through.
        const int before = appended.load();
        connections.emplace_back([&] {
            h.queue.appendMessage("late");
            ++appended;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        heldOff.push_back(appended.load() == before);
        stored.push_back(*queue);
        // The writer may leave what it could not write for the next cycle.
        queue->erase(queue->begin());
    };
    h.queue.appendMessage("m1");
    h.queue.appendMessage("m2");
    for (int i = 0; i < 5; ++i) h.queue.appendSample(SystemBean());

    ASSERT_TRUE(h.sender.start());
    h.sender.join();
    for (std::thread& connection : connections)
        if (connection.joinable()) connection.join();

    EXPECT_EQ((std::vector<bool>{true, true}), heldOff);
    EXPECT_EQ(2, appended.load());
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), stored[0]);
    // The second write finds what the first left, then the late message.
    EXPECT_EQ((std::vector<std::string>{"m2", "late"}), stored[1]);
    EXPECT_EQ(0u, h.queue.sampleCount());
    EXPECT_TRUE(h.sink.batches.empty());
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
    h.clock.afterSleep = [&](int64_t) {
        // A short real pause lets the producers make progress between cycles.
        const bool last = producersDone.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (last) h.sender.stop();  // the cycle after this wait drains the rest
    };
    ASSERT_TRUE(h.sender.start());

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (const std::string& message : messages[p]) {
                h.queue.appendMessage(message);
                if (message.size() % 7 == 0) h.queue.appendSample(SystemBean());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    producersDone = true;
    h.sender.join();

    std::map<std::string, int> sent;
    for (const auto& captured : h.sink.batches)
        for (const auto& transaction : captured.batch.transactions()) ++sent[transaction.code()];
    EXPECT_EQ(static_cast<size_t>(producers * perProducer), sent.size());
    for (const auto& entry : sent) EXPECT_EQ(1, entry.second) << entry.first;
    EXPECT_EQ(0u, h.queue.messageCount());
    EXPECT_EQ(0u, h.queue.sampleCount());
}

TEST(DataSenderFinish, LastCycleRunsAtOnceWithEverythingQueuedThenRunEnds) {
    struct Case {
        int offline;
        bool beforeStart;  // finish() before run(): no wait at all
    } cases[] = {{0, false}, {0, true}, {1, false}, {1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("offline " + std::to_string(c.offline) + (c.beforeStart ? " before start" : ""));
        Configuration configuration = withInterval(3600);
        configuration.offline = c.offline;
        SenderHarness h(configuration);
        std::vector<std::string> stored;
        h.offlineStore.write = [&](std::vector<std::string>* queue) {
            stored.insert(stored.end(), queue->begin(), queue->end());
            queue->clear();
        };
        const int64_t deadline = kelvo_test::FakeClock::kMonotonicStart + 100 * 1000 * 1000;
        h.queue.appendMessage(record({{"request_uri", "/early"}}));
        // The second wait is cut short by finish(); messages queued up to
        // then are in the last cycle.
        int waits = 0;
        h.clock.afterSleep = [&](int64_t) {
            if (++waits == 2) {
                h.queue.appendMessage(record({{"request_uri", "/late1"}}));
                h.queue.appendMessage(record({{"request_uri", "/late2"}}));
                h.sender.finish(deadline);
            }
        };
        if (c.beforeStart) h.sender.finish(deadline);

        const size_t mark = TestLog::instance().mark();
        ASSERT_TRUE(h.sender.start());
        h.sender.join();

        const DataSender::LastCycle& last = h.sender.lastCycle();
        EXPECT_EQ(c.beforeStart ? 0 : 2, waits);
        EXPECT_EQ(0, last.leftQueued);
        EXPECT_EQ(0u, h.queue.messageCount());
        size_t sent = 0;
        for (const auto& captured : h.sink.batches) sent += captured.batch.transactions_size();
        const size_t expected = c.beforeStart ? 1 : 3;
        if (c.offline) {
            EXPECT_TRUE(last.offline);
            EXPECT_EQ(static_cast<int64_t>(c.beforeStart ? 1 : 2), last.storedOffline);
            EXPECT_EQ(expected, stored.size());
        } else {
            EXPECT_FALSE(last.offline);
            EXPECT_EQ(expected, sent);
            // The last cycle's batch, then the deadline for its delivery.
            ASSERT_FALSE(h.sink.batches.empty());
            EXPECT_EQ(c.beforeStart ? 1 : 2, h.sink.batches.back().batch.transactions_size());
            EXPECT_EQ(deadline, h.sink.finishedBy);
            EXPECT_EQ(c.beforeStart ? 1 : 2, h.sink.cyclesEnded);
        }
        // One accounting line per cycle, the last one balanced.
        const std::string log = TestLog::instance().since(mark);
        const size_t cycles = c.beforeStart ? 1 : 2;
        EXPECT_EQ(cycles, kelvo_test::countOccurrences(log, "INFO Accounting: cycle="));
        EXPECT_NE(std::string::npos, log.find("INFO Accounting: cycle=" + std::to_string(cycles) + " ")) << log;
        const int64_t stillQueued = static_cast<int64_t>(h.queue.messageCount());
        EXPECT_EQ(stillQueued, h.queue.counters().queued.load());
        EXPECT_TRUE(Accounting::balanced(Accounting::snapshotOf(h.queue.counters())));
    }
}

TEST(DataSenderFinish, WakesARealWaitOfAnHourAtOnce) {
    Configuration configuration = withInterval(3600);
    SystemClock clock;
    MessageQueue queue(configuration.max_queue_bytes);
    NameDictionary classIds;
    NameDictionary methodIds;
    RecordMapper mapper(classIds, methodIds, 100, DictionaryCopy::PerBatch);
    kelvo_test::CapturingSink sink;
    kelvo_test::FunctionOfflineStore offlineStore;
    BatchLedger ledger(queue.counters(), &queue);
    BatchAssembler assembler(configuration, mapper, sink, ledger, clock, queue.counters());
    SenderStats stats(clock);
    DataSender sender(configuration, queue, assembler, offlineStore, clock, ledger, stats);
    ASSERT_TRUE(sender.start());
    queue.appendMessage(record({{"request_uri", "/a"}}));
    // Generous: the point is that it is not an hour.
    EXPECT_FALSE(sender.joinWithin(300));
    sender.finish(clock.monotonicMillis() + 10000);
    ASSERT_TRUE(sender.joinWithin(30 * 1000));
    ASSERT_EQ(1u, sink.batches.size());
    EXPECT_EQ(1, sink.batches[0].batch.transactions_size());
}
