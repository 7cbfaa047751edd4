// Delivery through collector outages, in the real binary against the real
// local collector: batches that could not be delivered are kept and sent
// again, each record arriving once; kept batches survive a SIGKILL in the
// spool; damaged spool files are moved aside; a collector's final refusal
// is not retried; the bounds push out the oldest; offline day files replay.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery/Spool.h"
#include "rawdata.pb.h"
#include "support/CollectorProcess.h"
#include "support/EncodeBatch.h"
#include "support/TestSupport.h"

using kelvo_test::AgentProcess;
using kelvo_test::CollectorProcess;

namespace {

const std::chrono::seconds kLong(30);

// An agent uploading to 127.0.0.1:collectorPort every second, host samples
// at their default interval; the backoff is capped at two seconds so that
// outages end quickly.
std::string config(int collectorPort, int agentPort, const std::string& extra = "") {
    return kelvo_test::agentConfig(collectorPort, agentPort, 1,
                                   "system_sample_enable = 0;\nretry_max_interval = 2;\n" + extra, 0);
}

// Every seq in [first, last] arrived exactly once, and nothing else.
void expectEachOnce(const CollectorProcess& collector, long first, long last) {
    const std::map<long, int> found = collector.sequenceCounts();
    EXPECT_EQ(static_cast<size_t>(last - first + 1), found.size());
    for (long seq = first; seq <= last; ++seq) {
        const auto at = found.find(seq);
        EXPECT_TRUE(at != found.end() && at->second == 1)
            << "seq " << seq << " arrived " << (at == found.end() ? 0 : at->second) << " times";
    }
}

void probe(int agentPort, long count, long seqStart, const std::string& key = "k") {
    std::string output;
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--appkeys", key, "--count",
                                       std::to_string(count), "--seq-start", std::to_string(seqStart)},
                                      &output))
        << output;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_type == DT_REG) names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Two ports that differ.
void twoPorts(int& collectorPort, int& agentPort) {
    collectorPort = kelvo_test::freeTcpPort();
    do agentPort = kelvo_test::freeTcpPort();
    while (agentPort == collectorPort);
}

// Cycles the agent has run: each logs one of the two lines (an empty one
// ends there, without "Datasender END").
size_t cycles(const AgentProcess& agent) {
    const std::string log = agent.log();
    return kelvo_test::countOccurrences(log, "Datasender: no transaction to send") +
           kelvo_test::countOccurrences(log, "Datasender: Number of Transaction");
}

bool waitForCycles(const AgentProcess& agent, size_t count) {
    return kelvo_test::waitUntil([&] { return cycles(agent) >= count; }, kLong);
}

const char* const kRefused = "error [Couldn't connect to server]";

}  // namespace

// The collector refuses connections for three cycles, then takes batches:
// every record arrives once, with the spool on and with a spool folder that
// cannot be used (memory only).
TEST(AgentRetry, CollectorRefusingForThreeCyclesThenAcceptingGetsEveryRecordOnce) {
    REQUIRE_TOOLS();
    for (const bool spoolUsable : {true, false}) {
        SCOPED_TRACE(spoolUsable ? "spool" : "memory only");
        int collectorPort = 0, agentPort = 0;
        twoPorts(collectorPort, agentPort);
        AgentProcess agent;
        std::string spoolDir = agent.workDir() + "/spool";
        if (!spoolUsable) {
            kelvo_test::writeFile(agent.workDir() + "/file", "x");
            spoolDir = agent.workDir() + "/file/spool";
        }
        agent.writeConfig(config(collectorPort, agentPort, "spool_dir = \"" + spoolDir + "\";\n"));
        agent.start();
        ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
        const std::string log0 = agent.log();
        if (spoolUsable) {
            EXPECT_EQ(std::string::npos, log0.find("ERROR")) << log0;
        } else {
            EXPECT_EQ(1u, kelvo_test::countOccurrences(log0, "ERROR")) << log0;
            EXPECT_NE(std::string::npos, log0.find("ERROR Cannot use the spool folder " + spoolDir)) << log0;
        }

        // Records in three failed cycles.
        for (int cycle = 0; cycle < 3; ++cycle) {
            probe(agentPort, 10, 1 + 10 * cycle);
            ASSERT_TRUE(agent.waitForLogCount(kRefused, static_cast<size_t>(cycle + 1), kLong)) << agent.log();
        }
        if (spoolUsable) {
            EXPECT_FALSE(filesIn(spoolDir).empty());
        }

        CollectorProcess::Options options;
        options.port = collectorPort;
        CollectorProcess collector(options);
        probe(agentPort, 10, 31);
        ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 40; }, kLong))
            << collector.sequencedArrivals() << "\n" << agent.log();
        // A few more cycles, in which nothing may arrive twice.
        const size_t ends = cycles(agent);
        ASSERT_TRUE(waitForCycles(agent, ends + 3));
        expectEachOnce(collector, 1, 40);
        if (spoolUsable) {
            EXPECT_TRUE(filesIn(spoolDir).empty());
        }
        EXPECT_NE(std::string::npos, agent.log().find("Retry pass: ")) << agent.log();
    }
}

