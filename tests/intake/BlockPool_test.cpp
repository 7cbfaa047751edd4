// The pool of block mappings: a block given back is kept for the next block
// of its size while the bound (the last cycle's bytes) allows it, and goes
// back to the system once the bound falls.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "intake/BlockPool.h"
#include "intake/MessageBlock.h"
#include "support/MappedMemory.h"

using kelvo_test::isMapped;

namespace {

const size_t kPage = 4096;

void* mapPages(size_t pages) {
    void* mapping = mmap(nullptr, pages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

// Sets the shared pool's bound for one test and puts it back to 0 (nothing
// kept), as a process starts.
class SharedBound {
public:
    explicit SharedBound(size_t bytes) { BlockPool::shared().setBound(bytes); }
    ~SharedBound() { BlockPool::shared().setBound(0); }
};

}  // namespace

TEST(BlockPool, KeepsWhatFitsItsBoundAndUnmapsTheRestOldestFirst) {
    BlockPool pool;
    void* early = mapPages(1);
    ASSERT_NE(nullptr, early);
    pool.giveBack(early, kPage);
    EXPECT_FALSE(isMapped(early)) << "nothing is kept before a bound is set";

    pool.setBound(3 * kPage);
    void* one = mapPages(1);
    void* two = mapPages(2);
    void* over = mapPages(1);
    ASSERT_TRUE(one != nullptr && two != nullptr && over != nullptr);
    pool.giveBack(one, kPage);
    pool.giveBack(two, 2 * kPage);
    pool.giveBack(over, kPage);
    EXPECT_EQ(3 * kPage, pool.keptBytes());
    EXPECT_TRUE(isMapped(one));
    EXPECT_TRUE(isMapped(two));
    EXPECT_FALSE(isMapped(over)) << "past the bound";

    EXPECT_EQ(nullptr, pool.take(3 * kPage)) << "only a mapping of the very size is taken";
    EXPECT_EQ(two, pool.take(2 * kPage));
    pool.giveBack(two, 2 * kPage);

    pool.setBound(2 * kPage);
    EXPECT_FALSE(isMapped(one)) << "the oldest goes first";
    EXPECT_TRUE(isMapped(two));
    pool.setBound(0);
    EXPECT_FALSE(isMapped(two));
    EXPECT_EQ(0u, pool.keptBytes());
}

// Blocks hold their messages and the room their writers left: the next
// cycle may need as many block bytes as came back in this one, even when
// its messages were fewer bytes; and as many as the cycle before needed.
TEST(BlockPool, AfterACycleTheBoundCoversWhatTheLastTwoCyclesNeeded) {
    BlockPool pool;
    void* first = mapPages(2);
    ASSERT_NE(nullptr, first);
    pool.giveBack(first, 2 * kPage);  // no bound yet: unmapped, but counted
    pool.cycleEnded(kPage);
    void* second = mapPages(2);
    ASSERT_NE(nullptr, second);
    pool.giveBack(second, 2 * kPage);
    EXPECT_TRUE(isMapped(second)) << "two pages came back in the last cycle, one of messages";

    pool.cycleEnded(3 * kPage);
    EXPECT_TRUE(isMapped(second)) << "the messages are the larger now";
    pool.cycleEnded(0);
    EXPECT_TRUE(isMapped(second)) << "the cycle before needed three pages";
    pool.cycleEnded(0);
    EXPECT_FALSE(isMapped(second)) << "two cycles without messages or blocks";
    EXPECT_EQ(0u, pool.keptBytes());
}

TEST(BlockPool, AMessageBlockGivenBackServesTheNextBlockOfItsSizeWhileTheWorkNeedsIt) {
    const size_t room = 1 << 20;
    MessageBlock* first = MessageBlock::create(room);
    ASSERT_NE(nullptr, first);
    const size_t capacity = first->capacity();
    void* where = first;
    {
        const SharedBound bound(8 << 20);
        first->release();
        ASSERT_TRUE(isMapped(where));
        MessageBlock* second = MessageBlock::create(room);
        ASSERT_EQ(where, static_cast<void*>(second));
        EXPECT_EQ(capacity, second->capacity());
        second->release();
        EXPECT_TRUE(isMapped(where));
    }
    EXPECT_FALSE(isMapped(where)) << "the bound fell to 0";
}
