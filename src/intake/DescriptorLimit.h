// DescriptorLimit: makes room for the probe connections in the process's
// descriptor limit at start. Every probe connection costs one descriptor;
// under a service manager's default soft limit (1024) accept starts failing
// below max_connections. The soft limit is raised to the hard one, which
// the administrator sets (the unit's LimitNOFILE), and a limit that still
// cannot hold max_connections and the agent's own descriptors is warned
// about at start rather than found out under load.
//
// Threads: main thread, before any other thread starts.
#ifndef KELVO_DESCRIPTOR_LIMIT_H
#define KELVO_DESCRIPTOR_LIMIT_H

#include <cstdint>

class DescriptorLimit {
public:
    // Descriptors the agent holds besides its probe connections: the three
    // standard streams, the log file, the listener and its spare descriptor,
    // the status endpoint's listener and a request on it, the collector
    // connection with the resolver's socket, a spool or offline file and the
    // dump file, /proc/stat and the meminfo read of the sampler, the wake
    // signal's eventfd, with room for the libraries' own (curl, the TLS
    // store): 32.
    static const int kReserve = 32;

    // Raises the soft RLIMIT_NOFILE to the hard limit, unless they are equal
    // (a system-call filter may refuse setrlimit even then); a refusal is
    // logged with its reason and the agent goes on. Then warns when
    // `maxConnections` + kReserve do not fit in the soft limit. Returns the
    // soft limit in force.
    static int64_t prepare(int maxConnections);
};

#endif
