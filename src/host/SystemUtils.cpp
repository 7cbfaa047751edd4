/*
 * Caches the first host name gethostname gives; until then each call asks again, and only the
 * first failure is logged.
 */
#include "host/SystemUtils.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/Logger.h"

std::string SystemUtils::getHostName() {
    static std::string hostname;
    static std::atomic<bool> warned(false);
    if (hostname.empty()) {
        char buffer[128] = {0};
        // The last byte stays zero, so even a truncated name ends in a NUL.
        const int answer = gethostname(buffer, sizeof buffer - 1);
        const int error = errno;
        if (answer == 0) {
            hostname = buffer;
        } else if (!warned.exchange(true)) {
            char reason[128];
            Logger::getInstance()->warn("gethostname: %s; the host name is sent empty",
                                        strerror_r(error, reason, sizeof reason));
        }
    }
    return hostname;
}
