// The agent's bounds and the listener's mended faults, through the real
// binary: a probe that never ends its message, probes that hang up in the
// middle of one, more connections than max_connections, an agent_port out
// of range, a send_interval of 0, a bind address, logger.properties files
// that cannot be used, many unfinished messages against max_pending_bytes,
// a message that falls silent, and a low descriptor limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/CollectorProcess.h"
#include "support/TestSupport.h"

using namespace std::string_literals;
using kelvo_test::AgentProcess;
using kelvo_test::CollectorProcess;
using kelvo_test::countOccurrences;

namespace {

// Resident memory of a process in kB (VmRSS), or -1.
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

std::string uploadConfig(int collectorPort, int agentPort) {
    return "protocol = \"http\";\nurl = \"127.0.0.1\";\nport = \"" + std::to_string(collectorPort) +
           "\";\nagent_port = " + std::to_string(agentPort) + ";\nsend_interval = 1;\nsystem_sample_enable = 0;\n";
}

// Transactions with this request URI (the transaction's code) among the
// collector's batches.
size_t transactionsWithUri(const CollectorProcess& collector, const std::string& uri) {
    size_t count = 0;
    for (const Json::Value& entry : collector.batches())
        for (const Json::Value& transaction : entry["batch"]["transactions"])
            if (transaction["code"].asString() == uri) ++count;
    return count;
}

std::string record(const std::string& uri) {
    return "{\"appkey\":\"limits\",\"request_method\":\"GET\",\"request_uri\":\"" + uri +
           "\",\"script_name\":\"/index.php\",\"status_code\":\"200\"}";
}

// Waits until the agent (logging at INFO) accepts connections on `port`.
bool listening(int port) {
    return kelvo_test::waitUntil(
        [&] {
            const int fd = kelvo_test::connectLoopback(port);
            if (fd < 0) return false;
            close(fd);
            return true;
        },
        std::chrono::seconds(10));
}

}  // namespace

// A probe that sent 1 GiB without a NUL used to have all of it buffered.
TEST(AgentLimits, EndlessMessageIsDroppedAtMaxMessageBytesAndTheAgentServesOn) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig(uploadConfig(collector.port(), port) + "max_message_bytes = 1048576;\n");
    // Not at DEBUG: the reader logs every chunk it reads there.
    agent.writeLoggerProperties(kelvo_test::loggerProperties(agent.logPath(), "INFO"));
    agent.start();
    ASSERT_TRUE(listening(port)) << agent.log();

    const int endless = kelvo_test::connectLoopback(port);
    ASSERT_GE(endless, 0);
    const std::string chunk(1 << 20, 'x');
    long peakKilobytes = 0;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(kelvo_test::sendAll(endless, chunk)) << i;
        peakKilobytes = std::max(peakKilobytes, residentKilobytes(agent.pid()));
    }
    ASSERT_TRUE(agent.waitForLog(
        "WARN Message from 127.0.0.1:" ))
        << agent.log();
    EXPECT_NE(std::string::npos,
              agent.log().find(" longer than max_message_bytes (1048576) dropped; 1 such messages dropped since "
                               "the last warning\n"))
        << agent.log();
    // The connection stays usable: the next message on it is kept.
    ASSERT_TRUE(kelvo_test::sendAll(endless, "\0"s + record("/same-connection") + "\0"s));
    close(endless);

    const int next = kelvo_test::connectLoopback(port);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(kelvo_test::sendAll(next, record("/after-the-flood") + "\0"s));
    close(next);
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            return transactionsWithUri(collector, "/after-the-flood") == 1 &&
                   transactionsWithUri(collector, "/same-connection") == 1;
        },
        std::chrono::seconds(20)))
        << agent.log();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(1u, countOccurrences(agent.log(), "longer than max_message_bytes")) << agent.log();
    if (!kelvo_test::sanitizedBuild()) {
        EXPECT_GT(peakKilobytes, 0);
        EXPECT_LT(peakKilobytes, 200 * 1024) << "VmRSS peak " << peakKilobytes << " kB";
    }
}

