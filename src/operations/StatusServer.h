// StatusServer: the agent's status endpoint, an HTTP server on its own
// thread (off unless status_port is set). GET /metrics answers the metrics
// in the Prometheus text format, GET /health whether the agent delivers;
// everything else is 404. It only reads the agent's atomic counters and
// the sender's timings: it takes no lock and changes nothing in the agent.
//
// One thread serves every client with a poll loop, so no client waits for
// another: a client has a second to send its request (StatusConnection),
// each answer closes its connection, and when kMaxConnections are open the
// oldest still sending its request is dropped for the newcomer. A scrape is
// answered at once however many idle or slow clients hold connections. The
// socket is bound without SO_REUSEPORT, so a second agent on the same port
// fails to bind instead of sharing the scrapes.
//
// Threads: the owner (main) constructs it and calls start() once; the
// server thread answers requests; setStopping() may be called from any
// thread; stop() and the destructor by the owner only.
#ifndef KELVO_STATUS_SERVER_H
#define KELVO_STATUS_SERVER_H

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/FileDescriptor.h"
#include "operations/StatusConnection.h"

struct AgentCounters;
class SenderStats;

class StatusServer {
public:
    // Clients served at once; beyond it the oldest one still sending its
    // request is dropped.
    static const size_t kMaxConnections = 64;

    // The counters and the stats must outlive the server. Binds nothing yet.
    StatusServer(std::string bindAddress, int port, const AgentCounters& counters, const SenderStats& stats);
    ~StatusServer();  // stops the server and waits for its thread
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds, listens and starts serving on the server thread. On a failure
    // (address in use, bad address, no thread) logs an error line and
    // returns false; the agent then runs on without the endpoint.
    bool start();
    // From now on /health answers 503 "stopping". Any thread.
    void setStopping() { stopping = true; }
    // Stops serving and joins the server thread; nothing when not started.
    void stop();

private:
    using Connections = std::list<std::unique_ptr<StatusConnection>>;

    // "" when the listening socket is bound and listening; else the failed
    // call and its reason, "bind: Address already in use".
    std::string listen();
    // The server thread: polls the clients until stop().
    void serve();
    // Takes every pending connection, dropping the oldest ones beyond the cap.
    void acceptAll(Connections& connections, int64_t nowMillis);
    StatusConnection::Response answer(const std::string& method, const std::string& path) const;

    std::string bindAddress;
    int port;
    const AgentCounters& counters;  // not owned
    const SenderStats& stats;       // not owned
    std::atomic<bool> stopping{false};
    std::unique_ptr<FileDescriptor> listener;
    std::unique_ptr<FileDescriptor> wake;  // an eventfd: stop() makes it readable
    int64_t acceptPausedUntil = 0;         // server thread: out of descriptors, accept later
    bool acceptFailing = false;            // server thread: warned of it, until an accept succeeds
    std::thread thread;
};

#endif
