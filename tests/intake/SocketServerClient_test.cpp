// The connection reader over real loopback TCP connections: how byte scripts,
// cut into reads at chosen places, become messages, and what the reader logs
// on the way and at the end of a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemClock.h"
#include "intake/PendingBudget.h"
#include "intake/SocketServerClient.h"
#include "settings/Configuration.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"

using namespace std::string_literals;
using kelvo_test::TestLog;
using kelvo_test::countOccurrences;
using kelvo_test::waitUntil;

namespace {

// The agent's bounds, for readers of tests about something else: the real
// clock, and a budget shared by every reader of the program, as the
// listener's is. Never destroyed: like the listener's, it must outlive the
// reader threads.
MessageFramer::Bounds agentBounds(size_t maxMessageBytes = static_cast<size_t>(Configuration().max_message_bytes),
                                  Clock* clock = nullptr) {
    static std::atomic<int64_t>* level = new std::atomic<int64_t>(0);
    static PendingBudget* budget = new PendingBudget(*level, Configuration().max_pending_bytes);
    static SystemClock* systemClock = new SystemClock;
    MessageFramer::Bounds bounds;
    bounds.maxMessageBytes = maxMessageBytes;
    bounds.partialTimeoutMillis = static_cast<int64_t>(Configuration().partial_message_timeout) * 1000;
    bounds.budget = budget;
    bounds.clock = clock != nullptr ? clock : systemClock;
    return bounds;
}

// Keeps every delivered message, in order.
class CapturingServer : public ISocketServer {
public:
    void dataAvailable(std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(message);
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A TCP connection on loopback: `probe` is the probe's end, `agent` the
// accepted end that the reader owns.
struct Connection {
    int probe = -1;
    int agent = -1;
};

Connection connectOnLoopback() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    Connection connection;
    connection.probe = socket(AF_INET, SOCK_STREAM, 0);
    connect(connection.probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    connection.agent = accept(listener, nullptr, nullptr);
    close(listener);
    return connection;
}


// Waits until every byte written so far has left the probe and been taken
// out of the agent's receive queue by a read, so the next write lands in a
// read of its own.
bool waitUntilConsumed(const Connection& connection) {
    return waitUntil(
        [&] {
            int unsent = 0;
            int unread = 0;
            ioctl(connection.probe, SIOCOUTQ, &unsent);
            ioctl(connection.agent, FIONREAD, &unread);
            return unsent == 0 && unread == 0;
        },
        std::chrono::seconds(10));
}

// True when the agent's end was closed: the probe then reads end of stream,
// or a reset when the agent closed with bytes it had not read.
bool agentClosed(int probe) {
    pollfd ready = {probe, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return false;
    char byte;
    const ssize_t n = recv(probe, &byte, 1, 0);
    return n == 0 || (n == -1 && errno == ECONNRESET);
}

std::string withSock(std::string text, int sock) {
    const std::string placeholder = "{sock}";
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
        text.replace(at, placeholder.size(), std::to_string(sock));
    return text;
}

enum class Ending { Close, Reset };

struct FramingCase {
    const char* name;
    std::vector<std::string> reads;       // each written once the previous one was read
    Ending ending;
    std::vector<std::string> messages;    // delivered, in order
    std::vector<std::string> logged;      // whole log lines ({sock}: the descriptor)
    std::vector<std::string> notLogged;
    size_t minReads;                      // "Received data" lines at least
};

}  // namespace

TEST(SocketServerClient, CutsTheStreamAtNulBytesAcrossReads) {
    const std::string big(200000, 'x');
    const std::string binary = "\xff\xfe\x80 caf\xc3\xa9\r\nline two\n\t%s%n%d"s;
    const std::vector<FramingCase> cases = {
        {"one JSON text and its NUL", {"{\"a\":1}\0"s}, Ending::Close, {"{\"a\":1}"},
         {"DEBUG [] Received data on sock {sock} : {\"a\":1}\n",
          "DEBUG [] Pushing message from sock {sock}: {\"a\":1}\n",
          "DEBUG [] Client disconnected ... data size is: 0\n"},
         {"Read partial"}, 1},
        {"several messages in one read, the last finished by the next read",
         {"A\0B\0C"s, "D\0"s}, Ending::Close, {"A", "B", "CD"},
         {"DEBUG [] Received data on sock {sock} : A\n",
          "DEBUG [] Pushing message from sock {sock}: A\n",
          "DEBUG [] Pushing message from sock {sock}: B\n",
          "DEBUG [] Read partial message from current buffer on sock {sock}: C\n",
          "DEBUG [] Received data on sock {sock} : D\n",
          "DEBUG [] Pushing message from sock {sock}: CD\n"},
         {}, 2},
        {"one message over three reads", {"{\"first\":", "\"middle\",", "\"last\":1}\0"s},
         Ending::Close, {"{\"first\":\"middle\",\"last\":1}"},
         {"DEBUG [] Read partial message from current buffer on sock {sock}: \"middle\",\n"}, {}, 3},
        {"a message longer than one read", {big + "\0"s}, Ending::Close, {big},
         {"DEBUG [] Client disconnected ... data size is: 0\n"}, {}, 4},
        {"NUL as the first byte", {"\0next\0"s}, Ending::Close, {"", "next"},
         {"DEBUG [] Received data on sock {sock} : \n"}, {}, 1},
        {"two NULs in a row", {"a\0\0b\0"s}, Ending::Close, {"a", "", "b"}, {}, {}, 1},
        {"bytes without NUL, then close", {"ABC"}, Ending::Close, {},
         {"DEBUG [] Read partial message from current buffer on sock {sock}: ABC\n",
          "DEBUG [] Client disconnected ... data size is: 3\n"},
         {"Pushing message"}, 1},
        {"line ends, format directives and bytes that are not UTF-8", {binary + "\0"s},
         Ending::Close, {binary}, {"DEBUG [] Pushing message from sock {sock}: " + binary + "\n"}, {}, 1},
        {"reset in the middle of a message", {"{\"cut\":"}, Ending::Reset, {},
         {"ERROR [] Error recv ... \n"}, {"Client disconnected", "Pushing message"}, 1},
    };

    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestLog& log = TestLog::instance();
        const size_t mark = log.mark();
        const Connection connection = connectOnLoopback();
        ASSERT_GE(connection.agent, 0);
        CapturingServer server;
        std::thread reader([&] {
            SocketServerClient client(connection.agent, &server, "", agentBounds());
            client.run();
        });

        for (const std::string& bytes : c.reads) {
            EXPECT_TRUE(kelvo_test::sendAll(connection.probe, bytes));
            ASSERT_TRUE(waitUntilConsumed(connection));
        }
        if (c.ending == Ending::Close) {
            shutdown(connection.probe, SHUT_WR);
        } else {
            linger abort = {1, 0};
            setsockopt(connection.probe, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(connection.probe);
        }
        reader.join();
        if (c.ending == Ending::Close) {
            EXPECT_TRUE(agentClosed(connection.probe));
            close(connection.probe);
        }

        EXPECT_EQ(c.messages, server.messages());
        const std::string text = log.since(mark);
        for (const std::string& line : c.logged)
            EXPECT_NE(std::string::npos, text.find(withSock(line, connection.agent))) << line << "\n" << text;
        for (const std::string& fragment : c.notLogged)
            EXPECT_EQ(std::string::npos, text.find(fragment)) << fragment << "\n" << text;
        EXPECT_GE(countOccurrences(text, "DEBUG [] Received data on sock "), c.minReads);
        EXPECT_EQ(c.messages.size(), countOccurrences(text, "DEBUG [] Pushing message from sock "));
        EXPECT_EQ(1u, countOccurrences(text, "DEBUG [] Closing client socket ...\n")) << text;
    }
}

TEST(SocketServerClient, DestroyedWithoutRunningClosesItsSocket) {
    const Connection connection = connectOnLoopback();
    CapturingServer server;
    { SocketServerClient client(connection.agent, &server, "", agentBounds()); }
    EXPECT_TRUE(agentClosed(connection.probe));
    close(connection.probe);
}

TEST(SocketServerClient, FailedHandOffCostsOnlyItsConnection) {
    // A hand-off that runs out of memory, as a probe that never sends its NUL
    // would make the message grow until it does.
    class FailingServer : public CapturingServer {
    public:
        void dataAvailable(std::string_view message) override {
            if (message == "too big") throw std::bad_alloc();
            CapturingServer::dataAvailable(message);
        }
    };
    TestLog& log = TestLog::instance();
    const size_t mark = log.mark();
    const Connection connection = connectOnLoopback();
    FailingServer server;
    std::thread reader([&] {
        SocketServerClient client(connection.agent, &server, "", agentBounds());
        client.run();
    });
    EXPECT_TRUE(kelvo_test::sendAll(connection.probe, "first\0too big\0never read\0"s));
    reader.join();
    // The agent closed the connection although the probe did not.
    EXPECT_TRUE(agentClosed(connection.probe));
    close(connection.probe);

    EXPECT_EQ(std::vector<std::string>{"first"}, server.messages());
    const std::string text = log.since(mark);
    EXPECT_NE(std::string::npos,
              text.find(withSock("ERROR [] Dropping the connection on sock {sock}: std::bad_alloc\n"
                                 "DEBUG [] Closing client socket ...\n",
                                 connection.agent)))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Error recv")) << text;
}

namespace {

// Also keeps every report of a message too large.
class LimitServer : public CapturingServer {
public:
    void messageTooLarge(uint64_t bytes, const std::string& peer, Bound) override {
        std::lock_guard<std::mutex> lock(mutex_);
        tooLarge_.push_back(std::to_string(bytes) + " from " + peer);
    }
    std::vector<std::string> tooLarge() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tooLarge_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> tooLarge_;
};

}  // namespace

TEST(SocketServerClient, MessagesLongerThanTheLimitAreSkippedAndTheNextOneIsRead) {
    const size_t limit = 100000;  // more than one read
    const std::string exact(limit, 'e');
    const std::string over(limit + 1, 'o');
    // Ends where "abc" + it passes the limit, so the bytes reported do not
    // depend on where the reads fall.
    const std::string overAfterAbc(limit - 2, 'o');
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> messages;
        std::vector<std::string> tooLarge;
    };
    const std::vector<Case> cases = {
        {"exactly the limit is kept, one byte more is not",
         {exact + "\0"s, over + "\0"s, "next\0"s}, {exact, "next"}, {"100001 from 10.0.0.1:4242"}},
        {"the limit passed in the middle of a read; the message after it in the same read",
         {"abc", overAfterAbc + "\0after\0"s}, {"after"}, {"100001 from 10.0.0.1:4242"}},
        {"the limit passed by a partial message, its end and the next in later reads",
         {over, "still the same message", "\0second\0"s}, {"second"}, {"100001 from 10.0.0.1:4242"}},
        {"two in a row", {over + "\0"s + over + "\0"s + "ok\0"s}, {"ok"},
         {"100001 from 10.0.0.1:4242", "100001 from 10.0.0.1:4242"}},
        {"never ended: reported once, as soon as it passes the limit", {over, over, over}, {},
         {"100001 from 10.0.0.1:4242"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Connection connection = connectOnLoopback();
        ASSERT_GE(connection.agent, 0);
        LimitServer server;
        std::thread reader([&] {
            SocketServerClient client(connection.agent, &server, "10.0.0.1:4242", agentBounds(limit));
            client.run();
        });
        for (const std::string& bytes : c.reads) {
            EXPECT_TRUE(kelvo_test::sendAll(connection.probe, bytes));
            ASSERT_TRUE(waitUntilConsumed(connection));
        }
        shutdown(connection.probe, SHUT_WR);
        reader.join();
        close(connection.probe);
        // Compared by size first: a failure must not print 100 kB.
        const std::vector<std::string> got = server.messages();
        ASSERT_EQ(c.messages.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(c.messages[i] == got[i]) << i;
        EXPECT_EQ(c.tooLarge, server.tooLarge());
    }
}

namespace {

// Counts the reader's wake-ups and keeps its reports of unfinished messages.
class SilenceServer : public CapturingServer {
public:
    bool keepReading(bool) override {
        ++wakeUps;
        return true;
    }
    void unfinishedMessageDropped(uint64_t bytes, const std::string& peer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        unfinished_.push_back(std::to_string(bytes) + " from " + peer);
    }
    std::vector<std::string> unfinished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unfinished_;
    }
    std::atomic<int> wakeUps{0};

private:
    std::mutex mutex_;
    std::vector<std::string> unfinished_;
};

}  // namespace

// A probe that stops in the middle of a message is closed once the message
// has had no byte for the timeout; one that is silent between two messages
// is kept however long it waits.
TEST(SocketServerClient, ClosesAConnectionWhoseUnfinishedMessageFellSilentOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closed;
        std::vector<std::string> unfinished;
    };
    const std::vector<Case> cases = {
        {"unfinished message", "{\"a\":1}\0{\"cut\":"s, true, {"7 from 10.0.0.1:4242"}},
        {"between two messages", "{\"a\":1}\0"s, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelvo_test::FakeClock clock;
        const Connection connection = connectOnLoopback();
        // The listener's receive time-out, shorter: the reader's chance to
        // look at the clock.
        struct timeval wake = {0, 20 * 1000};
        setsockopt(connection.agent, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        SilenceServer server;
        std::thread reader([&] {
            SocketServerClient client(connection.agent, &server, "10.0.0.1:4242", agentBounds(1000, &clock));
            client.run();
        });
        ASSERT_TRUE(kelvo_test::sendAll(connection.probe, c.bytes));
        ASSERT_TRUE(waitUntilConsumed(connection));
        // A minute less a millisecond changes nothing; the wall clock is not
        // looked at.
        clock.monotonic += 59999;
        clock.millis -= 3600 * 1000;
        int seen = server.wakeUps.load();
        ASSERT_TRUE(waitUntil([&] { return server.wakeUps.load() >= seen + 2; }, std::chrono::seconds(10)));
        pollfd open = {connection.probe, POLLIN, 0};
        EXPECT_EQ(0, poll(&open, 1, 0));

        clock.monotonic += 1;
        if (c.closed) {
            EXPECT_TRUE(agentClosed(connection.probe));
        } else {
            seen = server.wakeUps.load();
            ASSERT_TRUE(waitUntil([&] { return server.wakeUps.load() >= seen + 2; }, std::chrono::seconds(10)));
            EXPECT_EQ(0, poll(&open, 1, 0));
            ASSERT_TRUE(kelvo_test::sendAll(connection.probe, "{\"b\":2}\0"s));
            ASSERT_TRUE(waitUntil([&] { return server.messages().size() == 2; }, std::chrono::seconds(10)));
            shutdown(connection.probe, SHUT_WR);
        }
        reader.join();
        close(connection.probe);
        EXPECT_EQ(c.unfinished, server.unfinished());
    }
}

// A batch's bytes within a few milliseconds put the connection into
// batches: the kernel wakes the reader once a batch has arrived, or on the
// receive time-out with what there is. The clock moves only between the
// slow reads here, so the bytes after them all count as fast; the messages
// of a busy spell and the lone one after it all arrive while the probe
// stays connected, and the connection goes back to waking on every byte.
TEST(SocketServerClient, ABusyConnectionIsReadInBatchesAndItsLastMessagesStillArrive) {
    kelvo_test::FakeClock clock;
    const Connection connection = connectOnLoopback();
    struct timeval wake = {0, 20 * 1000};
    setsockopt(connection.agent, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    const auto lowWater = [&] {
        int bytes = 0;
        socklen_t size = sizeof bytes;
        getsockopt(connection.agent, SOL_SOCKET, SO_RCVLOWAT, &bytes, &size);
        return bytes;
    };
    CapturingServer server;
    std::thread reader([&] {
        SocketServerClient client(connection.agent, &server, "10.0.0.1:4242", agentBounds(1 << 20, &clock));
        client.run();
    });

    std::vector<std::string> expected;
    const auto message = [&](size_t bytes) {
        std::string text = "{\"n\":" + std::to_string(expected.size()) + ",\"pad\":\"";
        text.append(bytes, 'x');
        expected.push_back(text + "\"}");
        return expected.back() + '\0';
    };
    // More than a batch in all, but a read every 30 ms: slower than the pace.
    for (int read = 0; read < 20; ++read) {
        ASSERT_TRUE(kelvo_test::sendAll(connection.probe, message(8000)));
        ASSERT_TRUE(waitUntilConsumed(connection));
        waitUntil([&] { return server.messages().size() == expected.size(); }, std::chrono::seconds(10));
        clock.advanceMillis(30);
    }
    ASSERT_EQ(1, lowWater()) << "a connection slower than the pace was read in batches";

    for (int read = 0; read < 40 && lowWater() == 1; ++read) {
        ASSERT_TRUE(kelvo_test::sendAll(connection.probe, message(8000)));
        ASSERT_TRUE(waitUntilConsumed(connection));
        waitUntil([&] { return server.messages().size() == expected.size(); }, std::chrono::seconds(10));
    }
    ASSERT_EQ(128 * 1024, lowWater()) << "the connection was never read in batches";

    std::string spell;
    for (int i = 0; i < 300; ++i) spell += message(1000);  // more than two batches
    spell += message(10);
    ASSERT_TRUE(kelvo_test::sendAll(connection.probe, spell));
    EXPECT_TRUE(waitUntil([&] { return server.messages().size() == expected.size(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return lowWater() == 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(kelvo_test::sendAll(connection.probe, message(10)));
    EXPECT_TRUE(waitUntil([&] { return server.messages().size() == expected.size(); }, std::chrono::seconds(10)));

    shutdown(connection.probe, SHUT_WR);
    reader.join();
    close(connection.probe);
    EXPECT_EQ(expected, server.messages());
}