TEST(AgentLimits, ProbesThatHangUpInTheMiddleOfAMessageCostNothingElse) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig(uploadConfig(collector.port(), port));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

    const std::string cut = record("/cut");
    for (int i = 0; i < 20; ++i) {
        const int probe = kelvo_test::connectLoopback(port);
        ASSERT_GE(probe, 0);
        // Whole messages first, then a part of one: the whole ones count.
        std::string bytes = record("/whole") + "\0"s + cut.substr(0, static_cast<size_t>(i) * cut.size() / 20);
        ASSERT_TRUE(kelvo_test::sendAll(probe, bytes));
        if (i % 2 == 1) {
            // Half of them reset instead of closing.
            linger abort = {1, 0};
            setsockopt(probe, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(probe);
    }
    ASSERT_TRUE(agent.waitForLogCount("DEBUG [] Closing client socket ...\n", 20)) << agent.log();
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return transactionsWithUri(collector, "/whole") >= 20; },
                                      std::chrono::seconds(20)));
    EXPECT_EQ(20u, transactionsWithUri(collector, "/whole"));
    EXPECT_EQ(0u, transactionsWithUri(collector, "/cut"));
    EXPECT_TRUE(agent.running());
}

// 2000 probes at once against max_connections = 500: 500 are served, the
// rest are closed at once, counted and warned about once per interval.
TEST(AgentLimits, ConnectionsBeyondMaxConnectionsAreRefusedAndTheAgentServesOn) {
    const int total = 2000;
    const int limit = 500;
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit raised = saved;
    if (raised.rlim_cur < 8192) raised.rlim_cur = std::min<rlim_t>(8192, raised.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    if (raised.rlim_cur < static_cast<rlim_t>(total + 100)) GTEST_SKIP() << "too few descriptors";

    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig("agent_port = " + std::to_string(port) + ";\nsend_interval = 3600;\nmax_connections = " +
                      std::to_string(limit) + ";\n");
    agent.start();
    ASSERT_TRUE(agent.waitForLog("DEBUG Agent ready for client connection\n")) << agent.log();

    std::vector<pollfd> probes;
    for (int i = 0; i < total; ++i) {
        const int fd = kelvo_test::connectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        probes.push_back(pollfd{fd, POLLIN, 0});
    }
    // The refused ones read end of stream (or a reset); the served ones
    // stay quiet.
    int ended = 0;
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            for (pollfd& probe : probes) probe.revents = 0;
            ended = poll(probes.data(), probes.size(), 0);
            return ended >= total - limit;
        },
        std::chrono::seconds(60)))
        << ended;
    ASSERT_TRUE(agent.waitForLogCount("INFO Client connect from  127.0.0.1:", limit, std::chrono::seconds(60)));
    EXPECT_EQ(total - limit, poll(probes.data(), probes.size(), 200));
    const std::string log = agent.log();
    EXPECT_EQ(1u, countOccurrences(log, "WARN Probe connection refused: max_connections (500) are open; 1 "
                                        "refused since the last warning\n"))
        << log.substr(0, 4000);
    EXPECT_EQ(static_cast<size_t>(limit), countOccurrences(log, "INFO Client connect from  127.0.0.1:"));

    // Once the served ones hang up, new probes are served again.
    for (pollfd& probe : probes) close(probe.fd);
    ASSERT_TRUE(agent.waitForLogCount("DEBUG [] Closing client socket ...\n", limit, std::chrono::seconds(60)));
    const int later = kelvo_test::connectLoopback(port);
    ASSERT_GE(later, 0);
    ASSERT_TRUE(agent.waitForLogCount("INFO Client connect from  127.0.0.1:", limit + 1, std::chrono::seconds(30)))
        << agent.log().substr(0, 4000);
    close(later);
    EXPECT_TRUE(agent.running());
    setrlimit(RLIMIT_NOFILE, &saved);
}

