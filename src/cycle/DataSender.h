// DataSender: the sender thread. Every send_interval seconds, on a fixed
// grid of the monotonic clock, it takes everything queued (probe messages
// and host samples) out of the MessageQueue and hands it to the
// BatchAssembler, which builds the cycle's batches and hands them to the
// delivery thread; in offline mode it has the OfflineStore write the queued
// raw messages instead. It never waits on the network.
//
// After every cycle it logs the "Accounting:" line (Accounting), then has
// the listener log the drops its rate-limited warnings held back. At
// shutdown, finish() wakes it at once for a last cycle with everything
// queued, whose delivery ends by a deadline; its Accounting line follows
// that end, and then run() ends.
//
// Threads: constructed on the main thread; run() and everything it calls
// belong to the sender thread; stop() and finish() may be called from any
// thread; lastCycle() by the owner once the thread has been joined.
#ifndef KELVO_DATA_SENDER_H
#define KELVO_DATA_SENDER_H

#include <atomic>
#include <cstdint>

#include "base/Thread.h"
#include "base/WakeSignal.h"
#include "cycle/BatchAssembler.h"
#include "operations/Accounting.h"
#include "settings/Configuration.h"

class Clock;
class CountersInStep;
class HeldWarnings;
class MessageQueue;
class OfflineStore;
class SenderStats;

class DataSender : public Thread {
public:
    // Reads `offline` and `send_interval` from the configuration. The other
    // six, and `heldWarnings` (null: none), belong to the caller and must
    // outlive the sender; the Accounting line reads the counters through
    // `counters` (the BatchLedger, in step with the queue); each cycle is
    // timed in `stats`.
    DataSender(const Configuration& configuration, MessageQueue& queue, BatchAssembler& assembler,
               OfflineStore& offlineStore, Clock& clock, CountersInStep& counters, SenderStats& stats,
               HeldWarnings* heldWarnings = nullptr);

    // Asks run() to end. Any thread. A wait under way is not cut short and
    // the cycle after it still runs; a stop before run() starts is forgotten.
    void stop();

    // Asks for the last cycle: the wait under way ends at once (a cycle
    // under way ends first), one more cycle takes everything queued, its
    // delivery ends by `deadlineMillis` (the clock's monotonic reading),
    // then run() ends. Any thread; also before run() starts. The first call
    // counts.
    void finish(int64_t deadlineMillis);

    // What the last cycle did; only after run() ended following finish().
    struct LastCycle {
        bool offline = false;
        int64_t storedOffline = 0;  // offline: messages written by it
        int64_t leftQueued = 0;     // messages still queued after it
    };
    const LastCycle& lastCycle() const { return last; }

    // Blocks until the planned start of the next cycle. Cycles start on the
    // grid first call + k * send_interval of the monotonic clock while each
    // one ends in time; a cycle that overruns is followed at once and the
    // grid restarts there. A step of the wall clock by more than one
    // interval is logged once (WARN) and moves nothing. Returns true, at
    // once, when finish() was called. Sender thread only.
    bool waitForNextIteration();

protected:
    void run() override;

private:
    // One cycle, online or offline, then its accounting line; the last one
    // keeps what it did in `last`.
    void runCycle(bool lastOne, int64_t deadlineMillis);
    // Logs a step of the wall clock against the monotonic one since the
    // last step logged (or the first wait).
    void noticeWallClockStep();

    std::atomic<bool> stopRequested;
    WakeSignal finishRequested;
    std::atomic<int64_t> finishDeadline{0};  // set before finishRequested is notified
    Configuration configuration;  // own copy, never changed
    MessageQueue& queue;          // shared with the connection threads and the sampler
    BatchAssembler& assembler;    // sender thread only
    OfflineStore& offlineStore;   // sender thread only
    Clock& clock;
    SenderStats& stats;           // not owned
    HeldWarnings* heldWarnings;   // not owned; null: none
    // Planned start of the next cycle, in whole seconds of the monotonic
    // clock; set by the first call of waitForNextIteration.
    int64_t nextStartTime = 0;
    bool scheduleStarted = false;
    // Wall clock minus monotonic clock, in milliseconds, when the schedule
    // started or the wall clock's last step was logged.
    int64_t wallAheadMillis = 0;
    Accounting accounting;  // sender thread only
    LastCycle last;         // written by the last cycle
};

#endif
