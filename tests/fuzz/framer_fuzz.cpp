// Fuzzes the framing rules (MessageFramer) directly, without a socket or a
// thread: two connections share one small pending budget and one fake clock,
// and the input says, after a short header, which connection reads how many
// of its next bytes and when the clock moves. So every read boundary, every
// bound and every timeout is the input's choice, at thousands of inputs a
// second.
//
// Input:  [max_message_bytes: 2][budget: 2][timeout: 1][op: 2, bytes...]...
//   op byte 0: bit 7 clear: read on connection (bit 6), length 1 + (byte 1 %
//              257) bytes taken from the rest of the input;
//              bit 7 set: the clock moves byte 1 * 16 ms (bit 6 clear: both
//              readings; set: the wall clock alone, backwards), then each
//              connection whose message timed out drops it.
//
// Invariants, per connection:
//   - the stream fed, cut at its NULs, gives segments; each complete segment
//     has exactly one outcome, in order: delivered unchanged (never longer
//     than max_message_bytes), or reported too large once, with a byte count
//     that is more than max_message_bytes (that bound) or at most the
//     segment's length and max_message_bytes (the pending bound), or it
//     belonged to a message dropped for its timeout;
//   - a segment longer than max_message_bytes is never delivered;
//   - with a budget that can hold both connections' largest room, the
//     pending bound never drops a message;
//   - partialTimedOut is true exactly when a message is under way and its
//     last byte came timeout or more ago on the monotonic reading;
// and for the budget: its level never passes its limit, is never below the
// bytes kept, and is 0 once both framers are gone.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "intake/MessageFramer.h"
#include "intake/PendingBudget.h"
#include "support/FakeClock.h"

namespace {

// One reported outcome.
struct Outcome {
    enum Kind { Delivered, TooLarge, PendingBound, Unfinished } kind;
    std::string message;  // Delivered
    uint64_t bytes;       // the others
};

class RecordingSink : public ISocketServer {
public:
    void dataAvailable(std::string_view message) override {
        outcomes.push_back(Outcome{Outcome::Delivered, std::string(message), 0});
    }
    void messageTooLarge(uint64_t bytes, const std::string&, Bound bound) override {
        outcomes.push_back(
            Outcome{bound == Bound::MaxMessageBytes ? Outcome::TooLarge : Outcome::PendingBound, "", bytes});
    }
    void unfinishedMessageDropped(uint64_t bytes, const std::string&) override {
        outcomes.push_back(Outcome{Outcome::Unfinished, "", bytes});
    }
    std::vector<Outcome> outcomes;
};

// What the test knows of one connection: the bytes fed, and since when its
// message under way has been silent.
struct Connection {
    std::string fed;
    // Offsets in `fed` where a message was cut by a timeout drop: the
    // segment under way there ends without a NUL.
    std::vector<size_t> cuts;
    int64_t lastByte = 0;
};

// The most room one framer's message under way can hold.
size_t largestRoom(size_t maxMessageBytes) { return std::max<size_t>(maxMessageBytes, 256); }

void checkOutcomes(const Connection& connection, const std::vector<Outcome>& outcomes, size_t maxMessageBytes,
                   bool budgetAmple) {
    size_t next = 0;
    size_t start = 0;  // where the segment under way began
    size_t cut = 0;
    for (size_t at = 0; at <= connection.fed.size(); ++at) {
        if (cut < connection.cuts.size() && connection.cuts[cut] == at) {
            // A timeout drop ended the segment under way here: reported as
            // unfinished with the bytes kept, unless it had been reported
            // too large already.
            ++cut;
            if (next >= outcomes.size() || outcomes[next].kind == Outcome::Delivered)
                kelvo_fuzz::fail("a timed-out message has no outcome");
            if (outcomes[next].kind == Outcome::Unfinished && outcomes[next].bytes != at - start)
                kelvo_fuzz::fail("an unfinished report's bytes differ from those fed");
            ++next;
            start = at;
        }
        if (at == connection.fed.size() || connection.fed[at] != '\0') continue;
        const std::string segment = connection.fed.substr(start, at - start);
        start = at + 1;
        if (next >= outcomes.size()) kelvo_fuzz::fail("a complete message has no outcome");
        const Outcome& outcome = outcomes[next++];
        switch (outcome.kind) {
            case Outcome::Delivered:
                if (outcome.message != segment) kelvo_fuzz::fail("a delivered message differs from the bytes fed");
                if (segment.size() > maxMessageBytes) kelvo_fuzz::fail("a message past the limit was delivered");
                break;
            case Outcome::TooLarge:
                if (segment.size() <= maxMessageBytes) kelvo_fuzz::fail("a message within the limit was too large");
                if (outcome.bytes <= maxMessageBytes || outcome.bytes > segment.size())
                    kelvo_fuzz::fail("a too-large report has a byte count out of range");
                break;
            case Outcome::PendingBound:
                if (budgetAmple) kelvo_fuzz::fail("an ample budget dropped a message");
                if (outcome.bytes > maxMessageBytes || outcome.bytes > segment.size())
                    kelvo_fuzz::fail("a pending-bound report has a byte count out of range");
                break;
            case Outcome::Unfinished:
                kelvo_fuzz::fail("a complete message was reported unfinished");
        }
    }
    // The tail after the last NUL may have been reported as soon as it
    // passed a bound; nothing else may follow.
    if (next < outcomes.size() && start < connection.fed.size()) {
        const Outcome& tail = outcomes[next++];
        if (tail.kind == Outcome::Delivered || tail.kind == Outcome::Unfinished)
            kelvo_fuzz::fail("an unfinished tail was handed over");
        if (tail.kind == Outcome::PendingBound && budgetAmple) kelvo_fuzz::fail("an ample budget dropped a message");
    }
    if (next != outcomes.size()) kelvo_fuzz::fail("more outcomes than messages");
}

}  // namespace

