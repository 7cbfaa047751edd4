// The probe listener in-process on loopback: start-up, connections and their
// ids, the hand-off into the shared queue, and how it copes with failed
// connection threads and with running out of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemClock.h"
#include "intake/MessageQueue.h"
#include "intake/SocketServer.h"
#include "support/FakeClock.h"
#include "support/QueuedTexts.h"
#include "support/TestConfiguration.h"
#include "support/TestSupport.h"

using namespace std::string_literals;
using kelvo_test::TestLog;
using kelvo_test::countOccurrences;
using kelvo_test::waitUntil;

namespace {

// What a listener points to. Listeners never end, so like in the agent they
// and their queue and clock live until the process ends; the array keeps
// them reachable for the leak checker. The clock is the real one: the grace
// after stop() runs in real time.
struct Intake {
    MessageQueue queue{Configuration().max_queue_bytes};
    SystemClock clock;
    SocketServer* server = nullptr;
};
Intake* liveIntakes[32];
int liveIntakeCount = 0;

size_t queueSize(Intake* intake) { return intake->queue.messageCount(); }

// A listener on every interface with the default limits.
Configuration listenerOn(int port) {
    Configuration configuration = kelvo_test::testConfiguration();
    configuration.agent_port = port;
    return configuration;
}

using kelvo_test::takeOldestFirst;

// Starts `server` (built on `intake`) and waits until it accepts.
Intake* startListener(Intake* intake, int port) {
    liveIntakes[liveIntakeCount++] = intake;
    const size_t mark = TestLog::instance().mark();
    intake->server->start();
    const std::string ready = "DEBUG Listening socket on port " + std::to_string(port) +
                              "\nDEBUG Agent ready for client connection\n";
    EXPECT_TRUE(waitUntil([&] { return TestLog::instance().since(mark).find(ready) != std::string::npos; },
                          std::chrono::seconds(10)))
        << TestLog::instance().since(mark);
    return intake;
}

Intake* startListener(int port) {
    Intake* intake = new Intake;
    intake->server = new SocketServer(listenerOn(port), intake->queue, intake->clock);
    return startListener(intake, port);
}


int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}


bool waitForLog(size_t mark, const std::string& text) {
    return waitUntil([&] { return TestLog::instance().since(mark).find(text) != std::string::npos; },
                     std::chrono::seconds(10));
}

// Waits until `count` connection threads have closed their sockets since
// `mark`. A test must not return while its connection threads still run:
// they would log into a logger that the end of the program tears down.
bool waitForClosedConnections(size_t mark, size_t count) {
    return waitUntil(
        [&] {
            return countOccurrences(TestLog::instance().since(mark), "DEBUG [] Closing client socket ...\n") >=
                   count;
        },
        std::chrono::seconds(10));
}

// Fails the first connection thread with EAGAIN, as when the process has hit
// its thread limit. Called on the listener thread only.
int refusedThreads = 0;
int refuseFirstThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* args) {
    if (refusedThreads++ == 0) return EAGAIN;
    return pthread_create(thread, attributes, entry, args);
}

}  // namespace

TEST(SocketServer, DataAvailableAppendsOneElementPerMessageAndLogsTheNewLength) {
    TestLog& log = TestLog::instance();
    MessageQueue queue(Configuration().max_queue_bytes);
    queue.appendMessage("older");
    kelvo_test::FakeClock clock;
    SocketServer server(listenerOn(1025), queue, clock);

    const size_t mark = log.mark();
    server.dataAvailable("{\"a\":1}");
    server.dataAvailable("");
    server.dataAvailable("caf\xc3\xa9\n\xff");

    EXPECT_EQ((std::vector<std::string>{"older", "{\"a\":1}", "", "caf\xc3\xa9\n\xff"}), takeOldestFirst(queue));
    EXPECT_EQ("DEBUG [] Received 7 bytes of data\nDEBUG [] Json(s) to be sent : 2\n"
              "DEBUG [] Received 0 bytes of data\nDEBUG [] Json(s) to be sent : 3\n"
              "DEBUG [] Received 7 bytes of data\nDEBUG [] Json(s) to be sent : 4\n",
              log.since(mark));
}