// agent_port 70000 used to listen on 4464 while the banner showed 70000.
TEST(AgentLimits, AgentPortOutOfRangeWarnsAndTheDefaultPortApplies) {
    AgentProcess agent;
    agent.writeConfig("agent_port = 70000;\nsend_interval = 3600;\n");
    agent.start();
    // Another agent on this host may hold 1025; binding it is what counts.
    ASSERT_TRUE(agent.waitForLog("DEBUG Binding socket on port 1025\n")) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("WARN Configuration setting agent_port = 70000 is not a port from 1 to "
                                          "65535; the default 1025 applies\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("INFO *** Kelvo Agent Port : 1025 \n")) << log;
    EXPECT_EQ(std::string::npos, log.find("70000 \n")) << log;
}

// send_interval 0 used to make the sender cycle without pause.
TEST(AgentLimits, SendIntervalZeroWarnsAndCyclesOncePerSecond) {
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig("agent_port = " + std::to_string(port) + ";\nsend_interval = 0;\noffline = 1;\n"
                      "offline_log_dir = \"" + agent.workDir() + "\";\n");
    agent.start();
    ASSERT_TRUE(agent.waitForLogCount("OFFLINE MODE ->finish writing Transaction", 2, std::chrono::seconds(20)))
        << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos,
              log.find("WARN Configuration setting send_interval = 0 is below 1 second; 1 applies\n"))
        << log;
    // A sender without pause would have run thousands of cycles by now.
    EXPECT_LT(countOccurrences(log, "OFFLINE MODE ->finish writing Transaction"), 30u);
}

TEST(AgentLimits, ListensOnTheBindAddressOnly) {
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig("agent_port = " + std::to_string(port) +
                      ";\nsend_interval = 3600;\nagent_bind_address = \"127.0.0.2\";\n");
    agent.start();
    ASSERT_TRUE(agent.waitForLog("DEBUG Agent ready for client connection\n")) << agent.log();
    EXPECT_NE(std::string::npos, agent.log().find("INFO Probe listener address 127.0.0.2 port ")) << agent.log();
    EXPECT_EQ(-1, kelvo_test::connectLoopbackOnce(port));

    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ASSERT_EQ(0, connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_TRUE(kelvo_test::sendAll(probe, "{}\0"s));
    EXPECT_TRUE(agent.waitForLog("DEBUG [] Json(s) to be sent : 1\n")) << agent.log();
    close(probe);
    EXPECT_TRUE(agent.waitForLog("DEBUG [] Closing client socket ...\n"));
}

// A logger.properties that was empty, garbled or named a file that cannot
// be opened used to leave the agent running without any log.
TEST(AgentLimits, UnusableLoggerPropertiesLogToStandardError) {
    struct Case {
        const char* name;
        std::string properties;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"no appender", "log4cpp.rootCategory=DEBUG\nlog4cpp.category.kelvo-agent=DEBUG\n",
         "no appender for the kelvo-agent category or the root"},
        {"garbled", "log4cpp.rootCategory=DEBUG, A\nlog4cpp.appender.A=NoSuchAppender\n", ""},
        {"a file that cannot be opened",
         "log4cpp.rootCategory=DEBUG, A\nlog4cpp.appender.A=FileAppender\n"
         "log4cpp.appender.A.fileName=/nonexistent-folder/agent.log\n"
         "log4cpp.appender.A.layout=BasicLayout\n",
         "appender A cannot open /nonexistent-folder/agent.log: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent;
        agent.writeLoggerProperties(c.properties);
        agent.writeConfig("agent_port = " + std::to_string(kelvo_test::freeTcpPort()) + ";\nsend_interval = 3600;\n");
        agent.start();
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] { return agent.stderrText().find("INFO kelvo-agent: Launching Server ...") != std::string::npos; },
            std::chrono::seconds(10)))
            << agent.stderrText() << agent.stdoutText();
        const std::string text = agent.stderrText();
        EXPECT_NE(std::string::npos, text.find("kelvo-agent: cannot use the log properties file /etc/kelvo/"
                                               "logger.properties (" + std::string(c.reason)))
            << text;
        EXPECT_NE(std::string::npos, text.find("); logging to standard error\n")) << text;
        EXPECT_NE(std::string::npos, text.find(" INFO kelvo-agent: Agent version : ")) << text;
        EXPECT_EQ(std::string::npos, text.find(" DEBUG ")) << text;
        EXPECT_TRUE(agent.running());
    }
}

