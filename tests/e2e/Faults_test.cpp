// Faults of the collector, the proxy and the offline folder, met by the real
// binary on loopback. For each: the agent keeps running, data sent after the
// fault has passed still arrives, every loss is logged and counted, and the
// last Accounting line says where every received message went.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/CollectorProcess.h"
#include "support/TestSupport.h"

using kelvo_test::AgentProcess;
using kelvo_test::CollectorProcess;
using kelvo_test::otherFreePort;

namespace {

std::string config(int collectorPort, int agentPort, const std::string& extra = "") {
    return kelvo_test::agentConfig(collectorPort, agentPort, 1, extra);
}

// A collector that reads the start of each request and then resets the
// connection (SO_LINGER 0), as a crashing peer or a middlebox would.
class ResettingCollector {
public:
    explicit ResettingCollector(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = accept(fd_, nullptr, nullptr);
                if (connection == -1) return;  // shut down
                char head[300];
                (void)!recv(connection, head, sizeof head, 0);
                linger reset = {1, 0};
                setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(connection);
                ++resets;
            }
        });
    }
    ~ResettingCollector() { stop(); }
    void stop() {
        if (fd_ == -1) return;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        fd_ = -1;
    }
    std::atomic<int> resets{0};

private:
    int fd_ = -1;
    std::thread thread_;
};

void sendRecords(int agentPort, int first, int count) {
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", std::to_string(count),
                                       "--seq-start", std::to_string(first), "--appkeys", "k"}));
}

// The last Accounting line balances, with `received` messages in all.
void expectBalanced(const AgentProcess& agent, long long received) {
    const auto totals = kelvo_test::lastAccountingTotals(agent.log());
    EXPECT_TRUE(kelvo_test::accountingBalanced(totals)) << agent.log().substr(0, 3000);
    EXPECT_EQ(received, totals.count("received") ? totals.at("received") : -1);
}

// Stops the agent with SIGTERM; it must exit 0 with a balanced last line.
void stopAgent(AgentProcess& agent, long long received) {
    agent.signal(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(30)));
    expectBalanced(agent, received);
}

}  // namespace

// The collector's port first holds a faulty peer, then the real collector.
TEST(AgentFaults, CollectorFaultKeepsItsBatchesAndEveryRecordArrivesOnce) {
    REQUIRE_TOOLS();
    enum Fault { Refusing, Resetting, Answering500 };
    struct Case {
        const char* name;
        Fault fault;
        const char* logged;  // the line of the loss
    } cases[] = {
        {"refusing", Refusing, "ERROR Failed to send data to Kelvo platform error [Couldn't connect to server]"},
        {"resetting mid-body", Resetting, "ERROR Failed to send data to Kelvo platform error ["},
        {"answering 500", Answering500, "WARN Kelvo platform refused data with HTTP status 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int collectorPort = kelvo_test::freeTcpPort();
        const int agentPort = otherFreePort(collectorPort);
        std::unique_ptr<ResettingCollector> resetting;
        std::unique_ptr<CollectorProcess> failing;
        if (c.fault == Resetting) resetting.reset(new ResettingCollector(collectorPort));
        if (c.fault == Answering500) {
            CollectorProcess::Options options;
            options.port = collectorPort;
            options.status = 500;
            failing.reset(new CollectorProcess(options));
        }
        AgentProcess agent;
        agent.writeConfig(config(collectorPort, agentPort));
        agent.start();
        ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

        sendRecords(agentPort, 1, 5);
        ASSERT_TRUE(agent.waitForLog(c.logged, std::chrono::seconds(20))) << agent.log().substr(0, 3000);
        // Kept for a later attempt, not lost: an Accounting line after the
        // failed upload says so (the delivery thread's attempt may end after
        // its cycle's line).
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] {
                const auto totals = kelvo_test::lastAccountingTotals(agent.log());
                return totals.count("mapped") && totals.at("mapped") == 5 && totals.at("batches_kept") >= 1;
            },
            std::chrono::seconds(20)))
            << agent.log().substr(0, 3000);
        expectBalanced(agent, 5);
        if (resetting) {
            // The agent may see the reset before the collector's thread
            // counts it: read the count once that thread has ended.
            resetting->stop();
            EXPECT_GE(resetting->resets.load(), 1);
        }

        resetting.reset();
        failing.reset();
        CollectorProcess::Options options;
        options.port = collectorPort;
        CollectorProcess collector(options);
        sendRecords(agentPort, 6, 5);
        // The kept batch is sent again once the collector is back: every
        // record arrives, each once.
        ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequenceCounts().size() >= 10; },
                                          std::chrono::seconds(30)))
            << agent.log().substr(0, 3000);
        EXPECT_TRUE(agent.running());
        const auto found = collector.sequenceCounts();
        for (long seq = 1; seq <= 10; ++seq) EXPECT_EQ(1, found.count(seq) ? found.at(seq) : 0) << seq;
        stopAgent(agent, 10);
    }
}

