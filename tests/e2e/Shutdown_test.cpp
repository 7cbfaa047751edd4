// Shutdown of the real binary on SIGTERM and SIGINT: everything queued is
// sent (or written offline) once, within shutdown_timeout, what is not
// delivered by then is in the spool (delivered after a restart), with one
// line saying what was delivered, kept and lost, and exit status 0; a second
// signal ends the process at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery/Spool.h"
#include "support/CollectorProcess.h"
#include "support/TestSupport.h"

using kelvo_test::AgentProcess;
using kelvo_test::CollectorProcess;
using kelvo_test::otherFreePort;
using kelvo_test::SilentListener;
using namespace std::string_literals;

namespace {

std::string config(int collectorPort, int agentPort, const std::string& extra = "") {
    return kelvo_test::agentConfig(collectorPort, agentPort, 3600, extra);
}

// Starts the agent and sends `count` records under key "k"; returns when
// the agent has queued them all.
void startAndQueue(AgentProcess& agent, int agentPort, int count) {
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    if (count == 0) return;
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", std::to_string(count),
                                       "--appkeys", "k"}));
    ASSERT_TRUE(agent.waitForLog("Json(s) to be sent : " + std::to_string(count) + "\n", std::chrono::seconds(30)))
        << agent.log().substr(0, 2000);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(AgentShutdown, SigtermWithAThousandRecordsQueuedDeliversEachOnceAndExitsZero) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    AgentProcess agent;
    const int agentPort = otherFreePort(collector.port());
    agent.writeConfig(config(collector.port(), agentPort));
    startAndQueue(agent, agentPort, 1000);
    // A probe in the middle of a message: its complete message is queued, the
    // unfinished one dropped when the grace ends.
    const int probe = kelvo_test::connectLoopback(agentPort);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(kelvo_test::sendAll(probe, "\0{\"appkey\":\"k\",\"request_uri\":\"/cut"s));
    ASSERT_TRUE(agent.waitForLog("Json(s) to be sent : 1001\n")) << agent.log().substr(0, 2000);

    agent.signal(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(30)));
    close(probe);

    const auto found = collector.sequenceCounts();
    EXPECT_EQ(1000u, found.size());
    for (long seq = 1; seq <= 1000; ++seq) EXPECT_EQ(1, found.count(seq) ? found.at(seq) : 0) << seq;
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos,
              log.find("INFO SIGTERM received; the agent stops accepting connections and sends what it queued "
                       "within 10 s\n"));
    EXPECT_NE(std::string::npos, log.find("bytes of an unfinished message are dropped\n")) << log.substr(0, 2000);
    EXPECT_NE(std::string::npos,
              log.find("INFO Shutdown complete: delivered_batches=1 delivered_records=1000 spooled_batches=0 "
                       "spooled_records=0 left_queued=0\n"))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    auto totals = kelvo_test::lastAccountingTotals(log);
    EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
    EXPECT_EQ(1001, totals["received"]);
    EXPECT_EQ(1000, totals["mapped"]);
    EXPECT_EQ(1, totals["skipped"]);  // the empty message before the cut one
    EXPECT_EQ(0, totals["queued"]);
}

TEST(AgentShutdown, IdleAgentStopsOnSigintWithAnEmptyLastCycle) {
    REQUIRE_TOOLS();
    AgentProcess agent;
    const int agentPort = kelvo_test::freeTcpPort();
    agent.writeConfig(config(otherFreePort(agentPort), agentPort));
    startAndQueue(agent, agentPort, 0);
    agent.signal(SIGINT);
    EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(20)));
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("INFO SIGINT received;"));
    EXPECT_NE(std::string::npos, log.find("INFO Accounting: cycle=1 received=0 ")) << log;
    EXPECT_NE(std::string::npos, log.find("INFO Shutdown complete: delivered_batches=0 delivered_records=0 "
                                          "spooled_batches=0 spooled_records=0 left_queued=0\n"));
    EXPECT_TRUE(kelvo_test::accountingBalanced(kelvo_test::lastAccountingTotals(log)));
}

TEST(AgentShutdown, CollectorDownEndsWithinTheTimeoutAndSaysWhatWasNotDelivered) {
    REQUIRE_TOOLS();
    struct Case {
        const char* name;
        bool silent;  // false: nothing listens
    } cases[] = {{"refusing", false}, {"never answering", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener silent;
        AgentProcess agent;
        const int collectorPort = c.silent ? silent.port() : kelvo_test::freeTcpPort();
        const int agentPort = otherFreePort(collectorPort);
        agent.writeConfig(config(collectorPort, agentPort, "shutdown_timeout = 2;\n"));
        startAndQueue(agent, agentPort, 5);

        const auto start = std::chrono::steady_clock::now();
        agent.signal(SIGTERM);
        EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(30)));
        // About shutdown_timeout + 1 s; far less than the 30 s after which a
        // silent peer is given up otherwise.
        EXPECT_LT(secondsSince(start), 12.0);
        const std::string log = agent.log();
        EXPECT_NE(std::string::npos, log.find("INFO Shutdown complete: delivered_batches=0 delivered_records=0 "
                                              "spooled_batches=1 spooled_records=5 left_queued=0\n"))
            << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        auto totals = kelvo_test::lastAccountingTotals(log);
        EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
        // Not lost: kept in the spool for the next start.
        EXPECT_EQ(0, totals["batches_failed"]);
        EXPECT_EQ(1, totals["batches_kept"]);
        EXPECT_EQ(5, totals["mapped"]);
    }
}

