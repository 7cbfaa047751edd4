#include "cycle/DataSender.h"

#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Logger.h"
#include "cycle/BatchAssembler.h"
#include "delivery/OfflineStore.h"
#include "intake/MessageQueue.h"

DataSender::DataSender(const Configuration& configuration, MessageQueue& queue, BatchAssembler& assembler,
                       OfflineStore& offlineStore, Clock& clock, CountersInStep& counters)
    : stopRequested(false),
      configuration(configuration),
      queue(queue),
      assembler(assembler),
      offlineStore(offlineStore),
      clock(clock),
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
    if (configuration.offline != 0) {
        const int64_t storedBefore = static_cast<int64_t>(queue.counters().stored_offline.load());
        queue.storeOffline([this](std::vector<std::string>* messages) { offlineStore.store_data(messages); });
        if (lastOne) {
            last.offline = true;
            last.storedOffline = static_cast<int64_t>(queue.counters().stored_offline.load()) - storedBefore;
        }
    } else {
        // Both lists come newest first.
        std::vector<std::string> messages;
        std::vector<SystemBean> samples;
        queue.takeAll(messages, samples);
        assembler.send(std::move(messages), samples, deadlineMillis);
    }
    Logger::getInstance()->info("%s", accounting.nextLine().c_str());
}

bool DataSender::waitForNextIteration() {
    if (finishRequested.isSet()) return true;
    const int64_t interval = configuration.send_interval;
    if (!scheduleStarted) {
        nextStartTime = clock.nowSeconds() + interval;
        scheduleStarted = true;
    }
    const int64_t now = clock.nowSeconds();
    if (now < nextStartTime) {
        if (clock.sleepSecondsOrWoken(nextStartTime - now, finishRequested)) return true;
        nextStartTime += interval;
    } else {
        // Overran the slot: start now and re-anchor the grid here, rather
        // than running the missed cycles back to back.
        nextStartTime = now + interval;
    }
    return false;
}
