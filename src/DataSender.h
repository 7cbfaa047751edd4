// DataSender: the sender thread. Every send_interval it drains the shared
// queues and turns the messages into one batch per application key, or in
// offline mode writes them to the day's file.
#ifndef KELVO_DATA_SENDER_H
#define KELVO_DATA_SENDER_H

#include <pthread.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "ConfigProperty.h"
#include "System.h"
#include "Thread.h"

class DataSender : public Thread {
public:
    DataSender(Configuration configuration, std::vector<std::string>* messageQueue,
               std::vector<SystemBean>* systemSampleQueue,
               std::vector<std::pair<std::string, int>>* classIds,
               std::vector<std::pair<std::string, int>>* methodIds, pthread_mutex_t* queueMutex);
    ~DataSender() override;

    void stop();

protected:
    void run() override;

private:
    std::atomic<bool> stopRequested;
    Configuration configuration;
};

#endif