namespace {

// The totals of the agent's latest Accounting line once `ready` holds for
// them, or the last ones seen after 30 s.
std::map<std::string, long long> totalsWhen(const AgentProcess& agent,
                                            const std::function<bool(const std::map<std::string, long long>&)>& ready) {
    std::map<std::string, long long> totals;
    kelvo_test::waitUntil(
        [&] {
            totals = kelvo_test::lastAccountingTotals(agent.log());
            return !totals.empty() && ready(totals);
        },
        std::chrono::seconds(30));
    return totals;
}

// Reads until the agent closes the connection: true when it did within 10 s.
bool closedByAgent(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    char buffer[256];
    for (;;) {
        if (poll(&ready, 1, 10000) != 1) return false;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

}  // namespace

// 30 probes each holding 15 MiB without a NUL took the agent to 486 MB with
// max_queue_bytes = 1 MB: the unfinished messages were outside every bound.
// Now they share max_pending_bytes; what does not fit is dropped as too
// large, and a complete message from another probe still goes through.
TEST(AgentLimits, UnfinishedMessagesOfAllConnectionsStayWithinMaxPendingBytes) {
    REQUIRE_TOOLS();
    const long long bound = 16 << 20;
    CollectorProcess collector;
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig(uploadConfig(collector.port(), port) + "max_queue_bytes = 1048576;\nmax_pending_bytes = " +
                      std::to_string(bound) + ";\n");
    agent.writeLoggerProperties(kelvo_test::loggerProperties(agent.logPath(), "INFO"));
    agent.start();
    ASSERT_TRUE(listening(port)) << agent.log();
    const long baseline = residentKilobytes(agent.pid());

    // Each more than the bound / 30, all of them together 15 times the bound.
    const int probes = 30;
    const std::string chunk(1 << 20, 'x');
    std::vector<int> holders;
    long peakKilobytes = 0;
    for (int i = 0; i < probes; ++i) holders.push_back(kelvo_test::connectLoopback(port));
    for (int megabyte = 0; megabyte < 8; ++megabyte) {
        for (int fd : holders) ASSERT_TRUE(kelvo_test::sendAll(fd, chunk)) << megabyte;
        peakKilobytes = std::max(peakKilobytes, residentKilobytes(agent.pid()));
    }
    const int other = kelvo_test::connectLoopback(port);
    ASSERT_TRUE(kelvo_test::sendAll(other, record("/complete") + "\0"s));
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return transactionsWithUri(collector, "/complete") == 1; },
                                      std::chrono::seconds(20)))
        << agent.log();
    peakKilobytes = std::max(peakKilobytes, residentKilobytes(agent.pid()));

    // The holders that kept their room hold at most the bound; the others
    // were dropped, and every one of them is counted. The readers of 30
    // connections drain 240 MB that the kernel took in, on a busy machine
    // in seconds: the line to look at is one that shows the drops and the
    // room the holders kept.
    std::map<std::string, long long> totals = totalsWhen(agent, [&](const std::map<std::string, long long>& t) {
        return t.at("received") >= probes - 2 && t.at("pending_bytes") > 0;
    });
    EXPECT_GE(totals["dropped_too_large"], probes - 2) << agent.log();
    EXPECT_LE(totals["pending_bytes"], bound) << agent.log();
    EXPECT_GT(totals["pending_bytes"], 0) << agent.log();
    EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
    EXPECT_NE(std::string::npos,
              agent.log().find("WARN Message from 127.0.0.1:")) << agent.log();
    EXPECT_NE(std::string::npos,
              agent.log().find(" dropped: the unfinished messages of all connections would pass max_pending_bytes "
                               "(16777216); "))
        << agent.log();
    if (!kelvo_test::sanitizedBuild()) {
        std::cout << "RSS baseline " << baseline << " kB, peak " << peakKilobytes << " kB\n";
        // Besides the room the holders keep: 31 read buffers and stacks
        // (about 5 MB). The buffers each long message grew out of must not
        // stay behind in the heap (they did: 10 - 25 MB more).
        EXPECT_LT(peakKilobytes - baseline, bound / 1024 + 12 * 1024);
    }

    // Once they hang up, the room is back.
    for (int fd : holders) close(fd);
    close(other);
    totals = totalsWhen(agent, [](const std::map<std::string, long long>& t) { return t.at("pending_bytes") == 0; });
    EXPECT_EQ(0, totals["pending_bytes"]) << agent.log();
    EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
}

