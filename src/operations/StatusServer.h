// StatusServer: the agent's status endpoint, an HTTP server on its own
// thread (off unless status_port is set). GET /metrics answers the counters
// in the Prometheus text format, GET /health whether the agent delivers;
// everything else is 404. It only reads the agent's atomic counters: it
// takes no lock and changes nothing in the agent.
//
// Threads: the owner (main) constructs it and calls start() once; the
// server thread and one worker answer requests; setStopping() may be called
// from any thread; stop() and the destructor by the owner only.
#ifndef KELVO_STATUS_SERVER_H
#define KELVO_STATUS_SERVER_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

struct AgentCounters;
namespace httplib {
class Server;
}

class StatusServer {
public:
    // The counters must outlive the server. Binds nothing yet.
    StatusServer(std::string bindAddress, int port, const AgentCounters& counters);
    ~StatusServer();  // stops the server and waits for its thread
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving on the server thread. On a failure (address
    // in use, bad address, no thread) logs an error line and returns false;
    // the agent then runs on without the endpoint.
    bool start();
    // From now on /health answers 503 "stopping". Any thread.
    void setStopping() { stopping = true; }
    // Stops serving and joins the server thread; nothing when not started.
    void stop();

private:
    std::string bindAddress;
    int port;
    const AgentCounters& counters;  // not owned
    std::atomic<bool> stopping{false};
    std::atomic<bool> served{false};  // the server thread left its accept loop
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

#endif
