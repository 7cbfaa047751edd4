/*
 * Runs a small HTTP server on one thread, around a poll over a wake-up eventfd, the listening
 * socket and the open clients. Starting creates both descriptors before the thread, and stopping
 * releases them only after the join, so the loop uses them without a lock. The list of connections
 * is local to the loop, and the pause after a failed accept is touched by that thread alone.
 * Stopping and the flag for the health answer are the two signals that reach it from outside.
 */
#include "operations/StatusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Logger.h"
#include "operations/StatusReport.h"

namespace {

// Deadlines are compared on the steady clock, so setting the wall clock neither drops clients
// early nor keeps them longer.
int64_t monotonicMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Out of descriptors (or memory), a pending connection cannot be taken and
// the listener stays readable: wait this long before trying again rather
// than spin.
const int64_t kAcceptPauseMillis = 100;

}  // namespace

StatusServer::StatusServer(std::string bindAddress, int port, const AgentCounters& counters,
                           const SenderStats& stats)
    : bindAddress(std::move(bindAddress)), port(port), counters(counters), stats(stats) {}

// Destroying a std::thread that is still joinable would terminate the process; after an earlier
// stop() this call does nothing.
StatusServer::~StatusServer() { stop(); }

// A failure may leave one or both descriptors set; start() resets them.
std::string StatusServer::listen() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes a numeric address and resolves no names, so "localhost" is refused here.
    if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) return "bind: not an IPv4 address";
    // The listener must be non-blocking: acceptAll() calls accept until nothing is pending, and a
    // blocking socket would hold up every client there.
    listener.reset(new FileDescriptor(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    if (listener->get() < 0) return std::string("socket: ") + std::strerror(errno);
    // SO_REUSEADDR lets a restarted agent bind while the last run's
    // connections linger in TIME_WAIT; it does not let two listeners share
    // the port. SO_REUSEPORT would, and is not set.
    const int yes = 1;
    if (setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        return std::string("setsockopt SO_REUSEADDR: ") + std::strerror(errno);
    if (bind(listener->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::string("bind: ") + std::strerror(errno);
    // The :: is needed because the member function listen() hides the system call.
    if (::listen(listener->get(), SOMAXCONN) != 0) return std::string("listen: ") + std::strerror(errno);
    wake.reset(new FileDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)));
    if (wake->get() < 0) return std::string("eventfd: ") + std::strerror(errno);
    return "";
}

bool StatusServer::start() {
    Logger* log = Logger::getInstance();
    const std::string failure = listen();
    if (!failure.empty()) {
        log->error("Cannot start the status endpoint on %s:%d: %s; the agent runs on without it", bindAddress.c_str(),
                   port, failure.c_str());
        listener.reset();
        wake.reset();
        return false;
    }
    try {
        thread = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        log->error("Cannot start the status endpoint thread: %s; the agent runs on without it", e.what());
        listener.reset();
        wake.reset();
        return false;
    }
    log->info("Status endpoint listening on %s:%d", bindAddress.c_str(), port);
    return true;
}

void StatusServer::stop() {
    // Covers a server that never started, failed to start or was stopped before.
    if (!thread.joinable()) return;
    const uint64_t one = 1;
    // An eventfd write of 1 cannot block, nor fail short of an overflow.
    const ssize_t written = ::write(wake->get(), &one, sizeof one);
    (void)written;
    // The join comes before the resets, since serve() dereferences both pointers until it returns.
    thread.join();
    listener.reset();
    wake.reset();
}

// Runs on the server thread. The method is part of each match, so a POST to /metrics gets the 404
// as well.
StatusConnection::Response StatusServer::answer(const std::string& method, const std::string& path) const {
    if (method == "GET" && path == "/metrics")
        return {200, "text/plain; version=0.0.4", StatusReport::metrics(counters, stats)};
    if (method == "GET" && path == "/health") {
        const StatusReport::Health health = StatusReport::health(counters, stats, stopping);
        return {health.status, "application/json", health.body};
    }
    return {404, "text/plain", "not found\n"};
}

void StatusServer::serve() {
    Connections connections;
    const StatusConnection::Answer reply = [this](const std::string& method, const std::string& path) {
        return answer(method, path);
    };
    std::vector<pollfd> polled;
    std::vector<StatusConnection*> polledConnections;
    for (;;) {
        int64_t now = monotonicMillis();
        // Expired clients go before the poll set is built, so the raw pointers collected below
        // stay valid while the events are handled.
        connections.remove_if([now](const std::unique_ptr<StatusConnection>& c) { return now >= c->deadline(); });

        // The eventfd holds index 0. The listener, when it is polled, holds index 1, and the
        // clients follow.
        polled.assign({pollfd{wake->get(), POLLIN, 0}});
        polledConnections.clear();
        int64_t nextDeadline = -1;
        if (now >= acceptPausedUntil) {
            polled.push_back(pollfd{listener->get(), POLLIN, 0});
        } else {
            // While accepting is paused the listener is left out, as it would make poll return at
            // once; the end of the pause limits the wait instead.
            nextDeadline = acceptPausedUntil;
        }
        for (const std::unique_ptr<StatusConnection>& connection : connections) {
            polled.push_back(pollfd{connection->fd(), connection->events(), 0});
            polledConnections.push_back(connection.get());
            if (nextDeadline < 0 || connection->deadline() < nextDeadline) nextDeadline = connection->deadline();
        }
        // A negative timeout makes poll wait without end, which is meant only when there is no
        // deadline. With a deadline of 5100 and now at 5000 it waits 100 ms; one already past is
        // raised to 0.
        const int timeout = nextDeadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, nextDeadline - now));
        // After a signal no events are set, so the pass does nothing and the loop polls again.
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            Logger::getInstance()->error("Status endpoint: poll: %s; the endpoint stops", std::strerror(errno));
            return;
        }
        if (polled[0].revents != 0) return;

        // Read again because poll may have waited long; the deadlines set from here on count from
        // the present.
        now = monotonicMillis();
        // Index of the first client: with three clients and the listener polled, 5 - 3 = 2; during
        // a pause it is 1.
        const size_t first = polled.size() - polledConnections.size();
        for (size_t i = 0; i < polledConnections.size(); ++i)
            if (polled[first + i].revents != 0) polledConnections[i]->ready(now, reply);
        connections.remove_if([](const std::unique_ptr<StatusConnection>& c) { return c->done(); });
        // Accepting comes last because it may erase connections that polledConnections still
        // points to.
        if (first == 2 && polled[1].revents != 0) acceptAll(connections, now);
    }
}

void StatusServer::acceptAll(Connections& connections, int64_t nowMillis) {
    for (;;) {
        const int fd = accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED concerns one client that left while queued; the next may be fine.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Warns once per run of failures, not every 100 ms; a successful accept arms the
            // warning again.
            if (!acceptFailing)
                Logger::getInstance()->warn("Status endpoint: accept: %s; new clients wait", std::strerror(errno));
            acceptFailing = true;
            acceptPausedUntil = nowMillis + kAcceptPauseMillis;
            return;
        }
        acceptFailing = false;
        // Newcomers are appended, so the first match is the oldest. If no client is still reading,
        // the oldest of all goes. Room is made before the insertion, so the list never exceeds the
        // cap.
        if (connections.size() >= kMaxConnections) {
            // A client still sending its request after the others had time
            // to send theirs is the one to give up on.
            auto oldest = std::find_if(connections.begin(), connections.end(),
                                       [](const std::unique_ptr<StatusConnection>& c) { return c->reading(); });
            connections.erase(oldest != connections.end() ? oldest : connections.begin());
        }
        connections.emplace_back(new StatusConnection(fd, nowMillis));
    }
}
