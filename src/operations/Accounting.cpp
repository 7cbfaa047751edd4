/*
 * Builds the accounting log line from the agent's counters and checks that the counts add up. The
 * table kKeys drives it: a Snapshot holds one value per entry at the same index, and reading,
 * formatting and lookup by name walk that table. nextLine takes a snapshot, prints it against the
 * previous one, then keeps it as the base for the next line.
 */
#include "operations/Accounting.h"

#include "operations/AgentCounters.h"
#include "operations/CountersInStep.h"

namespace {

struct Key {
    const char* name;
    int64_t (*read)(const AgentCounters&);
    bool gauge;  // a level, shown as it is, not as a change
};

template <typename Atomic>
int64_t valueOf(const Atomic& counter) {
    return static_cast<int64_t>(counter.load());
}

// The field's name becomes the logged key, so renaming a counter also changes the log line and the
// names that get() accepts. The lambda captures nothing, which lets it convert to the plain
// function pointer in Key.
#define KELVO_COUNTER(field) \
    { #field, [](const AgentCounters& c) { return valueOf(c.field); }, false }
#define KELVO_GAUGE(field) \
    { #field, [](const AgentCounters& c) { return valueOf(c.field); }, true }

// The line's keys, in the order they are logged.
const Key kKeys[] = {
    KELVO_COUNTER(received),
    KELVO_COUNTER(received_bytes),
    KELVO_COUNTER(mapped),
    KELVO_COUNTER(skipped),
    KELVO_COUNTER(rejected),
    KELVO_COUNTER(dropped_too_large),
    KELVO_COUNTER(dropped_queue_full),
    KELVO_COUNTER(stored_offline),
    KELVO_COUNTER(refused_connections),
    KELVO_COUNTER(dropped_unfinished),
    KELVO_COUNTER(batches_sent),
    KELVO_COUNTER(batches_failed),
    KELVO_COUNTER(batches_kept),
    KELVO_COUNTER(batches_retried),
    KELVO_COUNTER(batches_sent_after_retry),
    KELVO_COUNTER(batches_refused),
    KELVO_COUNTER(batches_dropped_full),
    KELVO_COUNTER(batches_made),
    KELVO_COUNTER(batches_recovered),
    KELVO_COUNTER(batches_spilled),
    KELVO_COUNTER(batches_lost_at_stop),
    KELVO_GAUGE(delivery_batches),
    KELVO_GAUGE(spool_batches),
    KELVO_COUNTER(records_recovered),
    KELVO_COUNTER(records_sent),
    KELVO_COUNTER(records_failed),
    KELVO_GAUGE(retry_records),
    KELVO_GAUGE(delivery_records),
    KELVO_GAUGE(spool_records),
    KELVO_GAUGE(pending_bytes),
    KELVO_GAUGE(retry_batches),
    KELVO_GAUGE(spool_bytes),
    KELVO_GAUGE(queued),
};

#undef KELVO_COUNTER
#undef KELVO_GAUGE

const size_t kKeyTotal = sizeof kKeys / sizeof kKeys[0];

// Where each message went; with `queued` these add up to `received`.
const char* const kOutcomes[] = {"mapped",         "skipped",           "rejected", "dropped_too_large",
                                 "dropped_queue_full", "stored_offline", "queued"};

void appendPairs(std::string& line, const Accounting::Snapshot& before, const Accounting::Snapshot& now,
                 bool totals) {
    for (size_t i = 0; i < kKeyTotal; ++i) {
        // With received at 100 before and 130 now, the cycle part shows 30 and the totals part
        // 130. A gauge such as queued at 5 shows 5 in both.
        const int64_t value = totals || kKeys[i].gauge ? now.values[i] : now.values[i] - before.values[i];
        line += ' ';
        line += kKeys[i].name;
        line += '=';
        line += std::to_string(value);
    }
}

}  // namespace

size_t Accounting::keyCount() { return kKeyTotal; }

// All zeros, so a line formatted against a fresh snapshot shows each counter's full value as its
// change.
Accounting::Snapshot::Snapshot() : values(kKeyTotal, 0) {}

// An unknown key reads as 0 without an error, so the names used in the balance checks must match
// kKeys exactly.
int64_t Accounting::Snapshot::get(const std::string& key) const {
    for (size_t i = 0; i < kKeyTotal; ++i)
        if (key == kKeys[i].name) return values[i];
    return 0;
}

Accounting::Accounting(CountersInStep& queue) : queue(queue) {}

std::string Accounting::nextLine() {
    Snapshot now;
    // The values are copied out inside the callback; the text is built after it returns.
    queue.readCountersInStep([&now](const AgentCounters& counters) { now = snapshotOf(counters); });
    const std::string line = format(++cycle, previous, now);
    previous = now;
    return line;
}

Accounting::Snapshot Accounting::snapshotOf(const AgentCounters& counters) {
    Snapshot snapshot;
    for (size_t i = 0; i < kKeyTotal; ++i) snapshot.values[i] = kKeys[i].read(counters);
    return snapshot;
}

std::string Accounting::format(uint64_t cycle, const Snapshot& before, const Snapshot& now) {
    std::string line = "Accounting: cycle=" + std::to_string(cycle);
    appendPairs(line, before, now, false);
    line += " | totals";
    appendPairs(line, before, now, true);
    return line;
}

// Batches and records are checked separately on totals, and both must hold. For example, 10 made
// and 2 recovered balance with 8 sent, 1 failed, 1 in retry and 2 in delivery: 12 on each side.
// The spool gauges take no part in either sum.
bool Accounting::batchesBalanced(const Snapshot& now) {
    const bool batches = now.get("batches_made") + now.get("batches_recovered") ==
                         now.get("batches_sent") + now.get("batches_failed") + now.get("retry_batches") +
                             now.get("delivery_batches");
    const bool records = now.get("mapped") + now.get("records_recovered") ==
                         now.get("records_sent") + now.get("records_failed") + now.get("retry_records") +
                             now.get("delivery_records");
    return batches && records;
}

// Compares totals, not changes: queued is a level, so it fits only beside counts taken from the
// start. 6 mapped, 1 skipped, 1 rejected and 2 queued balance 10 received.
bool Accounting::balanced(const Snapshot& now) {
    int64_t accounted = 0;
    for (const char* outcome : kOutcomes) accounted += now.get(outcome);
    return accounted == now.get("received");
}

// An index past the end gives an empty text, not a null pointer.
const char* Accounting::keyName(size_t index) { return index < kKeyTotal ? kKeys[index].name : ""; }