// Drops are counted one by one and warned about once per send interval per
// reason, with the count since the previous warning.
TEST(SocketServer, DropWarningsAreRateLimitedPerReason) {
    TestLog& log = TestLog::instance();
    kelvo_test::FakeClock clock;
    MessageQueue queue(10);
    Configuration configuration = listenerOn(1025);
    configuration.max_message_bytes = 1000;
    SocketServer server(configuration, queue, clock);

    const size_t mark = log.mark();
    server.dataAvailable("0123456789");  // fills the queue
    for (int i = 0; i < 4; ++i) server.dataAvailable("x");
    server.messageTooLarge(1001, "192.0.2.7:5000", ISocketServer::Bound::MaxMessageBytes);
    server.messageTooLarge(4000, "192.0.2.8:5001", ISocketServer::Bound::MaxMessageBytes);
    clock.advanceSeconds(30);
    server.dataAvailable("y");
    server.messageTooLarge(1500, "192.0.2.9:5002", ISocketServer::Bound::MaxMessageBytes);

    const std::string text = log.since(mark);
    EXPECT_EQ(2u, countOccurrences(text, "WARN Queue full (max_queue_bytes = 10): ")) << text;
    EXPECT_NE(std::string::npos, text.find("WARN Queue full (max_queue_bytes = 10): 1 probe messages dropped since "
                                           "the last warning\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("WARN Queue full (max_queue_bytes = 10): 4 probe messages dropped since "
                                           "the last warning\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("WARN Message from 192.0.2.7:5000 longer than max_message_bytes (1000) "
                                           "dropped; 1 such messages dropped since the last warning\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("192.0.2.8:5001")) << text;
    EXPECT_NE(std::string::npos, text.find("WARN Message from 192.0.2.9:5002 longer than max_message_bytes (1000) "
                                           "dropped; 2 such messages dropped since the last warning\n"))
        << text;

    AgentCounters& counters = queue.counters();
    EXPECT_EQ(9u, counters.received.load());
    EXPECT_EQ(10u + 5u + 1001u + 4000u + 1500u, counters.received_bytes.load());
    EXPECT_EQ(5u, counters.dropped_queue_full.load());
    EXPECT_EQ(3u, counters.dropped_too_large.load());
    EXPECT_EQ(1, counters.queued.load());
}

// Every warning's held-back count is logged at the end of a cycle, so the
// counts in the log add up to the counters: one warning saying "1" for a
// burst of drops used to be all the log ever said about it.
TEST(SocketServer, HeldWarningsAreLoggedSoTheLoggedDropsAddUpToTheCounted) {
    TestLog& log = TestLog::instance();
    kelvo_test::FakeClock clock;
    MessageQueue queue(10);
    Configuration configuration = listenerOn(1025);
    configuration.max_message_bytes = 1000;
    configuration.max_pending_bytes = 5000;
    configuration.partial_message_timeout = 60;
    SocketServer server(configuration, queue, clock);

    const size_t mark = log.mark();
    server.dataAvailable("0123456789");  // fills the queue
    for (int i = 0; i < 338; ++i) server.dataAvailable("x");
    for (int i = 0; i < 3; ++i) server.messageTooLarge(1001, "192.0.2.7:5000", ISocketServer::Bound::MaxMessageBytes);
    for (int i = 0; i < 4; ++i) server.messageTooLarge(800, "192.0.2.8:5001", ISocketServer::Bound::MaxPendingBytes);
    for (int i = 0; i < 5; ++i) server.unfinishedMessageDropped(20, "192.0.2.9:5002");
    server.logHeldWarnings();
    // Nothing held back: nothing more to say.
    server.logHeldWarnings();

    const std::string text = log.since(mark);
    const std::vector<std::string> lines = {
        "WARN Queue full (max_queue_bytes = 10): 1 probe messages dropped since the last warning\n",
        "WARN Queue full (max_queue_bytes = 10): 337 probe messages dropped since the last warning\n",
        "WARN Message from 192.0.2.7:5000 longer than max_message_bytes (1000) dropped; 1 such messages dropped "
        "since the last warning\n",
        "WARN Messages longer than max_message_bytes (1000) dropped; 2 such messages dropped since the last "
        "warning\n",
        "WARN Message from 192.0.2.8:5001 dropped: the unfinished messages of all connections would pass "
        "max_pending_bytes (5000); 1 such messages dropped since the last warning\n",
        "WARN Messages dropped: the unfinished messages of all connections would pass max_pending_bytes (5000); 3 "
        "such messages dropped since the last warning\n",
        "WARN Connection from 192.0.2.9:5002 closed: its unfinished message (20 bytes) got no byte for "
        "partial_message_timeout (60 s) and is dropped; 1 such messages dropped since the last warning\n",
        "WARN Connections closed: their unfinished message got no byte for partial_message_timeout (60 s) and is "
        "dropped; 4 such messages dropped since the last warning\n",
    };
    for (const std::string& line : lines) EXPECT_EQ(1u, countOccurrences(text, line)) << line << text;
    EXPECT_EQ(lines.size(), countOccurrences(text, "WARN ")) << text;

    AgentCounters& counters = queue.counters();
    EXPECT_EQ(338u, counters.dropped_queue_full.load());
    EXPECT_EQ(7u, counters.dropped_too_large.load());
    EXPECT_EQ(5u, counters.dropped_unfinished.load());
    // Unfinished messages never ended: not received.
    EXPECT_EQ(1u + 338u + 7u, counters.received.load());
}

// More probes than max_connections: the extra ones are closed at once and
// counted; once a served one hangs up, the next probe is served.
TEST(SocketServer, ConnectionsBeyondTheLimitAreClosedAndCounted) {
    TestLog& log = TestLog::instance();
    const int port = kelvo_test::freeTcpPort();
    // Like the listener, used until the program ends.
    auto* clock = new kelvo_test::FakeClock;
    Intake* intake = new Intake;
    Configuration configuration = listenerOn(port);
    configuration.max_connections = 2;
    intake->server = new SocketServer(configuration, intake->queue, *clock);
    const size_t mark = log.mark();
    startListener(intake, port);
    AgentCounters& counters = intake->queue.counters();

    const int first = kelvo_test::connectLoopback(port);
    const int second = kelvo_test::connectLoopback(port);
    ASSERT_TRUE(waitUntil([&] { return counters.open_connections.load() == 2; }, std::chrono::seconds(10)));
    std::vector<int> refused;
    for (int i = 0; i < 3; ++i) refused.push_back(kelvo_test::connectLoopback(port));
    for (int fd : refused) {
        pollfd ready = {fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&ready, 1, 5000));
        char byte;
        EXPECT_EQ(0, recv(fd, &byte, 1, 0));
        close(fd);
    }
    EXPECT_TRUE(waitUntil([&] { return counters.refused_connections.load() == 3; }, std::chrono::seconds(10)))
        << counters.refused_connections.load();
    EXPECT_EQ(1u, countOccurrences(log.since(mark), "WARN Probe connection refused: max_connections (2) are open; 1 "
                                                    "refused since the last warning\n"))
        << log.since(mark);

    close(first);
    ASSERT_TRUE(waitUntil([&] { return counters.open_connections.load() == 1; }, std::chrono::seconds(10)));
    const int third = kelvo_test::connectLoopback(port);
    EXPECT_TRUE(kelvo_test::sendAll(third, "{\"third\":1}\0"s));
    ASSERT_TRUE(waitUntil([&] { return queueSize(intake) == 1; }, std::chrono::seconds(10)));
    close(second);
    close(third);
    EXPECT_TRUE(waitForClosedConnections(mark, 3));
    EXPECT_TRUE(waitUntil([&] { return counters.open_connections.load() == 0; }, std::chrono::seconds(10)));
}

TEST(SocketServer, ServesTwoProbesAtOnceAndNumbersTheirConnections) {
    TestLog& log = TestLog::instance();
    const int port = kelvo_test::freeTcpPort();
    const size_t mark = log.mark();
    Intake* intake = startListener(port);
    const std::string p = std::to_string(port);
    EXPECT_NE(std::string::npos,
              log.since(mark).find("DEBUG Creating server socket\nDEBUG Binding socket on port " + p +
                                   "\nDEBUG Listening socket on port " + p +
                                   "\nDEBUG Agent ready for client connection\n"))
        << log.since(mark);

    const int first = kelvo_test::connectLoopback(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(waitForLog(mark, "DEBUG Starting thread with id: 1 and csock : "));
    const int second = kelvo_test::connectLoopback(port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(waitForLog(mark, "DEBUG Starting thread with id: 2 and csock : "));

    // Both connections are open at once; each message lands as one element,
    // in the order the appends happened.
    EXPECT_TRUE(kelvo_test::sendAll(second, "{\"from\":2}\0"s));
    ASSERT_TRUE(waitUntil([&] { return queueSize(intake) == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(kelvo_test::sendAll(first, "{\"from\":1}\0{\"from\":1,\"n\":2}\0"s));
    ASSERT_TRUE(waitUntil([&] { return queueSize(intake) == 3; }, std::chrono::seconds(10)));
    EXPECT_TRUE(kelvo_test::sendAll(second, "{\"from\":2,\"n\":2}\0"s));
    ASSERT_TRUE(waitUntil([&] { return queueSize(intake) == 4; }, std::chrono::seconds(10)));
    close(first);
    close(second);
    ASSERT_TRUE(waitForClosedConnections(mark, 2));

    EXPECT_EQ((std::vector<std::string>{"{\"from\":2}", "{\"from\":1}", "{\"from\":1,\"n\":2}",
                                        "{\"from\":2,\"n\":2}"}),
              takeOldestFirst(intake->queue));

    const std::string text = log.since(mark);
    EXPECT_EQ(2u, countOccurrences(text, "INFO Client connect from  127.0.0.1:")) << text;
    EXPECT_EQ(2u, countOccurrences(text, "DEBUG Init new thread...\n")) << text;
    EXPECT_EQ(2u, countOccurrences(text, "DEBUG Consuming args\n")) << text;
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(1u, countOccurrences(text, "DEBUG [] Json(s) to be sent : " + std::to_string(n) + "\n"))
            << text;
    // "Agent ready" comes once at start, not once per connection.
    EXPECT_EQ(1u, countOccurrences(text, "Agent ready for client connection")) << text;
}

TEST(SocketServer, LogsThePeerAddressAndPortOfEachConnection) {
    TestLog& log = TestLog::instance();
    const int port = kelvo_test::freeTcpPort();
    startListener(port);
    const size_t mark = log.mark();
    const int probe = kelvo_test::connectLoopback(port);
    ASSERT_GE(probe, 0);
    const std::string line = "INFO Client connect from  127.0.0.1:" + std::to_string(localPort(probe)) + " \n";
    EXPECT_TRUE(waitForLog(mark, line)) << line << log.since(mark);
    close(probe);
    EXPECT_TRUE(waitForClosedConnections(mark, 1));
}

TEST(SocketServer, PortAboveTheSixteenBitRangeBindsItsLowBits) {
    TestLog& log = TestLog::instance();
    const int port = kelvo_test::freeTcpPort();
    const int configured = 65536 + port;
    const size_t mark = log.mark();
    startListener(configured);
    EXPECT_NE(std::string::npos,
              log.since(mark).find("DEBUG Binding socket on port " + std::to_string(configured) + "\n"));
    const int probe = kelvo_test::connectLoopback(port);
    ASSERT_GE(probe, 0);
    EXPECT_TRUE(waitForLog(mark, "INFO Client connect from  127.0.0.1:"));
    close(probe);
    EXPECT_TRUE(waitForClosedConnections(mark, 1));
}

TEST(SocketServer, ConnectionWhoseThreadCannotStartIsClosedAndLaterOnesAreServed) {
    TestLog& log = TestLog::instance();
    const int port = kelvo_test::freeTcpPort();
    Intake* intake = new Intake;
    intake->server = new SocketServer(listenerOn(port), intake->queue, intake->clock, &refuseFirstThread);
    const size_t mark = log.mark();
    startListener(intake, port);

    const int refused = kelvo_test::connectLoopback(port);
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(waitForLog(mark, "ERROR Failed to start thread (Resource temporarily unavailable)\n"))
        << log.since(mark);
    // The listener closed the socket nobody would read: the probe sees the end.
    pollfd ready = {refused, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 5000));
    char byte;
    EXPECT_EQ(0, recv(refused, &byte, 1, 0));
    close(refused);

    const int served = kelvo_test::connectLoopback(port);
    ASSERT_GE(served, 0);
    EXPECT_TRUE(kelvo_test::sendAll(served, "{\"ok\":1}\0"s));
    ASSERT_TRUE(waitUntil([&] { return queueSize(intake) == 1; }, std::chrono::seconds(10)));
    close(served);
    ASSERT_TRUE(waitForClosedConnections(mark, 1));
    const std::string text = log.since(mark);
    EXPECT_NE(std::string::npos, text.find("DEBUG Starting thread with id: 2 and csock : ")) << text;
    EXPECT_EQ(1u, countOccurrences(text, "DEBUG Init new thread...")) << text;
}

// Out of descriptors, accept fails at once for as long as the shortage
// lasts: a probe that is waiting is taken off the backlog with the spare
// descriptor and closed (refused, counted), the reason is warned about once
// per interval, and the loop pauses instead of logging an error per try.
TEST(SocketServer, OutOfDescriptorsRefusesTheWaitingProbeAndWarnsOnceWithTheReason) {
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checker opens a pipe to inspect an object's
    // type; with no descriptor left it reports the connection reader as a
    // bad object.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    TestLog& log = TestLog::instance();
    const int port = kelvo_test::freeTcpPort();
    Intake* intake = startListener(port);
    AgentCounters& counters = intake->queue.counters();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Made before the shortage: a socket is a descriptor too.
    const int first = socket(AF_INET, SOCK_STREAM, 0);
    const int second = socket(AF_INET, SOCK_STREAM, 0);
    const int third = socket(AF_INET, SOCK_STREAM, 0);
    const size_t mark = log.mark();

    // Lower the descriptor limit to the lowest free descriptor, so that no
    // new one can be made. The accept under way has its descriptor already
    // and takes the first probe; every accept after it fails at once with
    // EMFILE for as long as the shortage lasts.
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    const int firstConnected = connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int secondConnected = connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The second probe is refused: its end reads the end of the stream.
    pollfd refused = {second, POLLIN, 0};
    const int refusedReady = poll(&refused, 1, 5000);
    const bool counted = waitUntil([&] { return counters.refused_connections.load() == 1; },
                                   std::chrono::seconds(5));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_EQ(0, firstConnected);
    ASSERT_EQ(0, secondConnected);
    EXPECT_EQ(1, refusedReady);
    EXPECT_TRUE(counted);

    // Once descriptors are free again the listener serves the next probe.
    ASSERT_EQ(0, connect(third, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_TRUE(waitForLog(mark, "DEBUG Starting thread with id: 2 and csock : ")) << log.since(mark);
    const std::string text = log.since(mark);
    EXPECT_EQ(1u, countOccurrences(text, "WARN Probe connection refused: the agent is out of descriptors or "
                                         "memory (accept: Too many open files); "))
        << text;
    EXPECT_EQ(0u, countOccurrences(text, "Error accept()")) << text;
    EXPECT_EQ(0u, countOccurrences(text, "DEBUG Agent ready for client connection\n")) << text;
    EXPECT_EQ(1u, counters.refused_connections.load());
    close(first);
    close(second);
    close(third);
    EXPECT_TRUE(waitForClosedConnections(mark, 2));
}

// Many probes deliver while another thread keeps draining the queue under
// the mutex, as the sender does.
TEST(SocketServerConcurrent, ProbesAppendWhileTheQueueIsDrained) {
    const int port = kelvo_test::freeTcpPort();
    Intake* intake = startListener(port);
    const size_t mark = TestLog::instance().mark();
    const int probes = 6;
    const int perProbe = 200;

    std::atomic<bool> sending(true);
    std::vector<std::string> drained;  // the drainer's until it is joined
    std::atomic<size_t> drainedCount(0);
    std::thread drainer([&] {
        while (sending) {
            const std::vector<std::string> taken = takeOldestFirst(intake->queue);
            drained.insert(drained.end(), taken.begin(), taken.end());
            drainedCount = drained.size();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> senders;
    for (int p = 0; p < probes; ++p) {
        senders.emplace_back([=] {
            const int fd = kelvo_test::connectLoopback(port);
            ASSERT_GE(fd, 0);
            std::string batch;
            for (int m = 0; m < perProbe; ++m)
                batch += "{\"probe\":" + std::to_string(p) + ",\"n\":" + std::to_string(m) + "}" + "\0"s;
            // Uneven writes so that messages straddle reads.
            for (size_t at = 0; at < batch.size(); at += 777)
                EXPECT_TRUE(kelvo_test::sendAll(fd, batch.substr(at, 777)));
            close(fd);
        });
    }
    for (auto& sender : senders) sender.join();
    const size_t total = static_cast<size_t>(probes * perProbe);
    EXPECT_TRUE(waitUntil(
        [&] { return drainedCount + intake->queue.messageCount() >= total; },
        std::chrono::seconds(30)));
    sending = false;
    drainer.join();
    const std::vector<std::string> rest = takeOldestFirst(intake->queue);
    drained.insert(drained.end(), rest.begin(), rest.end());

    EXPECT_TRUE(waitForClosedConnections(mark, probes));
    ASSERT_EQ(total, drained.size());
    // Each probe's messages keep their order.
    std::vector<int> next(probes, 0);
    for (const std::string& message : drained) {
        int probe = -1;
        int n = -1;
        ASSERT_EQ(2, sscanf(message.c_str(), "{\"probe\":%d,\"n\":%d}", &probe, &n)) << message;
        ASSERT_TRUE(probe >= 0 && probe < probes);
        EXPECT_EQ(next[probe], n);
        next[probe] = n + 1;
    }
}

namespace {

// True when the peer has closed `fd` (a read finds the end) within 10 s.
bool closedByPeer(int fd) {
    return waitUntil(
        [&] {
            char byte;
            const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
            return n == 0 || (n == -1 && errno == ECONNRESET);
        },
        std::chrono::seconds(10));
}

}  // namespace

TEST(SocketServerStop, RefusesNewConnectionsAndLetsOpenOnesFinishTheirMessageWithinTheGrace) {
    const int port = kelvo_test::freeTcpPort();
    const size_t mark = TestLog::instance().mark();
    Intake* intake = startListener(port);
    const int idle = kelvo_test::connectLoopback(port);
    const int finishing = kelvo_test::connectLoopback(port);
    const int unfinished = kelvo_test::connectLoopback(port);
    ASSERT_GE(idle, 0);
    ASSERT_GE(finishing, 0);
    ASSERT_GE(unfinished, 0);
    ASSERT_TRUE(kelvo_test::sendAll(finishing, "m1\0par"s));
    ASSERT_TRUE(kelvo_test::sendAll(unfinished, "never ends"s));
    ASSERT_TRUE(waitUntil([&] { return queueSize(intake) == 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&] { return intake->queue.counters().open_connections.load() == 3; },
                          std::chrono::seconds(10)));

    // A grace far longer than the test needs, so that a slow machine does not
    // turn the finished message into a dropped one.
    intake->server->stop(4000);
    ASSERT_TRUE(intake->server->joinWithin(10 * 1000));
    EXPECT_EQ(-1, kelvo_test::connectLoopbackOnce(port));
    ASSERT_TRUE(kelvo_test::sendAll(finishing, "tial\0"s));

    // The idle one and the one whose message is complete close at once; the
    // other at the end of the grace.
    EXPECT_TRUE(closedByPeer(idle));
    EXPECT_TRUE(closedByPeer(finishing));
    EXPECT_TRUE(closedByPeer(unfinished));
    ASSERT_TRUE(waitUntil([&] { return intake->queue.counters().open_connections.load() == 0; },
                          std::chrono::seconds(10)));
    EXPECT_EQ((std::vector<std::string>{"m1", "partial"}), takeOldestFirst(intake->queue));
    EXPECT_TRUE(waitForLog(mark, "bytes of an unfinished message are dropped\n"));
    EXPECT_EQ(1u, countOccurrences(TestLog::instance().since(mark), "at shutdown; 10 bytes of an unfinished"));
    close(idle);
    close(finishing);
    close(unfinished);
    ASSERT_TRUE(waitForClosedConnections(mark, 3));
}

TEST(SocketServerStop, StopBeforeTheListenerRunsEndsItWithoutAccepting) {
    const int port = kelvo_test::freeTcpPort();
    Intake* intake = new Intake;
    liveIntakes[liveIntakeCount++] = intake;
    intake->server = new SocketServer(listenerOn(port), intake->queue, intake->clock);
    intake->server->stop();
    ASSERT_TRUE(intake->server->start());
    ASSERT_TRUE(intake->server->joinWithin(10 * 1000));
    EXPECT_EQ(-1, kelvo_test::connectLoopbackOnce(port));
}

// The grace is timed on the monotonic clock: a step of the wall clock (an
// NTP correction, a hand-set date) neither ends it early nor stretches it.
TEST(SocketServerStop, GraceRunsOnTheMonotonicClockAlone) {
    kelvo_test::FakeClock clock;
    MessageQueue queue(Configuration().max_queue_bytes);
    SocketServer server(listenerOn(1025), queue, clock);
    EXPECT_TRUE(server.keepReading(false));
    server.stop(1000);

    EXPECT_FALSE(server.keepReading(false));  // nothing under way: done at once
    EXPECT_TRUE(server.keepReading(true));
    clock.millis += 3600 * 1000;
    EXPECT_TRUE(server.keepReading(true));
    clock.monotonic += 999;
    EXPECT_TRUE(server.keepReading(true));
    clock.millis -= 7200 * 1000;
    clock.monotonic += 1;
    EXPECT_FALSE(server.keepReading(true));
}
