// Cost of the probe-connection framing. A writer thread streams a realistic
// mix of probe records over a local stream socket; the reader is either the
// real connection reader (SocketServerClient) or one of two baselines: reading
// and discarding the bytes, and reading them and copying each message into a
// string of its own (the one copy the hand-off needs). The framing should cost
// little more than the second baseline.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "base/SystemClock.h"
#include "intake/PendingBudget.h"
#include "intake/SocketServerClient.h"
#include "settings/Configuration.h"

namespace {

std::string readRecord(const char* name) {
    std::ifstream in(std::string(KELVO_RECORDS_DIR) + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) {
        std::fprintf(stderr, "cannot read record %s from %s\n", name, KELVO_RECORDS_DIR);
        std::exit(1);
    }
    return text.str();
}

// Six small, three typical and one heavy record in every ten (about 3.5 KB a
// message on average), each with its NUL, repeated to a few megabytes.
struct Stream {
    std::string bytes;
    size_t messages = 0;
};

const Stream& mixedStream() {
    static const Stream stream = [] {
        const std::string small = readRecord("small.json");
        const std::string typical = readRecord("typical.json");
        const std::string heavy = readRecord("heavy.json");
        const std::string* pattern[] = {&small, &typical, &small, &small, &typical,
                                        &small, &heavy,   &small, &typical, &small};
        Stream built;
        while (built.bytes.size() < 4 * 1024 * 1024) {
            for (const std::string* record : pattern) {
                built.bytes += *record;
                built.bytes += '\0';
                ++built.messages;
            }
        }
        return built;
    }();
    return stream;
}

// The agent's log at INFO, as in production: every debug line of the path is
// offered to the logger and dropped there.
void configureLoggingAtInfo() {
    static const bool configured = [] {
        char folder[] = "/tmp/kelvo-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) return false;
        const std::string properties = std::string(folder) + "/logger.properties";
        std::ofstream out(properties);
        out << "log4cpp.rootCategory=INFO, file\n"
               "log4cpp.appender.file=FileAppender\n"
               "log4cpp.appender.file.fileName=" << folder << "/bench.log\n"
               "log4cpp.appender.file.layout=PatternLayout\n"
               "log4cpp.appender.file.layout.ConversionPattern=%p %m%n\n"
               "log4cpp.category.kelvo-agent=INFO\n";
        out.close();
        Logger::getInstance()->configureLogger(properties.c_str());
        return true;
    }();
    (void)configured;
}

// Writes the whole stream into `fd` in 64 KiB writes, then ends the stream.
void writeStream(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const size_t chunk = std::min<size_t>(65536, bytes.size() - sent);
        const ssize_t n = write(fd, bytes.data() + sent, chunk);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

// Keeps what a queue would keep: each delivered message is owned until the
// next one replaces it.
class CountingServer : public ISocketServer {
public:
    void dataAvailable(std::string_view message) override {
        ++messages;
        last.assign(message);
    }
    size_t messages = 0;
    std::string last;
};

template <typename Reader>
void runOverSocket(benchmark::State& state, Reader reader) {
    configureLoggingAtInfo();
    const Stream& stream = mixedStream();
    for (auto _ : state) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        std::thread writer(writeStream, fds[0], std::cref(stream.bytes));
        const size_t delivered = reader(fds[1]);
        writer.join();
        close(fds[0]);
        if (delivered != stream.messages) {
            state.SkipWithError("messages lost");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.messages));
}

void BM_ReadAndDiscard(benchmark::State& state) {
    runOverSocket(state, [](int fd) {
        static char buffer[65536];
        size_t nuls = 0;
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer - 1)) > 0)
            for (const char* at = buffer; (at = static_cast<const char*>(
                                                std::memchr(at, '\0', buffer + n - at))) != nullptr;
                 ++at)
                ++nuls;
        close(fd);
        return nuls;
    });
}
BENCHMARK(BM_ReadAndDiscard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndCopyMessages(benchmark::State& state) {
    runOverSocket(state, [](int fd) {
        static char buffer[65536];
        std::string pending;
        std::string last;
        size_t messages = 0;
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer - 1)) > 0) {
            const char* start = buffer;
            const char* end = buffer + n;
            while (const char* nul = static_cast<const char*>(std::memchr(start, '\0', end - start))) {
                pending.append(start, nul);
                last = std::move(pending);
                pending.clear();
                ++messages;
                start = nul + 1;
            }
            pending.append(start, end);
        }
        benchmark::DoNotOptimize(last);
        close(fd);
        return messages;
    });
}
BENCHMARK(BM_ReadAndCopyMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectionReader(benchmark::State& state) {
    runOverSocket(state, [](int fd) {
        CountingServer server;
        // The agent's bounds.
        std::atomic<int64_t> pending{0};
        PendingBudget budget(pending, Configuration().max_pending_bytes);
        SystemClock clock;
        MessageFramer::Bounds bounds;
        bounds.maxMessageBytes = static_cast<size_t>(Configuration().max_message_bytes);
        bounds.partialTimeoutMillis = static_cast<int64_t>(Configuration().partial_message_timeout) * 1000;
        bounds.budget = &budget;
        bounds.clock = &clock;
        SocketServerClient client(fd, &server, "", bounds);
        client.run();
        return server.messages;
    });
}
BENCHMARK(BM_ConnectionReader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
