#include "intake/SocketServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <utility>

#include "base/Clock.h"
#include "base/Logger.h"
#include "intake/MessageQueue.h"
#include "intake/SocketServerClient.h"
#include "operations/AgentCounters.h"

// What the listener hands to a new connection thread. Written by the listener
// before the thread exists; read and freed by that thread alone. The peer is
// kept raw: formatting it is the connection thread's work, not the accept
// loop's.
struct thread_args {
    thread_args(int socket, SocketServer* server, const sockaddr_in& peer, int id, const MessageFramer::Bounds& bounds)
        : socket(socket), server(server), peer(peer), id(id), bounds(bounds) {}
    int socket;
    SocketServer* server;
    sockaddr_in peer;
    int id;  // 1 for the first connection of the listener
    MessageFramer::Bounds bounds;
};

namespace {

// Ends the agent with `error` as its exit status. Other threads (connection
// readers, the sender, the sampler) are still running, so exit() would tear
// down globals under their feet and could crash before the status is set;
// _exit skips static destructors. The log's file appender writes unbuffered,
// the standard streams are flushed here.
[[noreturn]] void endProcess(int error) {
    // The reason, on a line of its own after the line that names the call.
    char reason[128];
    Logger::getInstance()->error("%s", strerror_r(error, reason, sizeof reason));
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(error != 0 ? error : 1);
}

// Out of descriptors or memory: accepting again at once fails again at once,
// so the listener would spin a core, and a probe would wait in the backlog
// without ever being told, until the shortage ends.
bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void pauseAfterShortage() {
    struct timespec pause = {0, 100 * 1000 * 1000};
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

void* threadInit(void* args) {
    Logger* log = Logger::getInstance();
    std::unique_ptr<thread_args> arguments(static_cast<thread_args*>(args));
    char address[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &arguments->peer.sin_addr, address, sizeof address);
    const int peerPort = static_cast<int>(ntohs(arguments->peer.sin_port));
    log->info("Client connect from  %s:%d ", address, peerPort);
    log->debug("Starting thread with id: %d and csock : %d", arguments->id, arguments->socket);
    log->debug("Init new thread...");
    log->debug("Thread started with sock %d", arguments->socket);
    SocketServer* server = arguments->server;
    {
        SocketServerClient client(arguments->socket, server, std::string(address) + ":" + std::to_string(peerPort),
                                  arguments->bounds);
        log->debug("Consuming args");
        arguments.reset();
        client.run();
    }
    server->connectionClosed();
    return nullptr;
}

// The same attributes for every connection thread: detached, on a small
// stack (the default one when the size is refused).
void initConnectionAttributes(pthread_attr_t* attributes) {
    pthread_attr_init(attributes);
    pthread_attr_setdetachstate(attributes, PTHREAD_CREATE_DETACHED);
    const int stackResult = pthread_attr_setstacksize(attributes, SocketServer::kConnectionStackBytes);
    if (stackResult != 0) {
        char reason[128];
        Logger::getInstance()->warn("pthread_attr_setstacksize %zu: %s; connection threads use the default stack",
                                    SocketServer::kConnectionStackBytes,
                                    strerror_r(stackResult, reason, sizeof reason));
    }
}

}  // namespace

SocketServer::SocketServer(const Configuration& configuration, MessageQueue& messageQueue, Clock& clock,
                           ThreadStarter startThread)
    : port(configuration.agent_port),
      bindAddress(configuration.agent_bind_address),
      maxConnections(configuration.max_connections),
      maxMessageBytes(configuration.max_message_bytes),
      partialTimeoutSeconds(configuration.partial_message_timeout),
      messageQueue(messageQueue),
      counters(messageQueue.counters()),
      clock(clock),
      startThread(startThread),
      pendingBudget(counters.pending_bytes, configuration.max_pending_bytes),
      refusedWarning(clock, configuration.send_interval),
      tooLargeWarning(clock, configuration.send_interval),
      pendingBoundWarning(clock, configuration.send_interval),
      unfinishedWarning(clock, configuration.send_interval),
      queueFullWarning(clock, configuration.send_interval),
      evictedWarning(clock, configuration.send_interval),
      shortageWarning(clock, configuration.send_interval) {
    bounds.maxMessageBytes = maxMessageBytes < 1 ? 1 : static_cast<size_t>(maxMessageBytes);
    bounds.partialTimeoutMillis = static_cast<int64_t>(partialTimeoutSeconds) * 1000;
    bounds.budget = &pendingBudget;
    bounds.clock = &clock;
}

SocketServer::~SocketServer() {
    // run() has returned by now (the owner joined it): nobody else uses it.
    const int listener = listenerSocket.load();
    if (listener != -1) close(listener);
    if (spareDescriptor != -1) close(spareDescriptor);
}

void SocketServer::stop(int64_t graceMillis) {
    graceEndMillis = clock.monotonicMillis() + graceMillis;
    stopping = true;
    // Wakes the accept under way and stops listening: new connections are
    // refused from here on. The descriptor is closed by the destructor, so
    // this never reaches a number reused by another descriptor.
    const int listener = listenerSocket.load();
    if (listener != -1 && shutdown(listener, SHUT_RDWR) == -1 && errno != ENOTCONN)
        Logger::getInstance()->error("shutdown of the listening socket: %s", std::strerror(errno));
}

bool SocketServer::keepReading(bool messageUnderWay) {
    if (!stopping) return true;
    return messageUnderWay && clock.monotonicMillis() < graceEndMillis.load();
}

void SocketServer::dataAvailable(std::string_view message) {
    Logger* log = Logger::getInstance();
    char label[16];
    getThName(label);
    log->debug("[%s] Received %ld bytes of data", label, static_cast<long>(message.size()));
    const MessageQueue::Append result = messageQueue.appendMessage(message, [&](size_t queued) {
        log->debug("[%s] Json(s) to be sent : %ld", label, static_cast<long>(queued));
    });
    uint64_t count = 0;
    if (!result.queued && queueFullWarning.note(&count)) warnQueueFull(count);
    if (result.evicted != 0 && evictedWarning.note(&count, result.evicted)) warnEvicted(count);
}

void SocketServer::readerIdle() { messageQueue.letGoOfIdleBlock(); }

void SocketServer::messageTooLarge(uint64_t bytes, const std::string& peer, Bound bound) {
    counters.received += 1;
    counters.received_bytes += bytes;
    counters.dropped_too_large += 1;
    uint64_t count = 0;
    if (bound == Bound::MaxMessageBytes) {
        if (tooLargeWarning.note(&count)) warnTooLarge(peer.c_str(), count);
    } else {
        if (pendingBoundWarning.note(&count)) warnPendingBound(peer.c_str(), count);
    }
}

void SocketServer::unfinishedMessageDropped(uint64_t bytes, const std::string& peer) {
    counters.dropped_unfinished += 1;
    uint64_t count = 0;
    if (unfinishedWarning.note(&count)) warnUnfinished(peer.c_str(), bytes, count);
}

void SocketServer::logHeldWarnings() {
    uint64_t count = 0;
    if (refusedWarning.takePending(&count)) warnRefused(count);
    if (shortageWarning.takePending(&count)) warnShortage(count);
    if (tooLargeWarning.takePending(&count)) warnTooLarge(nullptr, count);
    if (pendingBoundWarning.takePending(&count)) warnPendingBound(nullptr, count);
    if (unfinishedWarning.takePending(&count)) warnUnfinished(nullptr, 0, count);
    if (queueFullWarning.takePending(&count)) warnQueueFull(count);
    if (evictedWarning.takePending(&count)) warnEvicted(count);
}

void SocketServer::warnTooLarge(const char* peer, uint64_t count) {
    const long long limit = static_cast<long long>(maxMessageBytes);
    const unsigned long long dropped = static_cast<unsigned long long>(count);
    if (peer != nullptr)
        Logger::getInstance()->warn(
            "Message from %s longer than max_message_bytes (%lld) dropped; %llu such messages dropped since the "
            "last warning",
            peer, limit, dropped);
    else
        Logger::getInstance()->warn(
            "Messages longer than max_message_bytes (%lld) dropped; %llu such messages dropped since the last "
            "warning",
            limit, dropped);
}

void SocketServer::warnPendingBound(const char* peer, uint64_t count) {
    const long long limit = static_cast<long long>(pendingBudget.maxBytes());
    const unsigned long long dropped = static_cast<unsigned long long>(count);
    if (peer != nullptr)
        Logger::getInstance()->warn(
            "Message from %s dropped: the unfinished messages of all connections would pass max_pending_bytes "
            "(%lld); %llu such messages dropped since the last warning",
            peer, limit, dropped);
    else
        Logger::getInstance()->warn(
            "Messages dropped: the unfinished messages of all connections would pass max_pending_bytes (%lld); "
            "%llu such messages dropped since the last warning",
            limit, dropped);
}

void SocketServer::warnUnfinished(const char* peer, uint64_t bytes, uint64_t count) {
    const unsigned long long dropped = static_cast<unsigned long long>(count);
    if (peer != nullptr)
        Logger::getInstance()->warn(
            "Connection from %s closed: its unfinished message (%llu bytes) got no byte for "
            "partial_message_timeout (%d s) and is dropped; %llu such messages dropped since the last warning",
            peer, static_cast<unsigned long long>(bytes), partialTimeoutSeconds, dropped);
    else
        Logger::getInstance()->warn(
            "Connections closed: their unfinished message got no byte for partial_message_timeout (%d s) and is "
            "dropped; %llu such messages dropped since the last warning",
            partialTimeoutSeconds, dropped);
}

void SocketServer::warnQueueFull(uint64_t count) {
    Logger::getInstance()->warn(
        "Queue full (max_queue_bytes = %lld): %llu probe messages dropped since the last warning",
        static_cast<long long>(messageQueue.maxBytes()), static_cast<unsigned long long>(count));
}

void SocketServer::warnEvicted(uint64_t count) {
    Logger::getInstance()->warn(
        "Queue full (max_queue_bytes = %lld): %llu of the oldest messages kept for the offline file dropped since "
        "the last warning",
        static_cast<long long>(messageQueue.maxBytes()), static_cast<unsigned long long>(count));
}

void SocketServer::warnRefused(uint64_t count) {
    Logger::getInstance()->warn(
        "Probe connection refused: max_connections (%d) are open; %llu refused since the last warning",
        maxConnections, static_cast<unsigned long long>(count));
}

void SocketServer::warnShortage(uint64_t count) {
    char reason[128];
    Logger::getInstance()->warn(
        "Probe connection refused: the agent is out of descriptors or memory (accept: %s); %llu refused since "
        "the last warning",
        strerror_r(shortageError.load(), reason, sizeof reason), static_cast<unsigned long long>(count));
}

void SocketServer::connectionClosed() { counters.open_connections -= 1; }

void SocketServer::refuse(int connection) {
    // Counted before the close, so that a probe that sees the end of its
    // connection finds it counted.
    counters.refused_connections += 1;
    close(connection);
    uint64_t count = 0;
    if (refusedWarning.note(&count)) warnRefused(count);
}

bool SocketServer::refuseInShortage(int listener, int error) {
    keepSpareDescriptor();
    uint64_t refused = 0;
    pollfd waiting = {listener, POLLIN, 0};
    // Only a connection that is there: an accept that waited would take the
    // next probe even after the shortage had ended.
    if (spareDescriptor != -1 && poll(&waiting, 1, 0) == 1) {
        close(spareDescriptor);
        spareDescriptor = -1;
        const int connection = accept(listener, nullptr, nullptr);
        if (connection != -1) {
            // Counted before the close, like every refusal.
            counters.refused_connections += 1;
            close(connection);
            refused = 1;
        }
        keepSpareDescriptor();
    }
    shortageError = error;
    uint64_t count = 0;
    if (shortageWarning.note(&count, refused)) warnShortage(count);
    return refused != 0;
}

void SocketServer::keepSpareDescriptor() {
    if (spareDescriptor == -1) spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void SocketServer::run() {
    const int listener = openAndListen();
    // A stop() before the socket existed, or before it listened, found
    // nothing to shut down, or shut down a socket that listens only now.
    if (stopping) {
        shutdown(listener, SHUT_RDWR);
        return;
    }
    acceptLoop(listener);
}

int SocketServer::openAndListen() {
    Logger* log = Logger::getInstance();
    in_addr host;
    if (inet_pton(AF_INET, bindAddress.c_str(), &host) != 1) {
        log->error("Invalid agent_bind_address %s", bindAddress.c_str());
        endProcess(EINVAL);
    }
    log->info("Probe listener address %s port %d", bindAddress.c_str(), port);
    log->debug("Creating server socket");
    // The listening socket lives until stop(); the destructor closes it.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == -1) {
        const int error = errno;
        log->error("Invalid socket()");
        endProcess(error);
    }
    listenerSocket = listener;
    // A restarted agent must get its port back while connections of the
    // previous run are still in TIME_WAIT.
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr = host;
    address.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned>(port) & 0xFFFFu));

    log->debug("Binding socket on port %d", port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        const int error = errno;
        log->error("Error bind() on port %d", port);
        endProcess(error);
    }
    log->debug("Listening socket on port %d", port);
    // Probes reconnect in bursts (an application server restarting all its
    // workers); the largest backlog the system allows keeps them from
    // waiting out a SYN retransmission.
    if (listen(listener, SOMAXCONN) == -1) {
        const int error = errno;
        log->error("Error listen() on port %d", port);
        endProcess(error);
    }
    // Taken now, while descriptors are surely free: the room to refuse a
    // connection once they run out.
    keepSpareDescriptor();
    if (spareDescriptor == -1)
        log->warn("open /dev/null: %s; connections that come while the agent is out of descriptors wait in the "
                  "backlog",
                  std::strerror(errno));
    return listener;
}