TEST(AgentShutdown, OfflineWritesTheQueuedRecordsToTheDaysFile) {
    REQUIRE_TOOLS();
    AgentProcess agent;
    const int agentPort = kelvo_test::freeTcpPort();
    const std::string folder = agent.workDir() + "/offline/";
    agent.writeConfig(config(otherFreePort(agentPort), agentPort,
                             "offline = 1;\noffline_log_dir = \"" + folder + "\";\n"));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    startAndQueue(agent, agentPort, 7);
    agent.signal(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(20)));

    const std::string log = agent.log();
    const std::string marker = "->finish writing Transaction : 7 in file ";
    const size_t at = log.find(marker);
    ASSERT_NE(std::string::npos, at) << log.substr(0, 3000);
    const std::string path = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
    const std::string content = kelvo_test::readFile(path);
    for (int seq = 1; seq <= 7; ++seq)
        EXPECT_EQ(1u, kelvo_test::countOccurrences(content, "\"X-Kelvo-Probe-Seq\":\"" + std::to_string(seq) + "\""))
            << seq;
    EXPECT_NE(std::string::npos, log.find("INFO Shutdown complete: stored_offline=7 left_queued=0\n"));
    auto totals = kelvo_test::lastAccountingTotals(log);
    EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
    EXPECT_EQ(7, totals["stored_offline"]);
}

TEST(AgentShutdown, SecondSignalDuringASlowShutdownEndsTheProcessAtOnce) {
    REQUIRE_TOOLS();
    SilentListener silent;
    AgentProcess agent;
    const int agentPort = otherFreePort(silent.port());
    agent.writeConfig(config(silent.port(), agentPort, "shutdown_timeout = 120;\n"));
    startAndQueue(agent, agentPort, 3);
    agent.signal(SIGTERM);
    // The last cycle is under way, waiting for the silent collector.
    ASSERT_TRUE(agent.waitForLog("Sending data to Kelvo platform", std::chrono::seconds(20))) << agent.log();
    const auto start = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(128 + SIGTERM, agent.waitForExit(std::chrono::seconds(20)));
    EXPECT_LT(secondsSince(start), 15.0);
    EXPECT_NE(std::string::npos, agent.log().find("WARN SIGTERM during the shutdown; the agent stops at once\n"));
}

namespace {

// The records of the batches in a spool folder.
long spooledRecords(const std::string& folder) {
    Spool spool(folder);
    if (!spool.open()) return -1;
    long records = 0;
    for (const SpoolEntry& entry : spool.scan()) records += entry.records;
    return records;
}

void expectEachOnce(const CollectorProcess& collector, long first, long last) {
    const std::map<long, int> found = collector.sequenceCounts();
    EXPECT_EQ(static_cast<size_t>(last - first + 1), found.size());
    for (long seq = first; seq <= last; ++seq) {
        const auto at = found.find(seq);
        EXPECT_TRUE(at != found.end() && at->second == 1)
            << "seq " << seq << " arrived " << (at == found.end() ? 0 : at->second) << " times";
    }
}

}  // namespace

// The stop comes while an upload hangs on a collector that accepts and never
// answers: the agent ends within shutdown_timeout + 2 s with every mapped
// record in the spool, and the next start delivers them.
TEST(AgentShutdown, SigtermWithAnUploadUnderWayToASilentCollectorSpoolsEveryMappedRecord) {
    REQUIRE_TOOLS();
    std::unique_ptr<SilentListener> silent(new SilentListener());
    const int collectorPort = silent->port();
    AgentProcess agent;
    const int agentPort = otherFreePort(collectorPort);
    const std::string settings =
        kelvo_test::agentConfig(collectorPort, agentPort, 1, "shutdown_timeout = 2;\nretry_max_interval = 2;\n");
    agent.writeConfig(settings);
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", "150", "--appkeys", "k"}));
    ASSERT_TRUE(agent.waitForLog("Sending data to Kelvo platform", std::chrono::seconds(20))) << agent.log();
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", "100", "--seq-start", "151",
                                       "--appkeys", "k"}));
    // The probe is done once its records are in the kernel's buffers; a
    // stop refuses connections the agent has not accepted yet, so the stop
    // waits until the agent has taken them in.
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] { return kelvo_test::lastAccountingTotals(agent.log())["received"] >= 250; }, std::chrono::seconds(20)))
        << agent.log();

    const auto start = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(30)));
    // shutdown_timeout + 2 s, and a little for a busy machine.
    EXPECT_LT(secondsSince(start), 4.5);
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("spooled_records=250 left_queued=0\n"))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(std::string::npos, log.find("Shutdown incomplete"));
    EXPECT_EQ(250, spooledRecords(agent.workDir() + "/spool"));
    EXPECT_TRUE(kelvo_test::accountingBalanced(kelvo_test::lastAccountingTotals(log)));

    silent.reset();
    CollectorProcess::Options options;
    options.port = collectorPort;
    CollectorProcess collector(options);
    agent.start();
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 250; }, std::chrono::seconds(30)))
        << agent.log();
    agent.signal(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(30)));
    expectEachOnce(collector, 1, 250);
}

