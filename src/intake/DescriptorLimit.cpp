/*
 * Lifts the soft descriptor limit to the hard one, then checks whether the limit in force holds
 * the connections and the reserve. A refused raise leaves the old limit to be checked; a failed
 * read returns -1 at once.
 */
#include "intake/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "base/Logger.h"

namespace {

long long asNumber(rlim_t value) {
    // Log lines show an unlimited value as -1.
    return value == RLIM_INFINITY ? -1 : static_cast<long long>(value);
}

}  // namespace

int64_t DescriptorLimit::prepare(int maxConnections) {
    Logger* log = Logger::getInstance();
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log->warn("getrlimit RLIMIT_NOFILE: %s", std::strerror(errno));
        return -1;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            log->info("Descriptor limit raised from %lld to %lld", asNumber(before), asNumber(raised.rlim_cur));
            limit = raised;
        } else {
            log->warn("setrlimit RLIMIT_NOFILE to %lld: %s; the descriptor limit stays %lld",
                      asNumber(raised.rlim_cur), std::strerror(errno), asNumber(before));
        }
    }
    const long long needed = static_cast<long long>(maxConnections) + kReserve;
    // Unlimited is ruled out first, since its cast could turn negative and look too small. With
    // 1000 connections 1032 are needed, so a limit of 1024 warns and names 992.
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long long>(limit.rlim_cur) < needed)
        log->warn("The descriptor limit (%lld) is below max_connections (%d) plus %d for the agent's own files "
                  "and sockets; connections past about %lld are refused. Raise LimitNOFILE (or ulimit -n) to at "
                  "least %lld",
                  asNumber(limit.rlim_cur), maxConnections, kReserve,
                  static_cast<long long>(limit.rlim_cur) - kReserve, needed);
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}
