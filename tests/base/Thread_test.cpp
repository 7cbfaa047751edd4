/*
 * Checks that a started Thread executes run() on a thread other than the caller's.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>

#include "base/Thread.h"

namespace {
class Recorder : public Thread {
public:
    std::atomic<bool> ran{false};
    pthread_t ranOn{};

protected:
    void run() override {
        ranOn = pthread_self();
        ran = true;
    }
};
}  // namespace

TEST(Thread, RunsOnItsOwnThreadAndJoins) {
    Recorder worker;
    ASSERT_TRUE(worker.start());
    // ranOn is not atomic, so it may be read only after the join.
    worker.join();
    EXPECT_TRUE(worker.ran);
    EXPECT_FALSE(pthread_equal(worker.ranOn, pthread_self()));
}