void SocketServer::acceptLoop(int listener) {
    pthread_attr_t attributes;
    initConnectionAttributes(&attributes);
    // The loop does only what the next accept waits for: counting, the
    // hand-off's allocation and the thread start. Formatting the peer and
    // logging the connection happen on the connection's own thread.
    while (!stopping) {
        Logger::getInstance()->debug("Agent ready for client connection");
        acceptUntilError(listener, attributes);
    }
    pthread_attr_destroy(&attributes);
}

void SocketServer::acceptUntilError(int listener, const pthread_attr_t& attributes) {
    for (;;) {
        sockaddr_in peer;
        socklen_t peerLength = sizeof peer;
        const int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (connection == -1) {
            const int error = errno;
            if (stopping) return;
            if (isResourceShortage(error)) {
                // Refused connections are taken off the backlog one after
                // the other; with none left, the shortage is waited out.
                if (!refuseInShortage(listener, error)) pauseAfterShortage();
                continue;
            }
            char reason[128];
            Logger::getInstance()->error("Error accept()");
            Logger::getInstance()->error("%s", strerror_r(error, reason, sizeof reason));
            return;
        }
        if (stopping) {
            close(connection);
            return;
        }
        serve(connection, peer, attributes);
    }
}

void SocketServer::serve(int connection, const sockaddr_in& peer, const pthread_attr_t& attributes) {
    if (counters.open_connections.load() >= maxConnections) {
        refuse(connection);
        return;
    }
    // The reader wakes up this often when its peer is silent, to notice a
    // shutdown.
    struct timeval wake = {0, kReadWakeMillis * 1000};
    if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) == -1)
        Logger::getInstance()->error("setsockopt SO_RCVTIMEO: %s", std::strerror(errno));
    ++connectionCount;
    startReader(connection, peer, attributes);
}

void SocketServer::startReader(int connection, const sockaddr_in& peer, const pthread_attr_t& attributes) {
    Logger* log = Logger::getInstance();
    thread_args* args = new (std::nothrow) thread_args(connection, this, peer, connectionCount, bounds);
    if (args == nullptr) {
        char reason[128];
        log->error("Failed to start thread (%s)", strerror_r(ENOMEM, reason, sizeof reason));
        close(connection);
        return;
    }

    // Raised here, before the thread exists, so that a shutdown that follows
    // the end of the accept loop sees every reader in the gauge.
    counters.open_connections += 1;
    pthread_t thread;
    const int result = startThread(&thread, &attributes, &threadInit, args);
    if (result != 0) {
        counters.open_connections -= 1;
        char reason[128];
        log->error("Failed to start thread (%s)", strerror_r(result, reason, sizeof reason));
        // Nobody else will ever own them: without this every refused
        // connection would leak a descriptor and keep its probe waiting on a
        // socket that no one reads.
        close(connection);
        delete args;
    }
}
