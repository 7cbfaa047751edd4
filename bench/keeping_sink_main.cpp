// keeping_sink_main: the least a probe listener can do, as the yardstick of
// the agent's intake. Listens on 127.0.0.1, reads every connection on a
// thread of its own, splits the stream at NUL bytes and keeps each message
// in one shared list under a mutex, as the agent's queue does, but with no
// logging, limits or counters. Prints the messages and bytes kept and the
// time from the first byte to the last when it has kept the expected count.
//
//   keeping_sink_main PORT EXPECTED_MESSAGES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex mutex;
std::vector<std::string> kept;
std::atomic<long> keptCount{0};
std::atomic<long long> keptBytes{0};
std::atomic<bool> started{false};
std::chrono::steady_clock::time_point firstByte;

void serve(int fd) {
    std::vector<char> buffer(64 * 1024);
    std::string partial;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (!started.exchange(true)) firstByte = std::chrono::steady_clock::now();
        const char* at = buffer.data();
        const char* const end = at + got;
        while (at < end) {
            const void* nul = std::memchr(at, '\0', static_cast<size_t>(end - at));
            if (nul == nullptr) {
                partial.append(at, end);
                break;
            }
            const char* stop = static_cast<const char*>(nul);
            partial.append(at, stop);
            keptBytes += static_cast<long long>(partial.size());
            {
                std::lock_guard<std::mutex> lock(mutex);
                kept.push_back(std::move(partial));
            }
            partial = std::string();
            ++keptCount;
            at = stop + 1;
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: keeping_sink_main PORT EXPECTED_MESSAGES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long expected = std::atol(argv[2]);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    std::thread([listener] {
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::thread(serve, fd).detach();
        }
    }).detach();
    while (keptCount.load() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - firstByte).count();
    std::printf("kept %ld messages, %lld bytes in %.3f s: %.0f messages/s\n", keptCount.load(), keptBytes.load(),
                seconds, static_cast<double>(keptCount.load()) / seconds);
    return 0;
}
