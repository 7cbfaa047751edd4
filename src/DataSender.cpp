/*
 * Runs the paced loop of the sender thread: each turn waits for its slot, then either stores the
 * queue offline or takes it whole and passes it to the assembler. The wait comes first, so nothing
 * leaves the queue before one send_interval has passed.
 */
#include "DataSender.h"

#include <string>
#include <utility>
#include <vector>

#include "BatchAssembler.h"
#include "Clock.h"
#include "MessageQueue.h"
#include "OfflineStore.h"

DataSender::DataSender(const Configuration& configuration, MessageQueue& queue, BatchAssembler& assembler,
                       OfflineStore& offlineStore, Clock& clock)
    : stopRequested(false),
      configuration(configuration),
      queue(queue),
      assembler(assembler),
      offlineStore(offlineStore),
      clock(clock) {}

void DataSender::stop() { stopRequested = true; }

void DataSender::run() {
    stopRequested = false;
    while (!stopRequested) {
        waitForNextIteration();

        if (configuration.offline != 0) {
            queue.storeOffline([this](std::vector<std::string>* messages) { offlineStore.store_data(messages); });
            continue;
        }

        // Both lists come newest first.
        std::vector<std::string> messages;
        // Fresh lists each turn, because takeAll requires empty ones.
        std::vector<SystemBean> samples;
        queue.takeAll(messages, samples);
        assembler.send(std::move(messages), samples);
    }
}

// With an interval of 60 and a first call at 1000, the wait ends at 1060 and the next slot is
// 1120. If that cycle ends at 1130, the next one starts at once and the slot after it is 1190.
void DataSender::waitForNextIteration() {
    const int64_t interval = configuration.send_interval;
    if (!scheduleStarted) {
        nextStartTime = clock.nowSeconds() + interval;
        scheduleStarted = true;
    }
    const int64_t now = clock.nowSeconds();
    if (now < nextStartTime) {
        clock.sleepSeconds(nextStartTime - now);
        // Counts from the planned start, not from the time of waking, so a late wake-up does not
        // shift the later slots.
        nextStartTime += interval;
    } else {
        // Overran the slot: start now and re-anchor the grid here, rather
        // than running the missed cycles back to back.
        nextStartTime = now + interval;
    }
}