TEST(AgentFaults, ProxyThatIsDownKeepsEachBatchAndTheAgentRunsOn) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    const int proxyPort = otherFreePort(collector.port());
    int agentPort = otherFreePort(proxyPort);
    while (agentPort == collector.port()) agentPort = otherFreePort(proxyPort);
    AgentProcess agent;
    agent.writeConfig(config(collector.port(), agentPort,
                             "proxy_host = \"127.0.0.1\";\nproxy_port = " + std::to_string(proxyPort) + ";\n"));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

    for (int burst = 0; burst < 2; ++burst) {
        sendRecords(agentPort, 1 + 4 * burst, 4);
        // An Accounting line after the burst's batch was kept.
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] {
                const auto totals = kelvo_test::lastAccountingTotals(agent.log());
                return totals.count("mapped") && totals.at("mapped") == 4 * (burst + 1) &&
                       totals.at("batches_kept") >= burst + 1;
            },
            std::chrono::seconds(20)))
            << agent.log().substr(0, 3000);
    }
    EXPECT_TRUE(agent.running());
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("ERROR Failed to send data to Kelvo platform error [")) << log;
    EXPECT_GE(kelvo_test::lastAccountingTotals(log).at("batches_kept"), 2);
    EXPECT_EQ(0u, collector.batches().size());
    stopAgent(agent, 8);
}

// The offline folder is a small tmpfs in the agent's own mount namespace:
// read-only first, or too small; once the test remounts it writable and
// larger, the messages kept in the queue are written.
TEST(AgentFaults, OfflineFolderUnwritableOrFullKeepsMessagesQueuedUntilItRecovers) {
    REQUIRE_TOOLS();
    struct Case {
        const char* name;
        const char* mountOptions;
        const char* logged;
        int records;
    } cases[] = {
        {"read-only", "size=64k,ro", "ERROR Cannot open offline file ", 5},
        {"full", "size=64k", "ERROR Cannot write offline file ", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent;
        const int agentPort = kelvo_test::freeTcpPort();
        const std::string folder = agent.workDir() + "/offline";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
        agent.addMountCommand("mount -t tmpfs -o " + std::string(c.mountOptions) + " tmpfs " + folder);
        agent.writeConfig(config(otherFreePort(agentPort), agentPort,
                                 "offline = 1;\noffline_log_dir = \"" + folder + "\";\n"));
        agent.start();
        ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log() << agent.stderrText();

        sendRecords(agentPort, 1, c.records);
        ASSERT_TRUE(agent.waitForLog(c.logged, std::chrono::seconds(20))) << agent.log().substr(0, 3000);
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] {
                const auto totals = kelvo_test::lastAccountingTotals(agent.log());
                return totals.count("received") && totals.at("received") == c.records && totals.at("queued") > 0;
            },
            std::chrono::seconds(20)))
            << agent.log().substr(0, 3000);
        expectBalanced(agent, c.records);
        EXPECT_TRUE(agent.running());

        // Free the folder inside the agent's namespace: writable and larger.
        const std::string fix = "nsenter -t " + std::to_string(agent.pid()) + " -m mount -o remount,rw,size=4m " +
                                folder;
        ASSERT_EQ(0, system(fix.c_str())) << fix;
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] {
                const auto totals = kelvo_test::lastAccountingTotals(agent.log());
                return totals.count("queued") && totals.at("queued") == 0;
            },
            std::chrono::seconds(20)))
            << agent.log().substr(0, 3000);
        stopAgent(agent, c.records);
        const auto totals = kelvo_test::lastAccountingTotals(agent.log());
        EXPECT_EQ(c.records, totals.at("stored_offline"));
    }
}

