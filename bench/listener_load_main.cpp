// Load tool for the probe intake: starts a real SocketServer in this process
// on a loopback port, with the log at INFO, opens many probe connections at
// once, sends a mix of probe records flat out on each, and measures how long
// it takes until the shared queue holds every message.
//
//   listener_load_main [connections] [messages per connection]
//
// Defaults: 50 connections, 400 messages each. Traffic goes to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "base/SystemClock.h"
#include "intake/MessageQueue.h"
#include "intake/SocketServer.h"
#include "settings/Configuration.h"

namespace {

std::string readRecord(const char* name) {
    std::ifstream in(std::string(KELVO_RECORDS_DIR) + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 50;
    const int perConnection = argc > 2 ? std::atoi(argv[2]) : 400;
    if (connections < 1 || connections > 1000 || perConnection < 1 || perConnection > 100000) {
        std::fprintf(stderr, "usage: %s [connections 1..1000] [messages per connection 1..100000]\n", argv[0]);
        return 2;
    }

    char folder[] = "/tmp/kelvo-load-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string properties = std::string(folder) + "/logger.properties";
    const std::string logFile = std::string(folder) + "/load.log";
    {
        std::ofstream out(properties);
        out << "log4cpp.rootCategory=INFO, file\n"
               "log4cpp.appender.file=FileAppender\n"
               "log4cpp.appender.file.fileName=" << logFile << "\n"
               "log4cpp.appender.file.layout=PatternLayout\n"
               "log4cpp.appender.file.layout.ConversionPattern=%p %m%n\n"
               "log4cpp.category.kelvo-agent=INFO\n";
    }
    Logger::getInstance()->configureLogger(properties.c_str());

    // The same mix as the framing benchmark: six small, three typical and one
    // heavy record in every ten.
    const std::string small = readRecord("small.json");
    const std::string typical = readRecord("typical.json");
    const std::string heavy = readRecord("heavy.json");
    if (small.empty() || typical.empty() || heavy.empty()) {
        std::fprintf(stderr, "cannot read the records in %s\n", KELVO_RECORDS_DIR);
        return 1;
    }
    const std::string* pattern[] = {&small, &typical, &small, &small, &typical,
                                    &small, &heavy,   &small, &typical, &small};
    std::string payload;
    for (int m = 0; m < perConnection; ++m) {
        payload += *pattern[m % 10];
        payload += '\0';
    }

    // Lives until the process ends, as in the agent.
    Configuration configuration;
    auto* queue = new MessageQueue(configuration.max_queue_bytes);
    auto* clock = new SystemClock();
    configuration.agent_port = freeLoopbackPort();
    configuration.send_interval = 30;
    const int port = configuration.agent_port;
    auto* server = new SocketServer(configuration, *queue, *clock);
    server->start();
    for (int attempt = 0;; ++attempt) {
        const int probe = connectTo(port);
        if (probe >= 0) {
            close(probe);
            break;
        }
        if (attempt == 500) {
            std::fprintf(stderr, "listener did not come up on port %d\n", port);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const size_t expected = static_cast<size_t>(connections) * static_cast<size_t>(perConnection);
    // Every probe connects first, then all start sending at one signal.
    std::mutex gate;
    std::condition_variable opened;
    int ready = 0;
    bool go = false;
    std::atomic<int> failed(0);
    // How long each connect took: all probes connect at once, so a short
    // backlog or a slow accept loop shows as connects that wait for a SYN
    // retransmission (a second or more).
    std::atomic<long> slowestConnectMicros(0);
    std::atomic<int> slowConnects(0);  // over 500 ms
    std::vector<std::thread> probes;
    for (int c = 0; c < connections; ++c) {
        probes.emplace_back([&] {
            const auto connecting = std::chrono::steady_clock::now();
            const int fd = connectTo(port);
            const long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                      std::chrono::steady_clock::now() - connecting)
                                                      .count());
            if (micros > 500000) ++slowConnects;
            long slowest = slowestConnectMicros.load();
            while (micros > slowest && !slowestConnectMicros.compare_exchange_weak(slowest, micros)) {
            }
            {
                std::unique_lock<std::mutex> lock(gate);
                ++ready;
                opened.notify_all();
                opened.wait(lock, [&] { return go; });
            }
            if (fd < 0 || !sendAll(fd, payload)) ++failed;
            if (fd >= 0) close(fd);
        });
    }
    {
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return ready == connections; });
    }

    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(gate);
        go = true;
    }
    opened.notify_all();
    const auto deadline = started + std::chrono::seconds(60);
    size_t queued = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        queued = queue->messageCount();
        if (queued >= expected) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& probe : probes) probe.join();

    const double bytes = static_cast<double>(payload.size()) * connections;
    std::printf("connections: %d, messages: %zu (%d each), bytes: %.0f\n", connections, expected,
                perConnection, bytes);
    std::printf("queued: %zu in %.3f s: %.0f messages/s, %.1f MB/s\n", queued, seconds,
                static_cast<double>(queued) / seconds, bytes / seconds / 1e6);
    std::printf("connects: slowest %.1f ms, %d over 500 ms\n", slowestConnectMicros.load() / 1000.0,
                slowConnects.load());
    const bool complete = queued == expected && failed == 0;
    if (!complete) std::fprintf(stderr, "incomplete: %zu of %zu queued, %d probes failed\n", queued, expected,
                                failed.load());

    unlink(logFile.c_str());
    unlink(properties.c_str());
    rmdir(folder);
    // The listener and the connection threads may still run: end the process
    // without tearing down globals under them.
    std::fflush(nullptr);
    _exit(complete ? 0 : 1);
}