// A collector answering 503 keeps the batches; the same port later answers
// normally and gets them all. One answering 400 gets each batch once.
TEST(AgentRetry, ServiceUnavailableIsRetriedAndBadRequestIsNot) {
    REQUIRE_TOOLS();
    int collectorPort = 0, agentPort = 0;
    twoPorts(collectorPort, agentPort);
    AgentProcess agent;
    agent.writeConfig(config(collectorPort, agentPort));
    CollectorProcess::Options options;
    options.port = collectorPort;
    options.status = 503;
    std::unique_ptr<CollectorProcess> busy(new CollectorProcess(options));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    probe(agentPort, 10, 1);
    ASSERT_TRUE(agent.waitForLogCount("refused data with HTTP status 503", 2, kLong)) << agent.log();
    busy.reset();
    options.status = 200;
    CollectorProcess collector(options);
    probe(agentPort, 10, 11);
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 20; }, kLong)) << agent.log();
    const size_t ends = cycles(agent);
    ASSERT_TRUE(waitForCycles(agent, ends + 2));
    expectEachOnce(collector, 1, 20);
    collector.stop();

    // Now a collector that refuses for good: the batch is dropped after one try.
    options.status = 400;
    CollectorProcess refusing(options);
    probe(agentPort, 5, 21, "refused-key");
    ASSERT_TRUE(agent.waitForLog("refused data with HTTP status 400", kLong)) << agent.log();
    const size_t after = cycles(agent);
    ASSERT_TRUE(waitForCycles(agent, after + 4));
    // The first refused batch of that key was sent once, never again.
    const std::string log = agent.log();
    const std::string url = "URL[http://127.0.0.1:" + std::to_string(collectorPort) + "/collect/rawdata/refused-key]";
    const size_t at = log.find("refused data with HTTP status 400 " + url + " dataId[");
    ASSERT_NE(std::string::npos, at) << log;
    const size_t idAt = log.find("dataId[", at);
    const std::string id = log.substr(idAt, log.find(']', idAt) - idAt + 1);
    EXPECT_EQ(1u, kelvo_test::countOccurrences(log, "Sending data to Kelvo platform with " + url + " " + id + "\n"))
        << id << "\n" << log.substr(at);
    EXPECT_EQ(std::string::npos, log.find("Retry pass: ", at)) << log.substr(at);
}

// Kept batches survive a SIGKILL: the next start sends them first.
TEST(AgentRetry, BatchesOfAFailedCycleArriveAfterAKillAndARestart) {
    REQUIRE_TOOLS();
    int collectorPort = 0, agentPort = 0;
    twoPorts(collectorPort, agentPort);
    AgentProcess agent;
    agent.writeConfig(config(collectorPort, agentPort));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    probe(agentPort, 12, 1, "a");
    probe(agentPort, 8, 13, "b");
    // Right after the failed cycle that took the last of the 20 records has
    // kept its batches (the two runs may fall into two cycles).
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            const std::string log = agent.log();
            const std::string taken = "Datasender: Number of Transaction -> ";
            long records = 0;
            size_t last = 0;
            for (size_t at = log.find(taken); at != std::string::npos; at = log.find(taken, at + 1)) {
                records += std::stol(log.substr(at + taken.size()));
                last = at;
            }
            return records >= 20 && log.find("INFO Retry: ", last) != std::string::npos;
        },
        kLong))
        << agent.log();
    agent.kill();
    EXPECT_FALSE(filesIn(agent.workDir() + "/spool").empty());

    CollectorProcess::Options options;
    options.port = collectorPort;
    CollectorProcess collector(options);
    agent.start();
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 20; }, kLong)) << agent.log();
    const size_t ends = cycles(agent);
    ASSERT_TRUE(waitForCycles(agent, ends + 2));
    expectEachOnce(collector, 1, 20);
    EXPECT_NE(std::string::npos, agent.log().find("left by an earlier run, sent first")) << agent.log();
    EXPECT_TRUE(filesIn(agent.workDir() + "/spool").empty());
}

