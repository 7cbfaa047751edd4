// Message blocks: each message is held where its connection thread wrote it,
// and its block goes back to the system as soon as its last message and its
// writer have let go of it; the queue's bound still counts the text alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "intake/BlockPool.h"
#include "intake/BlockWriter.h"
#include "intake/MessageBlock.h"
#include "intake/MessageQueue.h"
#include "support/MappedMemory.h"
#include "support/QueuedTexts.h"

using kelvo_test::hugePagesAdvised;
using kelvo_test::isMapped;
using kelvo_test::isResident;
using kelvo_test::takeOldestFirst;

namespace {

QueuedMessages takeNewestFirst(MessageQueue& queue) {
    QueuedMessages messages;
    std::vector<SystemBean> samples;
    queue.takeAll(messages, samples);
    return messages;
}

// A text of `size` bytes that tells its messages apart.
std::string text(size_t size, char first) {
    std::string made(size, first);
    for (size_t i = 0; i < size; i += 4093) made[i] = static_cast<char>(first + 1);
    return made;
}

// Runs `body` on a thread of its own, whose writer starts with no block, as
// a new connection's does.
template <typename Body>
void onNewThread(Body body) {
    std::thread thread(body);
    thread.join();
}

}  // namespace

TEST(BlockWriter, ABlockGoesBackOnceItsMessagesAndItsIdleWriterLetGo) {
    MessageQueue queue(1 << 20);
    queue.appendMessage("first");
    queue.appendMessage("second");
    QueuedMessages taken = takeNewestFirst(queue);
    ASSERT_EQ(2u, taken.size());
    const char* where = taken[0].text().data();
    ASSERT_TRUE(isMapped(where));
    taken[0].reset();
    EXPECT_TRUE(isMapped(where)) << "the other message is in the block";
    taken[1].reset();
    EXPECT_TRUE(isMapped(where)) << "the writer has not let go yet";
    queue.letGoOfIdleBlock();
    EXPECT_FALSE(isMapped(where));
}

TEST(BlockWriter, AWriterLetsGoOfTheBlockOfATakenCycleAtItsNextMessage) {
    MessageQueue queue(1 << 20);
    queue.appendMessage("first");
    QueuedMessages taken = takeNewestFirst(queue);
    ASSERT_EQ(1u, taken.size());
    const char* where = taken[0].text().data();
    queue.appendMessage("next cycle");  // into a new block
    QueuedMessages next = takeNewestFirst(queue);
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ("next cycle", next[0].text());
    EXPECT_TRUE(isMapped(where)) << "the first message still holds its block";
    taken[0].reset();
    EXPECT_FALSE(isMapped(where));
}

TEST(BlockWriter, AnIdleWriterKeepsTheBlockOfTheCycleUnderWay) {
    MessageQueue queue(1 << 20);
    onNewThread([&] {
        queue.appendMessage("queued");
        queue.letGoOfIdleBlock();  // nothing taken since the block was started
        queue.appendMessage("same block");
    });
    QueuedMessages taken = takeNewestFirst(queue);
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ(taken[1].text().data() + taken[1].size(), taken[0].text().data());
}

TEST(BlockWriter, AThreadThatEndsLetsGoOfItsBlock) {
    MessageQueue queue(1 << 20);
    std::thread connection([&] { queue.appendMessage("from a connection"); });
    connection.join();
    QueuedMessages taken = takeNewestFirst(queue);
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ("from a connection", taken[0].text());
    const char* where = taken[0].text().data();
    taken[0].reset();
    EXPECT_FALSE(isMapped(where));
}

// A block served whole from the pool and let go of after one message: by a
// connection that ends, it keeps its message's pages only; by a busy one
// whose cycle moved on, it keeps its room, since its messages are mapped
// soon and the pool then serves it again whole.
TEST(BlockWriter, ABlockLetGoOfHalfWrittenKeepsItsRoomOnlyWhileItsConnectionIsBusy) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t room = MessageBlock::kLeastBytes - MessageBlock::kHeaderBytes;
    struct Case {
        const char* name;
        bool cycleMovesOn;  // else the connection ends
    } cases[] = {{"the connection ends", false}, {"the cycle moves on", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockPool::shared().setBound(MessageBlock::kLeastBytes);
        MessageBlock* used = MessageBlock::create(room);
        ASSERT_NE(nullptr, used);
        std::memset(used->room(), 'x', room);
        used->release();

        MessageQueue queue(1 << 20);
        QueuedMessages taken;
        onNewThread([&] {
            queue.appendMessage("one message");
            if (!c.cycleMovesOn) return;
            taken = takeNewestFirst(queue);
            queue.appendMessage("the next cycle's");
        });
        BlockPool::shared().setBound(0);
        if (!c.cycleMovesOn) taken = takeNewestFirst(queue);
        ASSERT_EQ(1u, taken.size());
        const char* message = taken[0].text().data();
        EXPECT_EQ(static_cast<void*>(used), static_cast<const void*>(message - MessageBlock::kHeaderBytes))
            << "the kept block served the connection";
        EXPECT_TRUE(isResident(message));
        for (size_t at = page; at < room; at += page) EXPECT_EQ(c.cycleMovesOn, isResident(message + at)) << at;
    }
}

