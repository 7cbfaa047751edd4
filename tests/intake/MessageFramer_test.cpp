// The framing rules without a socket: reads cut at chosen places, the
// message and pending bounds, and the partial-message timeout on a fake
// clock whose two readings can be stepped apart.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "intake/MessageFramer.h"
#include "intake/PendingBudget.h"
#include "support/FakeClock.h"

using namespace std::string_literals;

namespace {

// Every event the framer reports, in order, as text.
class RecordingSink : public ISocketServer {
public:
    // A message of up to 40 bytes is recorded with its text and a longer one by its size alone, so
    // 1000 bytes become "message of 1000" and a failure stays readable.
    void dataAvailable(std::string_view message) override {
        events.push_back(message.size() > 40 ? "message of " + std::to_string(message.size())
                                             : "message " + std::string(message));
    }
    void messageTooLarge(uint64_t bytes, const std::string& peer, Bound bound) override {
        // The bound picks the wording, so a case can tell a message over its own limit from one
        // that the shared budget had no room for.
        events.push_back(std::string(bound == Bound::MaxMessageBytes ? "too large " : "pending bound ") +
                         std::to_string(bytes) + " from " + peer);
    }
    void unfinishedMessageDropped(uint64_t bytes, const std::string& peer) override {
        events.push_back("unfinished " + std::to_string(bytes) + " from " + peer);
    }
    // Compared as a whole list, so an extra, missing or reordered event fails a case.
    std::vector<std::string> events;
};

// One step of a script: a read, or time passing.
struct Step {
    enum Kind { Read, Wait, WallStep, DropTimedOut } kind;
    std::string bytes;    // Read
    int64_t millis = 0;   // Wait: both readings; WallStep: the wall clock alone
};
// Takes a std::string so that NULs inside the bytes survive: callers pass an "..."s literal for
// those, since a plain literal would end at its first NUL.
Step read(const std::string& bytes) { return Step{Step::Read, bytes, 0}; }
Step wait(int64_t millis) { return Step{Step::Wait, "", millis}; }
Step wallStep(int64_t millis) { return Step{Step::WallStep, "", millis}; }
Step dropTimedOut() { return Step{Step::DropTimedOut, "", 0}; }

// A framer with its own budget and clock.
struct Framing {
    // The initializers run in the order the members are declared, so boundsOf() can already hand
    // out the addresses of budget and clock when the framer is built.
    Framing(size_t maxMessageBytes, int64_t budgetBytes, int64_t timeoutMillis)
        : budget(level, budgetBytes), framer(sink, boundsOf(maxMessageBytes, timeoutMillis), "192.0.2.1:7000", 9) {}

    MessageFramer::Bounds boundsOf(size_t maxMessageBytes, int64_t timeoutMillis) {
        MessageFramer::Bounds bounds;
        bounds.maxMessageBytes = maxMessageBytes;
        bounds.partialTimeoutMillis = timeoutMillis;
        bounds.budget = &budget;
        bounds.clock = &clock;
        return bounds;
    }

    void run(const Step& step) {
        switch (step.kind) {
            case Step::Read: {
                // As the reader hands it over: a NUL after the read.
                std::string buffer = step.bytes + '\0';
                // The size leaves out the NUL added above. Only NULs written in the step itself
                // end a message, so read("D") leaves its message under way.
                framer.take(buffer.data(), step.bytes.size());
                break;
            }
            case Step::Wait:
                clock.millis += step.millis;
                // Both readings advance together, as in real time. WallStep moves millis alone,
                // which lets a case show that the timeout follows the monotonic reading.
                clock.monotonic += step.millis;
                break;
            case Step::WallStep: clock.millis += step.millis; break;
            case Step::DropTimedOut: framer.dropTimedOutPartial(); break;
        }
    }

    // The order of these members matters: the budget counts in level, and the framer uses the
    // budget, clock and sink. Declared last, the framer is destroyed first, while all it gives
    // room back to still exists.
    std::atomic<int64_t> level{0};
    PendingBudget budget;
    kelvo_test::FakeClock clock;
    RecordingSink sink;
    MessageFramer framer;
};

}  // namespace