// Damaged files in the spool are moved to bad/ and the start goes on; the
// sound one is delivered, unchanged.
TEST(AgentRetry, TruncatedAndGarbageSpoolFilesAreMovedAside) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    AgentProcess agent;
    const std::string spoolDir = agent.workDir() + "/spool";
    {
        Spool spool(spoolDir);
        ASSERT_TRUE(spool.open());
        org::kelvo::buffer::RawData batch;
        batch.set_id(777);
        batch.set_agentid("an-earlier-run");
        EncodedBatch encoded;
        ASSERT_TRUE(kelvo_test::encodeBatch("kept-key", batch, encoded));
        SpoolEntry entry;
        ASSERT_TRUE(spool.write(encoded, entry));
        const std::string whole = kelvo_test::readFile(spoolDir + "/" + entry.fileName);
        // Older than the sound file: they come first in the scan.
        kelvo_test::writeFile(spoolDir + "/0000000000000000-1.kbatch", whole.substr(0, whole.size() - 5));
        kelvo_test::writeFile(spoolDir + "/0000000000000000-2.kbatch", "\x01\x02garbage");
    }
    agent.writeConfig(config(collector.port(), kelvo_test::freeTcpPort()));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    ASSERT_TRUE(collector.waitForBatches(1, kLong)) << agent.log();
    const Json::Value first = collector.batches()[0];
    EXPECT_EQ("/collect/rawdata/kept-key", first["path"].asString());
    EXPECT_EQ("777", first["batch"]["id"].asString());
    EXPECT_EQ("an-earlier-run", first["batch"]["agentId"].asString());
    EXPECT_EQ(2u, filesIn(spoolDir + "/bad").size());
    EXPECT_EQ(2u, kelvo_test::countOccurrences(agent.log(), "WARN Spool file ")) << agent.log();
    // Its file goes once the upload has returned.
    EXPECT_TRUE(kelvo_test::waitUntil([&] { return filesIn(spoolDir).empty(); }, kLong));
}

// A long outage overflows the bound: the oldest kept batches are pushed out
// with a warning each, the newest arrive, none twice. In memory and in the
// spool.
TEST(AgentRetry, AFullRetryStoreDropsTheOldest) {
    REQUIRE_TOOLS();
    struct Case {
        const char* name;
        const char* settings;
        const char* warning;
    };
    const Case cases[] = {
        {"memory", "spool_dir = \"\";\nretry_buffer_bytes = 14000;\n", "WARN The retry buffer is full: oldest kept batch"},
        {"spool", "spool_max_bytes = 14000;\n", "WARN The spool is full: oldest kept batch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int collectorPort = 0, agentPort = 0;
        twoPorts(collectorPort, agentPort);
        AgentProcess agent;
        agent.writeConfig(config(collectorPort, agentPort, c.settings));
        agent.start();
        ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
        // Batches of ten records each, one cycle apart, until some are pushed out.
        long sent = 0;
        for (int cycle = 0; cycle < 12 && kelvo_test::countOccurrences(agent.log(), c.warning) < 2; ++cycle) {
            const size_t ends = cycles(agent);
            probe(agentPort, 10, sent + 1);
            sent += 10;
            ASSERT_TRUE(waitForCycles(agent, ends + 1)) << agent.log();
        }
        ASSERT_GE(kelvo_test::countOccurrences(agent.log(), c.warning), 2u) << agent.log();
        CollectorProcess::Options options;
        options.port = collectorPort;
        CollectorProcess collector(options);
        ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequenceCounts().count(sent) == 1; }, kLong))
            << agent.log();
        const size_t ends = cycles(agent);
        ASSERT_TRUE(waitForCycles(agent, ends + 2));
        const std::map<long, int> found = collector.sequenceCounts();
        EXPECT_EQ(0u, found.count(1)) << "the oldest record was pushed out";
        for (const auto& seq : found) EXPECT_EQ(1, seq.second) << seq.first;
        // What arrived is the newest part, without holes.
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(static_cast<size_t>(sent - found.begin()->first + 1), found.size());
    }
}

// What an offline agent wrote to its day file goes to the collector through
// an online agent, one transaction per line.
TEST(AgentRetry, OfflineDayFileReplaysIntoAnOnlineAgent) {
    REQUIRE_TOOLS();
    AgentProcess offline;
    const std::string folder = offline.workDir() + "/offline";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    const int offlinePort = kelvo_test::freeTcpPort();
    offline.writeConfig("offline = 1;\nsend_interval = 1;\nagent_port = " + std::to_string(offlinePort) +
                        ";\noffline_log_dir = \"" + folder + "/\";\n");
    offline.start();
    ASSERT_TRUE(offline.waitForLog("Waiting for Server ...")) << offline.log();
    probe(offlinePort, 25, 1, "replayed");
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            const std::vector<std::string> days = filesIn(folder);
            return days.size() == 1 &&
                   kelvo_test::countOccurrences(kelvo_test::readFile(folder + "/" + days[0]), "\n") >= 25;
        },
        kLong))
        << offline.log();
    offline.kill();
    const std::vector<std::string> days = filesIn(folder);
    ASSERT_EQ(1u, days.size());

    CollectorProcess collector;
    AgentProcess online;
    const int agentPort = kelvo_test::freeTcpPort();
    online.writeConfig(config(collector.port(), agentPort));
    online.start();
    ASSERT_TRUE(online.waitForLog("Waiting for Server ...")) << online.log();
    std::string output;
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--lines", folder + "/" + days[0]},
                                      &output))
        << output;
    EXPECT_NE(std::string::npos, output.find("replayed 25 lines")) << output;
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 25; }, kLong)) << online.log();
    expectEachOnce(collector, 1, 25);
    for (const Json::Value& entry : collector.batches())
        EXPECT_EQ("/collect/rawdata/replayed", entry["path"].asString());
}
