// The accounting line: its exact form, the cycle's changes against the
// totals, the identity that every received message is somewhere, and the
// identities that every batch made (and every record mapped) is delivered,
// given up, kept or with the delivery thread.
#include <gtest/gtest.h>

#include <string>

#include "intake/MessageQueue.h"
#include "operations/Accounting.h"
#include "operations/AgentCounters.h"
#include "settings/Configuration.h"

namespace {

// Sets the eight counters of the message identity: received, and the seven places a message can
// end up in. Other counters keep their values. The arguments are plain integers side by side, so
// swapping two of them compiles without complaint; keep them in this order.
void setAll(AgentCounters& c, uint64_t received, uint64_t mapped, uint64_t skipped, uint64_t rejected,
            uint64_t tooLarge, uint64_t queueFull, uint64_t offline, int64_t queued) {
    c.received = received;
    c.mapped = mapped;
    c.skipped = skipped;
    c.rejected = rejected;
    c.dropped_too_large = tooLarge;
    c.dropped_queue_full = queueFull;
    c.stored_offline = offline;
    c.queued = queued;
}

}  // namespace

TEST(Accounting, LineGivesCycleChangesThenTotalsInTableOrder) {
    AgentCounters before;
    // The two snapshots differ by figures that are easy to follow: 1000 more received, 990 more
    // mapped, 4 more skipped and 6 more rejected.
    setAll(before, 51000, 50000, 100, 200, 300, 400, 0, 0);
    before.received_bytes = 1000;
    before.batches_sent = 40;
    before.batches_failed = 2;
    before.refused_connections = 1;
    before.dropped_unfinished = 2;
    // A level and not a running count, so this earlier value must not show in the line. Both parts
    // print the current 4096, not the difference of 3840.
    before.pending_bytes = 256;
    AgentCounters now;
    setAll(now, 52000, 50990, 104, 206, 300, 400, 0, 0);
    now.received_bytes = 3557000;
    now.batches_sent = 43;
    now.batches_failed = 2;
    now.refused_connections = 1;
    now.dropped_unfinished = 5;
    now.pending_bytes = 4096;

    // The whole line is compared, so key names, their order and the spacing are all fixed here,
    // and a new counter has to be added in both parts. Left of the bar are changes, such as
    // received_bytes 3557000-1000=3556000 and dropped_unfinished 5-2=3. Right of it are totals:
    // refused_connections is 0 on the left and 1 on the right.
    EXPECT_EQ(
        "Accounting: cycle=12 received=1000 received_bytes=3556000 mapped=990 skipped=4 rejected=6 "
        "dropped_too_large=0 dropped_queue_full=0 stored_offline=0 refused_connections=0 dropped_unfinished=3 "
        "batches_sent=3 batches_failed=0 "
        "batches_kept=0 batches_retried=0 batches_sent_after_retry=0 batches_refused=0 batches_dropped_full=0 batches_made=0 batches_recovered=0 batches_spilled=0 batches_lost_at_stop=0 delivery_batches=0 spool_batches=0 records_recovered=0 records_sent=0 records_failed=0 retry_records=0 delivery_records=0 spool_records=0 pending_bytes=4096 retry_batches=0 spool_bytes=0 queued=0 | totals received=52000 received_bytes=3557000 mapped=50990 skipped=104 "
        "rejected=206 dropped_too_large=300 dropped_queue_full=400 stored_offline=0 refused_connections=1 "
        "dropped_unfinished=5 batches_sent=43 batches_failed=2 batches_kept=0 batches_retried=0 batches_sent_after_retry=0 batches_refused=0 batches_dropped_full=0 batches_made=0 batches_recovered=0 batches_spilled=0 batches_lost_at_stop=0 delivery_batches=0 spool_batches=0 records_recovered=0 records_sent=0 records_failed=0 retry_records=0 delivery_records=0 spool_records=0 pending_bytes=4096 retry_batches=0 spool_bytes=0 queued=0",
        Accounting::format(12, Accounting::snapshotOf(before), Accounting::snapshotOf(now)));
}

TEST(Accounting, QueuedIsALevelInBothParts) {
    AgentCounters before;
    setAll(before, 10, 0, 0, 0, 0, 0, 0, 10);
    AgentCounters now;
    setAll(now, 12, 10, 0, 0, 0, 0, 0, 2);
    const std::string line = Accounting::format(2, Accounting::snapshotOf(before), Accounting::snapshotOf(now));
    // A change of -8 would say nothing useful about what is waiting.
    EXPECT_NE(std::string::npos, line.find("spool_bytes=0 queued=2 | totals")) << line;
    // "queued=2" is eight characters long, so finding its last occurrence eight from the end
    // proves that the totals close with it. The check before covered the part left of the bar.
    EXPECT_EQ(line.size() - 8, line.rfind("queued=2")) << line;
}