// A probe that stops in the middle of a message is closed once the message
// had no byte for partial_message_timeout, and the message counted; a probe
// that is silent between two messages is kept, however long it waits.
TEST(AgentLimits, SilentUnfinishedMessageClosesItsConnectionAndAnIdleConnectionStays) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig(uploadConfig(collector.port(), port) + "partial_message_timeout = 1;\n");
    agent.writeLoggerProperties(kelvo_test::loggerProperties(agent.logPath(), "INFO"));
    agent.start();
    ASSERT_TRUE(listening(port)) << agent.log();

    const int idle = kelvo_test::connectLoopback(port);
    const int unfinished = kelvo_test::connectLoopback(port);
    ASSERT_TRUE(kelvo_test::sendAll(idle, record("/before-the-pause") + "\0"s));
    ASSERT_TRUE(kelvo_test::sendAll(unfinished, record("/whole") + "\0"s + record("/cut").substr(0, 40)));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(closedByAgent(unfinished)) << agent.log();
    const auto closedAfter = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(closedAfter, std::chrono::milliseconds(900));
    close(unfinished);

    // Twice the timeout later, the idle probe is still served.
    struct timespec pause = {2, 0};
    nanosleep(&pause, nullptr);
    pollfd open = {idle, POLLIN, 0};
    EXPECT_EQ(0, poll(&open, 1, 0));
    ASSERT_TRUE(kelvo_test::sendAll(idle, record("/after-the-pause") + "\0"s));
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return transactionsWithUri(collector, "/after-the-pause") == 1; },
                                      std::chrono::seconds(20)))
        << agent.log();
    close(idle);

    std::map<std::string, long long> totals =
        totalsWhen(agent, [](const std::map<std::string, long long>& t) { return t.at("mapped") == 3; });
    EXPECT_EQ(1, totals["dropped_unfinished"]) << agent.log();
    EXPECT_EQ(3, totals["received"]);
    EXPECT_EQ(0, totals["pending_bytes"]);
    EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
    EXPECT_EQ(0u, transactionsWithUri(collector, "/cut"));
    EXPECT_EQ(1u, countOccurrences(agent.log(), "WARN Connection from 127.0.0.1:")) << agent.log();
    EXPECT_NE(std::string::npos, agent.log().find(" closed: its unfinished message (40 bytes) got no byte for "
                                                  "partial_message_timeout (1 s) and is dropped; 1 such messages "
                                                  "dropped since the last warning\n"))
        << agent.log();
}