// Batches kept in memory (no spool) while the collector was down, whose
// retry is not due yet at the stop, are delivered by the last cycle once the
// collector is back.
TEST(AgentShutdown, SigtermWithBatchesKeptInMemoryDeliversThemOnceTheCollectorIsBack) {
    REQUIRE_TOOLS();
    const int collectorPort = kelvo_test::freeTcpPort();
    const int agentPort = otherFreePort(collectorPort);
    AgentProcess agent;
    agent.writeConfig(kelvo_test::agentConfig(collectorPort, agentPort, 1, "spool_dir = \"\";\n"));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    for (int burst = 0; burst < 3; ++burst) {
        ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", "200", "--seq-start",
                                           std::to_string(1 + 200 * burst), "--appkeys", "k"}));
        ASSERT_TRUE(kelvo_test::waitUntil(
            [&] {
                const auto totals = kelvo_test::lastAccountingTotals(agent.log());
                return totals.count("mapped") && totals.at("mapped") == 200 * (burst + 1);
            },
            std::chrono::seconds(20)))
            << agent.log().substr(0, 3000);
    }
    CollectorProcess::Options options;
    options.port = collectorPort;
    CollectorProcess collector(options);
    agent.signal(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(30)));
    expectEachOnce(collector, 1, 600);
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("INFO Shutdown complete: delivered_batches="))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(std::string::npos, log.find(" spooled_batches=0 spooled_records=0 left_queued=0\n"));
    auto totals = kelvo_test::lastAccountingTotals(log);
    EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
    EXPECT_EQ(0, totals["retry_batches"]);
    EXPECT_EQ(0, totals["batches_failed"]);
}

// Undelivered at the stop with nowhere to write it: the loss is counted,
// each batch named in a warning, and the last line says why.
TEST(AgentShutdown, SigtermWithNoPlaceForUndeliveredBatchesCountsAndNamesTheLoss) {
    REQUIRE_TOOLS();
    struct Case {
        const char* name;
        const char* settings;  // %s: the work folder
        const char* warning;
        const char* reason;
    } cases[] = {
        {"no spool", "spool_dir = \"\";\n",
         "WARN Batch dataId[1] of k with 5 records cannot be kept past the stop (no spool); it is lost\n",
         "(no spool)"},
        {"spool unusable", "spool_dir = \"WORK/file/spool\";\n",
         "WARN Batch dataId[1] of k with 5 records cannot be kept past the stop (spool unusable); it is lost\n",
         "(spool unusable)"},
        {"spool full", "spool_max_bytes = 100;\n",
         "WARN Batch dataId[1] of k with 5 records is larger than the whole spool",
         "(spool or retry buffer full)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent;
        kelvo_test::writeFile(agent.workDir() + "/file", "x");
        std::string extra = c.settings;
        const size_t work = extra.find("WORK");
        if (work != std::string::npos) extra.replace(work, 4, agent.workDir());
        const int agentPort = kelvo_test::freeTcpPort();
        agent.writeConfig(config(otherFreePort(agentPort), agentPort, extra));
        startAndQueue(agent, agentPort, 5);
        agent.signal(SIGTERM);
        EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(30)));
        const std::string log = agent.log();
        const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        EXPECT_NE(std::string::npos, log.find(c.warning)) << tail;
        EXPECT_NE(std::string::npos,
                  log.find("ERROR Shutdown incomplete: delivered_batches=0 delivered_records=0 spooled_batches=0 "
                           "spooled_records=0 left_queued=0 lost_batches=1 lost_records=5 " +
                           std::string(c.reason) + "\n"))
            << tail;
        auto totals = kelvo_test::lastAccountingTotals(log);
        EXPECT_TRUE(kelvo_test::accountingBalanced(totals));
        EXPECT_EQ(1, totals["batches_failed"]);
        EXPECT_EQ(5, totals["records_failed"]);
        EXPECT_EQ(0, totals["retry_batches"]);
    }
}