// The logger is left unconfigured, so the framer's debug lines cost nothing
// here: formatting every message into a log line would take most of the time
// of an input. framing_fuzz formats them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const size_t maxMessageBytes = 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % 4096);
    const int64_t budgetBytes = 1 + ((static_cast<int64_t>(data[2]) << 8 | data[3]) % 12000);
    const int64_t timeoutMillis = 16 * (1 + static_cast<int64_t>(data[4]));
    const bool budgetAmple = budgetBytes >= 2 * static_cast<int64_t>(largestRoom(maxMessageBytes));
    size_t at = 5;

    std::atomic<int64_t> level{0};
    PendingBudget budget(level, budgetBytes);
    kelvo_test::FakeClock clock;
    MessageFramer::Bounds bounds;
    bounds.maxMessageBytes = maxMessageBytes;
    bounds.partialTimeoutMillis = timeoutMillis;
    bounds.budget = &budget;
    bounds.clock = &clock;
    RecordingSink sinks[2];
    Connection connections[2];
    {
        MessageFramer framers[2] = {MessageFramer(sinks[0], bounds, "a", 1), MessageFramer(sinks[1], bounds, "b", 2)};
        std::string buffer;
        while (at + 2 <= size) {
            const uint8_t op = data[at];
            const uint8_t argument = data[at + 1];
            at += 2;
            if ((op & 0x80) == 0) {
                const int which = (op >> 6) & 1;
                const size_t length = std::min<size_t>(1 + argument % 257, size - at);
                if (length == 0) break;
                // As the reader hands a read over: a NUL after it.
                buffer.assign(reinterpret_cast<const char*>(data + at), length);
                buffer.push_back('\0');
                framers[which].take(buffer.data(), length);
                connections[which].fed.append(reinterpret_cast<const char*>(data + at), length);
                at += length;
                if (framers[which].messageUnderWay()) connections[which].lastByte = clock.monotonicMillis();
            } else {
                const int64_t millis = static_cast<int64_t>(argument) * 16;
                if ((op & 0x40) == 0) {
                    clock.millis += millis;
                    clock.monotonic += millis;
                } else {
                    clock.millis -= millis;
                }
                for (int which = 0; which < 2; ++which) {
                    MessageFramer& framer = framers[which];
                    const bool expected = framer.messageUnderWay() &&
                                          clock.monotonicMillis() - connections[which].lastByte >= timeoutMillis;
                    if (framer.partialTimedOut() != expected) kelvo_fuzz::fail("partialTimedOut is wrong");
                    if (expected) {
                        framer.dropTimedOutPartial();
                        connections[which].cuts.push_back(connections[which].fed.size());
                    }
                }
            }
            if (level.load() > budgetBytes) kelvo_fuzz::fail("the budget passed its limit");
            if (level.load() < static_cast<int64_t>(framers[0].pendingBytes() + framers[1].pendingBytes()))
                kelvo_fuzz::fail("the budget holds less than the bytes kept");
        }
    }
    if (level.load() != 0) kelvo_fuzz::fail("room left charged after the framers went away");
    for (int which = 0; which < 2; ++which)
        checkOutcomes(connections[which], sinks[which].outcomes, maxMessageBytes, budgetAmple);
    return 0;
}
