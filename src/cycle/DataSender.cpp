#include "cycle/DataSender.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Logger.h"
#include "cycle/BatchAssembler.h"
#include "delivery/OfflineStore.h"
#include "intake/HeldWarnings.h"
#include "intake/MessageQueue.h"
#include "operations/SenderStats.h"

DataSender::DataSender(const Configuration& configuration, MessageQueue& queue, BatchAssembler& assembler,
                       OfflineStore& offlineStore, Clock& clock, CountersInStep& counters,
                       SenderStats& stats, HeldWarnings* heldWarnings)
    : stopRequested(false),
      configuration(configuration),
      queue(queue),
      assembler(assembler),
      offlineStore(offlineStore),
      clock(clock),
      stats(stats),
      heldWarnings(heldWarnings),
      accounting(counters) {}

void DataSender::stop() { stopRequested = true; }

void DataSender::finish(int64_t deadlineMillis) {
    if (finishRequested.isSet()) return;
    finishDeadline = deadlineMillis;
    finishRequested.notify();
}

void DataSender::run() {
    stopRequested = false;
    while (!stopRequested && !finishRequested.isSet()) {
        if (waitForNextIteration()) break;
        runCycle(false, BatchUploader::kNoDeadline);
    }
    if (!finishRequested.isSet()) return;
    runCycle(true, finishDeadline.load());
    last.leftQueued = static_cast<int64_t>(queue.messageCount());
}

void DataSender::runCycle(bool lastOne, int64_t deadlineMillis) {
    SenderStats::Cycle timing(stats, queue.counters());
    if (configuration.offline != 0) {
        const int64_t storedBefore = static_cast<int64_t>(queue.counters().stored_offline.load());
        queue.storeOffline([this](std::vector<std::string>* messages) { offlineStore.store_data(messages); });
        if (lastOne) {
            last.offline = true;
            last.storedOffline = static_cast<int64_t>(queue.counters().stored_offline.load()) - storedBefore;
        }
    } else {
        // Both lists come newest first.
        QueuedMessages messages;
        std::vector<SystemBean> samples;
        queue.takeAll(messages, samples);
        timing.took(messages.size());
        assembler.send(std::move(messages), samples, deadlineMillis);
    }
    Logger::getInstance()->info("%s", accounting.nextLine().c_str());
    if (heldWarnings != nullptr) heldWarnings->logHeldWarnings();
}

bool DataSender::waitForNextIteration() {
    if (finishRequested.isSet()) return true;
    const int64_t interval = configuration.send_interval;
    // Whole seconds of the monotonic reading, truncated as time() would be:
    // a step of the wall clock (by hand, or a clock that was wrong at boot)
    // neither stalls the cycles nor runs them back to back.
    if (!scheduleStarted) {
        nextStartTime = clock.monotonicMillis() / 1000 + interval;
        wallAheadMillis = clock.nowMillis() - clock.monotonicMillis();
        scheduleStarted = true;
    }
    noticeWallClockStep();
    const int64_t now = clock.monotonicMillis() / 1000;
    if (now < nextStartTime) {
        if (clock.sleepSecondsOrWoken(nextStartTime - now, finishRequested)) return true;
        noticeWallClockStep();
        nextStartTime += interval;
    } else {
        // Overran the slot: start now and re-anchor the grid here, rather
        // than running the missed cycles back to back.
        nextStartTime = now + interval;
    }
    return false;
}

void DataSender::noticeWallClockStep() {
    const int64_t ahead = clock.nowMillis() - clock.monotonicMillis();
    const int64_t step = ahead - wallAheadMillis;
    // The two readings drift apart a little all the time (the wall clock is
    // slewed); only a step of more than one interval is worth a line, and
    // the next one is measured from here.
    const int64_t interval = configuration.send_interval < 1 ? 1 : configuration.send_interval;
    if (std::llabs(step) <= interval * 1000) return;
    wallAheadMillis = ahead;
    // The two readings are not taken at the same instant, so the step is a
    // few microseconds off either way: rounded to the nearest second.
    Logger::getInstance()->warn("The wall clock moved %s by %lld s; the send schedule keeps its pace",
                                step < 0 ? "back" : "forward",
                                static_cast<long long>((std::llabs(step) + 500) / 1000));
}