namespace {

// Accounting lines logged so far: one per cycle.
size_t accountingLines(const AgentProcess& agent) {
    return kelvo_test::countOccurrences(agent.log(), "INFO Accounting: cycle=");
}

std::string tail(const AgentProcess& agent) {
    const std::string log = agent.log();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

long long total(const AgentProcess& agent, const std::string& key) {
    const auto totals = kelvo_test::lastAccountingTotals(agent.log());
    return totals.count(key) ? totals.at(key) : -1;
}

void expectEachOnce(const CollectorProcess& collector, long count) {
    const std::map<long, int> found = collector.sequenceCounts();
    EXPECT_EQ(static_cast<size_t>(count), found.size());
    for (long seq = 1; seq <= count; ++seq)
        EXPECT_EQ(1, found.count(seq) ? found.at(seq) : 0) << "seq " << seq;
}

}  // namespace

// A collector that accepts and never answers for several intervals holds
// only the delivery thread: cycles and their Accounting lines go on, what
// waits goes to the spool within an interval, the probe queue drops nothing,
// and everything arrives once the collector answers.
TEST(AgentFaults, ACollectorHangingForSeveralIntervalsHoldsNeitherTheCyclesNorTheQueue) {
    REQUIRE_TOOLS();
    std::unique_ptr<kelvo_test::SilentListener> silent(new kelvo_test::SilentListener());
    const int collectorPort = silent->port();
    const int agentPort = otherFreePort(collectorPort);
    AgentProcess agent;
    agent.writeConfig(config(collectorPort, agentPort, "max_queue_bytes = 200000;\nretry_max_interval = 2;\n"));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

    sendRecords(agentPort, 1, 50);
    ASSERT_TRUE(agent.waitForLog("Sending data to Kelvo platform", std::chrono::seconds(20))) << agent.log();
    const size_t linesAtHang = accountingLines(agent);
    // About eight seconds of steady traffic, well within the queue, while
    // the upload hangs.
    std::thread probe([&] {
        EXPECT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", "800", "--rate", "100",
                                           "--seq-start", "51", "--appkeys", "k"}));
    });
    probe.join();
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return total(agent, "mapped") == 850; }, std::chrono::seconds(20)))
        << tail(agent);
    EXPECT_GE(accountingLines(agent), linesAtHang + 5) << "the cycles went on";
    EXPECT_EQ(0, total(agent, "dropped_queue_full"));
    EXPECT_GE(total(agent, "batches_spilled"), 1);
    // Every record mapped more than an interval ago is on disk.
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return total(agent, "spool_records") == 850; },
                                      std::chrono::seconds(10)))
        << agent.log().substr(0, 3000);
    EXPECT_TRUE(kelvo_test::accountingBalanced(kelvo_test::lastAccountingTotals(agent.log())));

    silent.reset();
    CollectorProcess::Options options;
    options.port = collectorPort;
    CollectorProcess collector(options);
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 850; },
                                      std::chrono::seconds(30)))
        << agent.log().substr(0, 3000);
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return total(agent, "spool_batches") == 0; }, std::chrono::seconds(10)));
    expectEachOnce(collector, 850);
    stopAgent(agent, 850);
}

// A kill -9 while the collector hangs loses no record that was mapped: with
// "on_failure" once the next cycle has spilled it, with "always" as soon as
// its cycle has handed it over. The next start delivers them all, once.
TEST(AgentFaults, AKillDuringAHangLosesNoMappedRecord) {
    REQUIRE_TOOLS();
    struct Case {
        const char* name;
        const char* settings;
        size_t cyclesAfter;  // Accounting lines to wait for after the one that mapped the last record
    } cases[] = {
        {"on_failure, a cycle after", "", 1},
        {"always, right after its cycle", "spool_policy = \"always\";\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<kelvo_test::SilentListener> silent(new kelvo_test::SilentListener());
        const int collectorPort = silent->port();
        const int agentPort = otherFreePort(collectorPort);
        AgentProcess agent;
        agent.writeConfig(config(collectorPort, agentPort, std::string(c.settings) + "retry_max_interval = 2;\n"));
        agent.start();
        ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
        sendRecords(agentPort, 1, 100);
        ASSERT_TRUE(agent.waitForLog("Sending data to Kelvo platform", std::chrono::seconds(20))) << agent.log();
        sendRecords(agentPort, 101, 200);
        size_t mappedAt = 0;
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] {
                if (total(agent, "mapped") != 300) return false;
                if (mappedAt == 0) mappedAt = accountingLines(agent);
                return accountingLines(agent) >= mappedAt + c.cyclesAfter;
            },
            std::chrono::seconds(20)))
            << agent.log().substr(0, 3000);
        agent.kill();

        silent.reset();
        CollectorProcess::Options options;
        options.port = collectorPort;
        CollectorProcess collector(options);
        agent.start();
        ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 300; },
                                          std::chrono::seconds(30)))
            << agent.log();
        stopAgent(agent, 0);
        expectEachOnce(collector, 300);
    }
}