TEST(BlockWriter, MessagesOfEverySizeKeepTheirTextAcrossBlocks) {
    const size_t least = MessageBlock::kLeastBytes - MessageBlock::kHeaderBytes;
    const size_t largest = MessageBlock::kLargestBytes;
    const std::vector<size_t> sizes = {1,           least - 1, 1,           least,       least + 1, 0,
                                       2 * least,   largest,   largest + 1, 3 * largest, 5,         least};
    std::vector<std::string> texts;
    int64_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        texts.push_back(text(sizes[i], static_cast<char>('a' + i)));
        total += static_cast<int64_t>(sizes[i]);
    }
    // The bound counts the text only, to the byte.
    MessageQueue queue(total);
    for (const std::string& message : texts) EXPECT_TRUE(queue.appendMessage(message).queued);
    EXPECT_FALSE(queue.appendMessage("x").queued);
    EXPECT_EQ(total, queue.counters().queued_bytes.load());
    EXPECT_TRUE(texts == takeOldestFirst(queue));
}

TEST(BlockWriter, ADroppedMessageLeavesItsRoomToTheNext) {
    MessageQueue queue(10);
    onNewThread([&] {
        queue.appendMessage("12345");
        EXPECT_FALSE(queue.appendMessage("678901").queued);  // 11 bytes: over the bound
        EXPECT_TRUE(queue.appendMessage("67890").queued);
    });
    QueuedMessages taken = takeNewestFirst(queue);
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ("67890", taken[0].text());
    EXPECT_EQ(taken[1].text().data() + 5, taken[0].text().data());
}

// A block of huge pages let go of half written is no longer asked to be
// made of them: the kernel's background collapsing would otherwise fault its
// given-back pages in again while its messages wait for their cycle. Served
// again by the pool, it is asked again.
TEST(BlockWriter, AHugeBlockLetGoOfHalfWrittenIsAskedForHugePagesOnlyWhenServedAgain) {
    const size_t room = MessageBlock::kLargestBytes - MessageBlock::kHeaderBytes;
    BlockPool::shared().setBound(MessageBlock::kLargestBytes);
    MessageBlock* block = MessageBlock::create(room);
    ASSERT_NE(nullptr, block);
    ASSERT_TRUE(hugePagesAdvised(block->room()));
    std::memset(block->room(), 'x', 100);
    block->dropUnwritten(100);
    EXPECT_FALSE(hugePagesAdvised(block->room()));
    EXPECT_FALSE(hugePagesAdvised(block->room() + room - 1));
    block->release();
    MessageBlock* again = MessageBlock::create(room);
    ASSERT_EQ(block, again) << "the pool served the block";
    EXPECT_TRUE(hugePagesAdvised(again->room()));
    EXPECT_TRUE(hugePagesAdvised(again->room() + room - 1));
    again->release();
    BlockPool::shared().setBound(0);
}

// A connection that was busy and then sends one small message a cycle must
// not hold a huge page for it: a thousand of them would hold gigabytes
// outside the queue's bound.
TEST(BlockWriter, ACycleStartsWithABlockBelowAHugePageWhateverTheLastCycleWrote) {
    MessageQueue queue(64 << 20);
    onNewThread([&] {
        // Blocks double as they fill, up to the largest; this many records
        // of 60 KiB leave more than a huge page's worth in the last one.
        const std::string record = text(60 << 10, 'r');
        for (int i = 0; i < 120; ++i) ASSERT_TRUE(queue.appendMessage(record).queued);
        QueuedMessages busy = takeNewestFirst(queue);
        size_t inNewestBlock = busy[0].size();
        for (size_t i = 1; i < busy.size(); ++i) {
            if (busy[i].text().data() + busy[i].size() != busy[i - 1].text().data()) break;
            inNewestBlock += busy[i].size();
        }
        ASSERT_GT(inNewestBlock, MessageBlock::kHugePageBytes);
        EXPECT_TRUE(hugePagesAdvised(busy[0].text().data())) << "a busy connection's blocks grow to huge pages";
        queue.appendMessage("small");
        QueuedMessages quiet = takeNewestFirst(queue);
        ASSERT_EQ(1u, quiet.size());
        EXPECT_FALSE(hugePagesAdvised(quiet[0].text().data()));
    });
}

