#include "DataSender.h"

// Placeholder until the send cycle lands.
DataSender::DataSender(Configuration configuration, std::vector<std::string>*,
                       std::vector<SystemBean>*, std::vector<std::pair<std::string, int>>*,
                       std::vector<std::pair<std::string, int>>*, pthread_mutex_t*)
    : stopRequested(false), configuration(configuration) {}

DataSender::~DataSender() {}

void DataSender::stop() { stopRequested = true; }

void DataSender::run() {}
