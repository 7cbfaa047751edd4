/*
 * Sets up the sampler's state and its stop flag, and looks up the host name.
 */
#include "System.h"

#include <unistd.h>

// Placeholder until the sampler lands.
System::System(Configuration configuration, std::vector<SystemBean>* systemSampleQueue,
               pthread_mutex_t* queueMutex)
    : stopRequested(false),
      systemSampleQueue(systemSampleQueue),
      queueMutex(queueMutex),
      configuration(configuration) {}

System::~System() {}

void System::stop() { stopRequested = true; }

void System::run() {}

std::string SystemUtils::getHostName() {
    static std::string hostname;
    if (hostname.empty()) {
        char buffer[128] = {0};
        // Offering one byte less keeps the last zero in place, so a name cut at 127 characters
        // still ends.
        if (gethostname(buffer, sizeof buffer - 1) == 0) hostname = buffer;
    }
    return hostname;
}
