// The sender thread: construction, the thread body, the schedule and uuid().
// The batch cycle itself is in BatchCycle.cpp.
#include "DataSender.h"

#include <uuid/uuid.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "CollectorUpload.h"
#include "Logger.h"
#include "OfflineMod.h"

std::string uuid() {
    uuid_t id;
    uuid_generate_time(id);
    char text[37];
    uuid_unparse_lower(id, text);
    Logger::getInstance()->debug("Generating uuid %s", text);
    return std::string(text);
}

DataSender::DataSender(Configuration configuration, std::vector<std::string>* messageQueue,
                       std::vector<SystemBean>* systemSampleQueue,
                       std::vector<std::pair<std::string, int>>* classIds,
                       std::vector<std::pair<std::string, int>>* methodIds, pthread_mutex_t* queueMutex)
    : stopRequested(false),
      nextBatchId(1),
      configuration(configuration),
      agentId(uuid()),
      messageQueue(messageQueue),
      systemSampleQueue(systemSampleQueue),
      queueMutex(queueMutex),
      classIds(classIds),
      methodIds(methodIds),
      lastClassId(0),
      lastMethodId(0),
      ownUploader(new CollectorUpload(configuration)),
      uploader(ownUploader.get()),
      clock([] { return static_cast<int64_t>(std::time(nullptr)); }),
      sleeper([](int64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }),
      offlineStore([](std::vector<std::string>* queue) { OfflineMod().store_data(queue); }),
      nextStartTime(0),
      scheduleStarted(false) {}

DataSender::~DataSender() {}

void DataSender::stop() { stopRequested = true; }

void DataSender::setUploader(BatchUploader* replacement) {
    uploader = replacement != nullptr ? replacement : ownUploader.get();
}

void DataSender::setClock(std::function<int64_t()> replacement) { clock = std::move(replacement); }

void DataSender::setSleep(std::function<void(int64_t)> replacement) { sleeper = std::move(replacement); }

void DataSender::setOfflineStore(std::function<void(std::vector<std::string>*)> replacement) {
    offlineStore = std::move(replacement);
}

void DataSender::run() {
    stopRequested = false;
    while (!stopRequested) {
        waitForNextIteration();

        if (configuration.offline != 0) {
            pthread_mutex_lock(queueMutex);
            offlineStore(messageQueue);
            // Samples are never sent or stored while offline; dropping them
            // each cycle keeps the queue from growing for as long as the
            // agent runs.
            systemSampleQueue->clear();
            pthread_mutex_unlock(queueMutex);
            continue;
        }

        // Taken from the back, so both lists hold their items newest first.
        // Only the moves happen under the lock; parsing and upload do not
        // hold up the connection threads and the sampler.
        std::vector<std::string> messages;
        std::vector<SystemBean> samples;
        pthread_mutex_lock(queueMutex);
        messages.reserve(messageQueue->size());
        while (!messageQueue->empty()) {
            messages.push_back(std::move(messageQueue->back()));
            messageQueue->pop_back();
        }
        samples.reserve(systemSampleQueue->size());
        while (!systemSampleQueue->empty()) {
            samples.push_back(systemSampleQueue->back());
            systemSampleQueue->pop_back();
        }
        pthread_mutex_unlock(queueMutex);

        send(messages, samples);
    }
}

void DataSender::waitForNextIteration() {
    const int64_t interval = configuration.send_interval;
    if (!scheduleStarted) {
        nextStartTime = clock() + interval;
        scheduleStarted = true;
    }
    const int64_t now = clock();
    if (now < nextStartTime) {
        sleeper(nextStartTime - now);
        nextStartTime += interval;
    } else {
        // Overran the slot: start now and re-anchor the grid here, rather
        // than running the missed cycles back to back.
        nextStartTime = now + interval;
    }
}
