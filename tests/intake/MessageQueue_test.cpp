// The queue's byte bound: what fits is queued, what does not is dropped and
// counted, and messages kept after a failed offline write give way, oldest
// first, to new ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/MessageQueue.h"
#include "support/QueuedTexts.h"

namespace {

using kelvo_test::takeOldestFirst;

// received = dropped_queue_full + stored_offline + queued, for a queue that
// nobody maps from.
void expectIdentity(MessageQueue& queue) {
    AgentCounters& c = queue.counters();
    EXPECT_EQ(c.received.load(),
              c.dropped_queue_full.load() + c.stored_offline.load() + static_cast<uint64_t>(c.queued.load()));
}

}  // namespace

TEST(MessageQueue, HoldsAtMostItsBoundOfMessageText) {
    struct Case {
        const char* name;
        std::vector<std::string> appended;
        std::vector<std::string> queued;
        uint64_t dropped;
    };
    const std::vector<Case> cases = {
        {"exactly the bound", {"12345", "67890"}, {"12345", "67890"}, 0},
        {"one byte over", {"12345", "678901"}, {"12345"}, 1},
        {"a message alone larger than the bound", {"12345678901"}, {}, 1},
        {"a smaller one still fits after a drop", {"1234567", "12345", "123"}, {"1234567", "123"}, 1},
        {"empty messages cost nothing", {"1234567890", "", ""}, {"1234567890", "", ""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageQueue queue(10);
        size_t queuedBytes = 0;
        for (const std::string& message : c.appended) queue.appendMessage(message);
        for (const std::string& message : c.queued) queuedBytes += message.size();
        AgentCounters& counters = queue.counters();
        EXPECT_EQ(c.appended.size(), counters.received.load());
        EXPECT_EQ(c.dropped, counters.dropped_queue_full.load());
        EXPECT_EQ(static_cast<int64_t>(queuedBytes), counters.queued_bytes.load());
        EXPECT_EQ(static_cast<int64_t>(c.queued.size()), counters.queued.load());
        expectIdentity(queue);
        EXPECT_EQ(c.queued, takeOldestFirst(queue));
        EXPECT_EQ(0, counters.queued_bytes.load());
    }
}

TEST(MessageQueue, AppendSaysWhetherTheMessageWasQueued) {
    MessageQueue queue(4);
    size_t seen = 0;
    const MessageQueue::Append kept = queue.appendMessage("abcd", [&](size_t length) { seen = length; });
    EXPECT_TRUE(kept.queued);
    EXPECT_EQ(1u, kept.length);
    EXPECT_EQ(1u, seen);
    seen = 0;
    const MessageQueue::Append dropped = queue.appendMessage("e", [&](size_t length) { seen = length; });
    EXPECT_FALSE(dropped.queued);
    EXPECT_EQ(1u, dropped.length);
    EXPECT_EQ(0u, seen);  // the callback reports appends only
    // The room is back once the sender took the queue.
    takeOldestFirst(queue);
    EXPECT_TRUE(queue.appendMessage("e").queued);
}

TEST(MessageQueue, KeptOfflineMessagesAreDroppedOldestFirstWhenFull) {
    MessageQueue queue(10);
    for (const char* message : {"a1", "b2", "c3", "d4"}) queue.appendMessage(message);
    // The day's file takes the first message only: three are kept (6 bytes).
    queue.storeOffline([](std::vector<std::string>* messages) { messages->erase(messages->begin()); });
    EXPECT_EQ(1u, queue.counters().stored_offline.load());

    EXPECT_EQ(0u, queue.appendMessage("n1").evicted);    // 8 of 10 bytes
    EXPECT_EQ(0u, queue.appendMessage("n2").evicted);    // 10 of 10
    const MessageQueue::Append third = queue.appendMessage("n3");  // b2 goes
    EXPECT_TRUE(third.queued);
    EXPECT_EQ(1u, third.evicted);
    const MessageQueue::Append fourth = queue.appendMessage("n4xx");  // c3 and d4 go
    EXPECT_TRUE(fourth.queued);
    EXPECT_EQ(2u, fourth.evicted);
    // Nothing kept is left to make room: the new message is dropped and the
    // queued new ones stay.
    const MessageQueue::Append fifth = queue.appendMessage("n5");
    EXPECT_FALSE(fifth.queued);
    EXPECT_EQ(0u, fifth.evicted);

    EXPECT_EQ(4u, queue.counters().dropped_queue_full.load());
    EXPECT_EQ(10, queue.counters().queued_bytes.load());
    expectIdentity(queue);

    // The next offline cycle sees the survivors in their order.
    std::vector<std::string> written;
    queue.storeOffline([&](std::vector<std::string>* messages) {
        written = *messages;
        messages->clear();
    });
    EXPECT_EQ((std::vector<std::string>{"n1", "n2", "n3", "n4xx"}), written);
    EXPECT_EQ(0, queue.counters().queued_bytes.load());
    expectIdentity(queue);
}

// The cycle takes the list whole: after kept messages gave way at its front,
// it gets the survivors in their order, and the queue starts empty with its
// whole bound free.
TEST(MessageQueue, TakingTheQueueAfterKeptMessagesGaveWayHandsOverTheSurvivors) {
    MessageQueue queue(6);
    for (const char* message : {"a1", "b2", "c3"}) queue.appendMessage(message);
    queue.storeOffline([](std::vector<std::string>*) {});  // the file fails: all three kept
    EXPECT_EQ(1u, queue.appendMessage("n1").evicted);
    EXPECT_EQ(1u, queue.appendMessage("n2").evicted);
    EXPECT_EQ((std::vector<std::string>{"c3", "n1", "n2"}), takeOldestFirst(queue));
    EXPECT_EQ(0, queue.counters().queued_bytes.load());
    EXPECT_EQ(0u, queue.messageCount());
    for (const char* message : {"x1", "x2", "x3"}) EXPECT_TRUE(queue.appendMessage(message).queued);
    EXPECT_FALSE(queue.appendMessage("x4").queued);
    EXPECT_EQ((std::vector<std::string>{"x1", "x2", "x3"}), takeOldestFirst(queue));
}

TEST(MessageQueue, KeptMessagesStayWhenDroppingThemWouldNotMakeRoom) {
    MessageQueue queue(10);
    queue.appendMessage("kept");
    queue.storeOffline([](std::vector<std::string>*) {});  // the file fails
    queue.appendMessage("new123");                      // 10 of 10
    // Dropping "kept" would leave 6 + 5 > 10: it stays, the newcomer goes.
    const MessageQueue::Append result = queue.appendMessage("12345");
    EXPECT_FALSE(result.queued);
    EXPECT_EQ(0u, result.evicted);
    EXPECT_EQ((std::vector<std::string>{"kept", "new123"}), takeOldestFirst(queue));
}

// A long flood against a failing offline file: each new message takes the
// room of one kept message (the list is compacted on the way); once none is
// left, new messages are dropped, not the new ones queued before them.
TEST(MessageQueue, LongFloodAgainstAFailingOfflineFile) {
    MessageQueue queue(1000);
    for (int i = 0; i < 100; ++i) queue.appendMessage("old" + std::to_string(1000000 + i));  // 10 bytes each
    for (int cycle = 0; cycle < 3; ++cycle) {
        queue.storeOffline([](std::vector<std::string>*) {});
        // After the second failed cycle everything held is kept, and the
        // next flood replaces it again.
        for (int i = 0; i < 250; ++i) queue.appendMessage("n" + std::to_string(cycle) + "-" + std::to_string(1000000 + i));
        EXPECT_EQ(1000, queue.counters().queued_bytes.load());
        expectIdentity(queue);
    }
    EXPECT_EQ(250u * 3, queue.counters().dropped_queue_full.load());  // 100 kept and 150 new each cycle
    const std::vector<std::string> held = takeOldestFirst(queue);
    ASSERT_EQ(100u, held.size());
    EXPECT_EQ("n2-1000000", held.front());
    EXPECT_EQ("n2-1000099", held.back());
}