// Under a descriptor limit of 256 (the agent's own: ulimit in its shell) and
// 400 probes: a soft limit below the hard one is raised at start and every
// probe is served; a hard limit of 256 is warned about at start, the probes
// past it are refused and counted with one warning per interval giving the
// reason (accept used to log "Error accept()" every 100 ms, count nothing
// and leave them waiting), and once the probes hang up, later ones are
// served again.
TEST(AgentLimits, DescriptorLimitIsRaisedOrWarnedAboutAndProbesPastItAreRefused) {
    const int total = 400;
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit raised = saved;
    if (raised.rlim_cur < 4096) raised.rlim_cur = std::min<rlim_t>(4096, raised.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    if (raised.rlim_cur < static_cast<rlim_t>(total + 100) || saved.rlim_max < 1100)
        GTEST_SKIP() << "too few descriptors";

    struct Case {
        const char* name;
        const char* ulimit;
        bool refusals;
    };
    const std::vector<Case> cases = {
        {"soft limit 256 below a higher hard limit", "ulimit -S -n 256", false},
        {"hard limit 256", "ulimit -n 256", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusals && kelvo_test::sanitizedBuild()) {
            // The sanitizer runtimes need descriptors of their own.
            std::cout << "[  SKIPPED ] " << c.name << " under a sanitizer\n";
            continue;
        }
        AgentProcess agent;
        const int port = kelvo_test::freeTcpPort();
        agent.writeConfig("agent_port = " + std::to_string(port) + ";\nsend_interval = 1;\noffline = 1;\n"
                          "offline_log_dir = \"" + agent.workDir() + "/\";\n");
        agent.writeLoggerProperties(kelvo_test::loggerProperties(agent.logPath(), "INFO"));
        agent.addMountCommand(c.ulimit);
        agent.start();
        ASSERT_TRUE(listening(port)) << agent.log();

        std::vector<pollfd> probes;
        for (int i = 0; i < total; ++i) {
            const int fd = kelvo_test::connectLoopback(port);
            ASSERT_GE(fd, 0) << i;
            probes.push_back(pollfd{fd, POLLIN, 0});
        }
        // Refused probes read the end of the stream; served ones stay quiet.
        int ended = 0;
        const bool settled = kelvo_test::waitUntil(
            [&] {
                for (pollfd& probe : probes) probe.revents = 0;
                ended = poll(probes.data(), probes.size(), 0);
                const std::map<std::string, long long> totals = kelvo_test::lastAccountingTotals(agent.log());
                return !totals.empty() && totals.at("refused_connections") == ended &&
                       (c.refusals ? ended > 0 : true);
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(settled) << ended << "\n" << agent.log().substr(0, 6000);
        const std::string log = agent.log();
        if (c.refusals) {
            EXPECT_NE(std::string::npos, log.find("WARN The descriptor limit (256) is below max_connections (1024) "
                                                  "plus 32 for the agent's own files and sockets"))
                << log;
            EXPECT_GT(ended, 100);
            EXPECT_LT(ended, total - 150);
            const size_t warnings = countOccurrences(
                log, "WARN Probe connection refused: the agent is out of descriptors or memory (accept: Too many "
                     "open files); ");
            EXPECT_GE(warnings, 1u) << log;
            EXPECT_LE(warnings, 10u) << log;
        } else {
            EXPECT_NE(std::string::npos, log.find("INFO Descriptor limit raised from 256 to ")) << log;
            EXPECT_EQ(std::string::npos, log.find("WARN The descriptor limit")) << log;
            EXPECT_EQ(0, ended);
        }
        EXPECT_EQ(0u, countOccurrences(log, "Error accept()")) << log;

        // Once they hang up, a later probe is served.
        for (pollfd& probe : probes) close(probe.fd);
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] {
                const std::map<std::string, long long> totals = kelvo_test::lastAccountingTotals(agent.log());
                return !totals.empty() && totals.at("refused_connections") == ended;
            },
            std::chrono::seconds(30)));
        const int later = kelvo_test::connectLoopback(port);
        ASSERT_TRUE(kelvo_test::sendAll(later, record("/later") + "\0"s));
        std::map<std::string, long long> totals =
            totalsWhen(agent, [](const std::map<std::string, long long>& t) { return t.at("stored_offline") == 1; });
        close(later);
        EXPECT_EQ(1, totals["stored_offline"]) << agent.log().substr(0, 6000);
        EXPECT_EQ(ended, totals["refused_connections"]);
        EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}
