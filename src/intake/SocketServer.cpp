#include "intake/SocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
    thread_args(int socket, SocketServer* server, const sockaddr_in& peer, int id, size_t maxMessageBytes)
        : socket(socket), server(server), peer(peer), id(id), maxMessageBytes(maxMessageBytes) {}
    int socket;
    SocketServer* server;
    sockaddr_in peer;
    int id;  // 1 for the first connection of the listener
    size_t maxMessageBytes;
};

namespace {

// Ends the agent with `error` as its exit status. Other threads (connection
// readers, the sender, the sampler) are still running, so exit() would tear
// down globals under their feet and could crash before the status is set;
// _exit skips static destructors. The log's file appender writes unbuffered,
// the standard streams are flushed here.
[[noreturn]] void endProcess(int error) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(error != 0 ? error : 1);
}

// Out of descriptors or memory: accepting again at once fails again at once,
// so the listener would spin a core and flood the log until the shortage
// ends.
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
                                  arguments->maxMessageBytes);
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
      messageQueue(messageQueue),
      counters(messageQueue.counters()),
      clock(clock),
      startThread(startThread),
      refusedWarning(clock, configuration.send_interval),
      tooLargeWarning(clock, configuration.send_interval),
      queueFullWarning(clock, configuration.send_interval),
      evictedWarning(clock, configuration.send_interval) {}

SocketServer::~SocketServer() {
    // run() has returned by now (the owner joined it): nobody else uses it.
    const int listener = listenerSocket.load();
    if (listener != -1) close(listener);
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

void SocketServer::dataAvailable(std::string message) {
    Logger* log = Logger::getInstance();
    char label[16];
    getThName(label);
    log->debug("[%s] Received %ld bytes of data", label, static_cast<long>(message.size()));
    // The argument is this call's own copy; moving it saves a second copy of
    // every message.
    const MessageQueue::Append result = messageQueue.appendMessage(std::move(message), [&](size_t queued) {
        log->debug("[%s] Json(s) to be sent : %ld", label, static_cast<long>(queued));
    });
    uint64_t count = 0;
    if (!result.queued && queueFullWarning.note(&count))
        log->warn("Queue full (max_queue_bytes = %lld): %llu probe messages dropped since the last warning",
                  static_cast<long long>(messageQueue.maxBytes()), static_cast<unsigned long long>(count));
    if (result.evicted != 0 && evictedWarning.note(&count, result.evicted))
        log->warn("Queue full (max_queue_bytes = %lld): %llu of the oldest messages kept for the offline file "
                  "dropped since the last warning",
                  static_cast<long long>(messageQueue.maxBytes()), static_cast<unsigned long long>(count));
}

void SocketServer::messageTooLarge(uint64_t bytes, const std::string& peer) {
    counters.received += 1;
    counters.received_bytes += bytes;
    counters.dropped_too_large += 1;
    uint64_t count = 0;
    if (tooLargeWarning.note(&count))
        Logger::getInstance()->warn(
            "Message from %s longer than max_message_bytes (%lld) dropped; %llu such messages dropped since the "
            "last warning",
            peer.c_str(), static_cast<long long>(maxMessageBytes), static_cast<unsigned long long>(count));
}

void SocketServer::connectionClosed() { counters.open_connections -= 1; }

void SocketServer::refuse(int connection) {
    // Counted before the close, so that a probe that sees the end of its
    // connection finds it counted.
    counters.refused_connections += 1;
    close(connection);
    uint64_t count = 0;
    if (refusedWarning.note(&count))
        Logger::getInstance()->warn(
            "Probe connection refused: max_connections (%d) are open; %llu refused since the last warning",
            maxConnections, static_cast<unsigned long long>(count));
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
            Logger::getInstance()->error("Error accept()");
            if (isResourceShortage(error)) pauseAfterShortage();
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
    thread_args* args = new (std::nothrow)
        thread_args(connection, this, peer, connectionCount, static_cast<size_t>(maxMessageBytes));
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
