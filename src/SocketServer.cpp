#include "SocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <utility>

#include "AgentCounters.h"
#include "Logger.h"
#include "MessageQueue.h"
#include "SocketServerClient.h"

// What the listener hands to a new connection thread. Written by the listener
// before the thread exists; read and freed by that thread alone.
struct thread_args {
    thread_args(int socket, SocketServer* server, std::atomic<int64_t>* openConnections)
        : socket(socket), server(server), openConnections(openConnections) {}
    int socket;
    SocketServer* server;
    std::atomic<int64_t>* openConnections;  // the gauge, lowered when the thread ends
};

namespace {

const int kBacklog = 10;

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
    thread_args* arguments = static_cast<thread_args*>(args);
    log->debug("Init new thread...");
    log->debug("Thread started with sock %d", arguments->socket);
    std::atomic<int64_t>* openConnections = arguments->openConnections;
    {
        SocketServerClient client(arguments->socket, arguments->server);
        log->debug("Consuming args");
        delete arguments;
        client.run();
    }
    // Last: once the gauge reaches zero at shutdown, no reader touches the
    // queue again.
    --*openConnections;
    return nullptr;
}

int64_t monotonicMillis() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

SocketServer::SocketServer(int port, MessageQueue& messageQueue, ThreadStarter startThread)
    : port(port), messageQueue(messageQueue), startThread(startThread) {}

SocketServer::~SocketServer() {
    // run() has returned by now (the owner joined it): nobody else uses it.
    const int listener = listenerSocket.load();
    if (listener != -1) close(listener);
}

void SocketServer::stop(int64_t graceMillis) {
    graceEndMillis = monotonicMillis() + graceMillis;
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
    return messageUnderWay && monotonicMillis() < graceEndMillis.load();
}

void SocketServer::dataAvailable(std::string message) {
    Logger* log = Logger::getInstance();
    char label[16];
    getThName(label);
    log->debug("[%s] Received %ld bytes of data", label, static_cast<long>(message.size()));
    // The argument is this call's own copy; moving it saves a second copy of
    // every message.
    messageQueue.appendMessage(std::move(message), [&](size_t queued) {
        log->debug("[%s] Json(s) to be sent : %ld", label, static_cast<long>(queued));
    });
}

void SocketServer::run() {
    Logger* log = Logger::getInstance();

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
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned>(port) & 0xFFFFu));

    log->debug("Binding socket on port %d", port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        const int error = errno;
        log->error("Error bind() on port %d", port);
        endProcess(error);
    }
    log->debug("Listening socket on port %d", port);
    if (listen(listener, kBacklog) == -1) {
        const int error = errno;
        log->error("Error listen() on port %d", port);
        endProcess(error);
    }
    // A stop() before the socket existed, or before it listened, found
    // nothing to shut down, or shut down a socket that listens only now.
    if (stopping) {
        shutdown(listener, SHUT_RDWR);
        return;
    }

    int connectionCount = 0;
    while (!stopping) {
        sockaddr_in peer;
        socklen_t peerLength = sizeof peer;
        log->debug("Agent ready for client connection");
        for (;;) {
            const int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (connection == -1) {
                const int error = errno;
                if (stopping) break;
                log->error("Error accept()");
                if (isResourceShortage(error)) pauseAfterShortage();
                break;
            }

            if (stopping) {
                close(connection);
                break;
            }
            // The reader wakes up this often when its peer is silent, to
            // notice a shutdown.
            struct timeval wake = {0, kReadWakeMillis * 1000};
            if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) == -1)
                log->error("setsockopt SO_RCVTIMEO: %s", std::strerror(errno));

            char peerText[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
            log->info("Client connect from  %s:%d ", peerText, static_cast<int>(ntohs(peer.sin_port)));

            ++connectionCount;
            log->debug("Starting thread with id: %d and csock : %d", connectionCount, connection);
            thread_args* args =
                new (std::nothrow) thread_args(connection, this, &messageQueue.counters().open_connections);
            if (args == nullptr) {
                char reason[128];
                log->error("Failed to start thread (%s)", strerror_r(ENOMEM, reason, sizeof reason));
                close(connection);
                continue;
            }

            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            // Raised here, before the thread exists, so that a shutdown that
            // follows the end of this loop sees every reader in the gauge.
            ++messageQueue.counters().open_connections;
            const int result = startThread(&thread, &attributes, &threadInit, args);
            pthread_attr_destroy(&attributes);
            if (result != 0) {
                --messageQueue.counters().open_connections;
                char reason[128];
                log->error("Failed to start thread (%s)", strerror_r(result, reason, sizeof reason));
                // Nobody else will ever own them: without this every refused
                // connection would leak a descriptor and keep its probe
                // waiting on a socket that no one reads.
                close(connection);
                delete args;
            }
        }
    }
}