TEST(MessageFramer, Rules) {
    const std::string limit(1000, 'e');
    const std::string over(1001, 'o');
    struct Case {
        const char* name;
        size_t maxMessageBytes;
        int64_t budget;
        std::vector<Step> steps;
        std::vector<std::string> events;
        // This is room, not bytes received: "abc" holds 256, and three reads of 300 hold 1000,
        // because doubling 600 to 1200 is capped at the longest message.
        int64_t held;      // the budget's level after the steps
        bool timedOut;     // partialTimedOut() after the steps
    };
    // Where the budget is 1000, the 900 bytes alone would fit; it is the doubled room of 1200 that
    // does not. The timeout is inclusive: 59999 ms of silence is not enough, 60000 is.
    const std::vector<Case> cases = {
        {"messages cut across reads", 1000, 1 << 20, {read("A\0B\0C"s), read("D"), read("E\0"s)},
         {"message A", "message B", "message CDE"}, 0, false},
        {"an empty message and two NULs in a row", 1000, 1 << 20, {read("\0a\0\0"s)},
         {"message ", "message a", "message "}, 0, false},
        {"the limit is kept, one byte more is dropped at once and the rest skipped", 1000, 1 << 20,
         {read(limit + "\0"s), read(over), read("still it\0next\0"s)},
         {"message of 1000", "too large 1001 from 192.0.2.1:7000", "message next"}, 0, false},
        {"the room a message under way holds is charged, not its bytes", 1000, 1 << 20, {read("abc")}, {}, 256,
         false},
        {"room doubles as a message grows, never past the longest message", 1000, 1 << 20,
         {read(std::string(300, 'a')), read(std::string(300, 'b')), read(std::string(300, 'c'))}, {}, 1000, false},
        {"growth past the pending budget drops the message and skips to its NUL", 100000, 1000,
         {read(std::string(300, 'a')), read(std::string(300, 'b')), read(std::string(300, 'c')),
          read("tail\0ok\0"s)},
         {"pending bound 900 from 192.0.2.1:7000", "message ok"}, 0, false},
        {"a complete message in one read needs no room", 1000, 1, {read("whole\0"s)}, {"message whole"}, 0, false},
        {"the last piece needs room for itself alone", 1000, 300, {read("ab"), read(std::string(290, 'c') + "\0"s)},
         {"message of 292"}, 0, false},
        {"a message under way times out a minute after its last byte", 1000, 1 << 20,
         {read("{\"cut\":"), wait(59999)}, {}, 256, false},
        {"... and is then dropped and reported", 1000, 1 << 20, {read("{\"cut\":"), wait(60000), dropTimedOut()},
         {"unfinished 7 from 192.0.2.1:7000"}, 0, false},
        {"a new byte starts the minute again", 1000, 1 << 20, {read("ab"), wait(50000), read("c"), wait(50000)}, {},
         256, false},
        {"a connection between messages never times out", 1000, 1 << 20, {read("a\0"s), wait(3600 * 1000)},
         {"message a"}, 0, false},
        {"a step of the wall clock is not silence", 1000, 1 << 20, {read("ab"), wallStep(3600 * 1000)}, {}, 256,
         false},
        {"a message being skipped times out too, and was reported already", 1000, 1 << 20,
         {read(over), wait(60000), dropTimedOut()}, {"too large 1001 from 192.0.2.1:7000"}, 0, false},
        {"the wall clock stepped back does not stretch the timeout", 1000, 1 << 20,
         {read("ab"), wallStep(-3600 * 1000), wait(60000)}, {}, 256, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh framer, budget and clock for each case, so no charge or elapsed time carries
        // over. All cases share the timeout of 60000 ms.
        Framing framing(c.maxMessageBytes, c.budget, 60000);
        for (const Step& step : c.steps) framing.run(step);
        EXPECT_EQ(c.events, framing.sink.events);
        EXPECT_EQ(c.held, framing.level.load());
        EXPECT_EQ(c.timedOut, framing.framer.partialTimedOut());
        // Comes after the other checks because it changes what they look at. Cases that end with a
        // message under way must give back their 256 or 1000, and those already at 0 must not go
        // below it.
        framing.framer.dropPartial();
        EXPECT_EQ(0, framing.level.load());
    }
}

// Two connections against one small budget: what one holds, the other
// cannot have; once delivered, the room is back for both.
TEST(MessageFramer, ThePendingBudgetIsSharedByAllConnections) {
    std::atomic<int64_t> level{0};
    // 700 has room for either message alone, 300 or 500, but not for both, 800.
    PendingBudget budget(level, 700);
    kelvo_test::FakeClock clock;
    MessageFramer::Bounds bounds;
    bounds.maxMessageBytes = 100000;
    bounds.partialTimeoutMillis = 60000;
    bounds.budget = &budget;
    bounds.clock = &clock;
    RecordingSink sinkA;
    RecordingSink sinkB;
    {
        // The inner block destroys both framers before the last check, while the budget, clock and
        // sinks they use are still alive.
        MessageFramer a(sinkA, bounds, "a:1", 1);
        MessageFramer b(sinkB, bounds, "b:2", 2);
        const std::string first(300, 'a');
        // The temporary string lives until the end of this statement, so the pointer is valid for
        // the whole call.
        a.take((first + '\0').data(), first.size());
        EXPECT_EQ(300, level.load());
        const std::string second(500, 'b');
        b.take((second + '\0').data(), second.size());
        EXPECT_EQ((std::vector<std::string>{"pending bound 500 from b:2"}), sinkB.events);
        // The refused message left no charge behind: only the 300 of the first connection remain.
        EXPECT_EQ(300, level.load());
        // The literal holds two NULs: the one counted here ends the message, and the literal's own
        // terminator stands after the read.
        a.take("\0", 1);
        EXPECT_EQ((std::vector<std::string>{"message of 300"}), sinkA.events);
        EXPECT_EQ(0, level.load());
        // b skips to its NUL, then its next message has the room.
        const std::string next = "rest\0"s + second;
        // "rest" and its NUL end the skipped message without an event. The 500 bytes after it are
        // refused no longer, since the other connection's 300 were returned on delivery.
        b.take((next + '\0').data(), next.size());
        EXPECT_EQ(500, level.load());
        // A framer that goes away with a message under way gives its room
        // back.
    }
    EXPECT_EQ(0, level.load());
}