TEST(Accounting, IdentityHoldsOnlyWhenEveryMessageIsSomewhere) {
    struct Case {
        // Received has to equal the sum of the other seven. In the third row that is six times 10
        // plus 40 queued, 100 in all. The fourth row sums to 101 and the fifth to 99, so a
        // difference in either direction breaks the identity.
        uint64_t received, mapped, skipped, rejected, tooLarge, queueFull, offline;
        int64_t queued;
        bool balanced;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, true},
        {100, 90, 4, 6, 0, 0, 0, 0, true},
        {100, 10, 10, 10, 10, 10, 10, 40, true},
        {100, 90, 4, 6, 0, 0, 0, 1, false},  // one counted twice
        {100, 90, 4, 5, 0, 0, 0, 0, false},  // one lost without a count
    };
    for (const Case& c : cases) {
        AgentCounters counters;
        setAll(counters, c.received, c.mapped, c.skipped, c.rejected, c.tooLarge, c.queueFull, c.offline, c.queued);
        counters.received_bytes = 12345;  // bytes and batches are outside the identity
        counters.batches_failed = 7;
        EXPECT_EQ(c.balanced, Accounting::balanced(Accounting::snapshotOf(counters))) << c.received << " " << c.queued;
    }
}

TEST(Accounting, NextLineNumbersCyclesAndDiffsAgainstThePreviousLine) {
    // The bound comes from a default configuration. It only has to be large enough for the few
    // bytes appended here, because a message dropped as too much would change the figures below.
    MessageQueue queue(Configuration().max_queue_bytes);
    Accounting accounting(queue);
    queue.appendMessage("a");
    queue.appendMessage("bb");
    // Before the first line there is no earlier snapshot to compare with and the counts read 0,
    // although two messages are already in the queue. The first line therefore reports everything
    // since the start: 2 messages and 1+2=3 bytes.
    EXPECT_EQ(0, accounting.last().get("received"));
    const std::string first = accounting.nextLine();
    EXPECT_EQ(0u, first.find("Accounting: cycle=1 received=2 received_bytes=3 ")) << first;
    // Making a line also stores its snapshot, which is what last() returns and what the following
    // line subtracts.
    EXPECT_TRUE(Accounting::balanced(accounting.last()));

    queue.appendMessage("ccc");
    // Only "ccc" arrived since the first line, so the changes are 1 message and 3 bytes while the
    // totals reach 3 and 6.
    const std::string second = accounting.nextLine();
    EXPECT_EQ(0u, second.find("Accounting: cycle=2 received=1 received_bytes=3 ")) << second;
    EXPECT_NE(std::string::npos, second.find("| totals received=3 received_bytes=6 ")) << second;
    // Nothing takes messages out of the queue in this test, so all three are still waiting, and
    // they alone balance the three received.
    EXPECT_EQ(3, accounting.last().get("queued"));
    EXPECT_TRUE(Accounting::balanced(accounting.last()));
    // An unknown key reads as 0 and raises no error, so a misspelt key in a check for 0 would go
    // unnoticed.
    EXPECT_EQ(0, accounting.last().get("no_such_key"));
}

TEST(Accounting, BatchIdentitiesHoldOnlyWhenEveryBatchAndRecordIsSomewhere) {
    // Two identities are tested with one set of figures. The second row breaks the batch count and
    // leaves the records right, the third does the reverse, so checking only one of them would let
    // a row through.
    struct Case {
        const char* what;
        int64_t delivery;  // delivery_batches
        int64_t deliveryRecords;
        bool balanced;
    } cases[] = {
        {"every batch somewhere", 2, 20, true},
        {"a batch handed over and never accounted for", 1, 20, false},
        {"records gone missing with the delivery thread", 2, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentCounters counters;
        // 10 batches made and 2 found in the spool, with 100 and 15 records.
        counters.batches_made = 10;
        counters.batches_recovered = 2;
        // Mapped records are the incoming side of the record identity, next to those recovered:
        // 100+15=115.
        counters.mapped = 100;
        counters.records_recovered = 15;
        counters.batches_sent = 6;
        counters.records_sent = 70;
        counters.batches_failed = 1;
        counters.records_failed = 5;
        counters.retry_batches = 3;
        counters.retry_records = 20;
        counters.delivery_batches = c.delivery;
        counters.delivery_records = c.deliveryRecords;
        // In the first row 10+2=12 batches equal 6 sent, 1 failed, 3 waiting for a retry and 2 in
        // delivery, and the 115 records equal 70+5+20+20. The second row accounts for 11 of 12
        // batches, the third for 105 of 115 records.
        EXPECT_EQ(c.balanced, Accounting::batchesBalanced(Accounting::snapshotOf(counters)));
    }
}
