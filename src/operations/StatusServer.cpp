#include "operations/StatusServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include <httplib.h>

#include "base/Logger.h"
#include "operations/StatusReport.h"

StatusServer::StatusServer(std::string bindAddress, int port, const AgentCounters& counters)
    : bindAddress(std::move(bindAddress)), port(port), counters(counters) {}

StatusServer::~StatusServer() { stop(); }

bool StatusServer::start() {
    Logger* log = Logger::getInstance();
    server.reset(new httplib::Server());
    // A scrape now and then needs one worker, not the library's default
    // pool of one per core; one request per connection, short time-outs and
    // no request bodies keep one slow client from holding it for long.
    server->new_task_queue = [] { return new httplib::ThreadPool(1); };
    server->set_keep_alive_max_count(1);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    server->set_payload_max_length(1024);

    server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(StatusReport::metrics(counters), "text/plain; version=0.0.4");
    });
    server->Get("/health", [this](const httplib::Request&, httplib::Response& response) {
        const StatusReport::Health health = StatusReport::health(counters, stopping);
        response.status = health.status;
        response.set_content(health.body, "application/json");
    });

    errno = 0;
    if (!server->bind_to_port(bindAddress.c_str(), port)) {
        const int error = errno;
        log->error("Cannot start the status endpoint on %s:%d: bind: %s; the agent runs on without it",
                   bindAddress.c_str(), port, error != 0 ? std::strerror(error) : "cannot bind");
        server.reset();
        return false;
    }
    try {
        thread = std::thread([this] {
            server->listen_after_bind();
            served = true;
        });
    } catch (const std::system_error& e) {
        log->error("Cannot start the status endpoint thread: %s; the agent runs on without it", e.what());
        server.reset();
        return false;
    }
    log->info("Status endpoint listening on %s:%d", bindAddress.c_str(), port);
    return true;
}

void StatusServer::stop() {
    if (!server) return;
    // A stop that comes before the server thread started listening would be
    // lost, and the join would wait for ever.
    while (!server->is_running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server->stop();
    if (thread.joinable()) thread.join();
    server.reset();
}
