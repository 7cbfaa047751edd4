// The whole road in the real binary: the probe simulator sends records to
// the agent, the agent uploads its batches to the local collector, which
// decodes them; and offline mode, which writes the records to the day's file
// in the folder that the default configuration file names.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/CollectorProcess.h"
#include "support/TestSupport.h"

using kelvo_test::AgentProcess;
using kelvo_test::CollectorProcess;

namespace {

// Two kinds of record: a plain page view, and an order with a query
// string, an error status and a layer.
const char* const kPageRecord =
    "{\"appkey\":\"x\",\"request_method\":\"GET\",\"request_uri\":\"/\",\"status_code\":\"200\","
    "\"http_headers\":{\"Host\":\"shop.test\",\"Accept\":\"*/*\"}}";
// The times fit together: the layer's node runs from ...010 to ...015, which is its
// total_exec_duration of 5, and lies within the record's own span of 120. Numbers are written as
// strings throughout.
const char* const kOrderRecord =
    "{\"appkey\":\"x\",\"request_method\":\"POST\",\"request_uri\":\"/orders\","
    "\"query_string\":\"a=1&b=2\",\"status_code\":\"500\",\"exception_message\":\"boom\","
    "\"time_begin\":\"1733990400000\",\"time_end\":\"1733990400120\","
    "\"http_headers\":{\"Host\":\"shop.test\"},"
    "\"layers\":[{\"type\":\"sql\",\"name\":\"mysql\",\"calls_count\":\"1\",\"total_exec_duration\":\"5\","
    "\"nodes\":[{\"time_begin\":\"1733990400010\",\"time_end\":\"1733990400015\","
    "\"params\":[{\"value\":\"SELECT 1\"}]}]}]}";

// Uploads and host samples every second.
std::string config(int collectorPort, int agentPort) {
    // The sampling has to be turned on here, because a configuration file without that key leaves
    // it off.
    return kelvo_test::agentConfig(collectorPort, agentPort, 1, "system_sample_enable = 1;\n");
}

// Names in no particular order, without those that begin with a dot, which also leaves out "." and
// "..". A folder that cannot be opened gives the same empty list as an empty one, so a caller that
// expects no files must know that the folder exists.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

}  // namespace

TEST(AgentDelivery, EveryRecordSentReachesTheCollectorExactlyOnce) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    AgentProcess agent;
    const int agentPort = kelvo_test::freeTcpPort();
    agent.writeConfig(config(collector.port(), agentPort));
    const std::string pageFile = agent.workDir() + "/page.json";
    const std::string orderFile = agent.workDir() + "/order.json";
    kelvo_test::writeFile(pageFile, kPageRecord);
    kelvo_test::writeFile(orderFile, kOrderRecord);
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

    // Three connections, three keys, two record files; record n (from 1)
    // has key n-1 mod 3.
    const std::vector<std::string> keys = {"alpha", "beta", "gamma"};
    // A multiple of the three keys, so each key gets 30 records.
    const long records = 90;
    std::string output;
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--connections", "3",
                                       "--count", std::to_string(records), "--appkeys",
                                       "alpha,beta,gamma", pageFile, orderFile},
                                      &output))
        << output;
    // Waits for at least the number sent, not exactly that number, so that a surplus arrival ends
    // the wait and is caught by the checks below.
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= records; },
                                      std::chrono::seconds(20)))
        << collector.sequencedArrivals() << "\n" << agent.log().substr(0, 4000);
    // One more cycle, in which nothing new may show up.
    const size_t batchesSoFar = collector.batches().size();
    // The probe has finished by now, so a record uploaded a second time would have to come from
    // the agent and would show in the map read next.
    ASSERT_TRUE(collector.waitForBatches(batchesSoFar + keys.size(), std::chrono::seconds(10)));

    // Read only after the extra cycle, so that late duplicates are included.
    const auto found = collector.sequenceKeys();
    EXPECT_EQ(static_cast<size_t>(records), found.size());
    for (long seq = 1; seq <= records; ++seq) {
        const auto at = found.find(seq);
        // Must stop the test when the number is missing, because the next line reads through the
        // iterator.
        ASSERT_NE(found.end(), at) << seq;
        // The list has to hold exactly one key, and the right one: record 5 gives (5 - 1) % 3 = 1,
        // which is "beta". A second arrival would make the list longer and fail the comparison.
        EXPECT_EQ(std::vector<std::string>{keys[(seq - 1) % 3]}, at->second) << seq;
    }
    for (const Json::Value& entry : collector.batches())
        EXPECT_EQ("/collect/rawdata/" + entry["appkey"].asString(), entry["path"].asString());

    // With a collector that works throughout, even a warning counts as a failure.
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log.substr(0, 4000);
    EXPECT_EQ(std::string::npos, log.find("WARN")) << log.substr(0, 4000);
    // The collector answers every batch with a body; none of it may reach
    // the agent's standard output.
    EXPECT_EQ("", agent.stdoutText());
}

TEST(AgentDelivery, BatchesKeptWhileTheCollectorIsDownArriveOnceItIsBack) {
    REQUIRE_TOOLS();
    // Only a number is reserved here; nothing listens on it until the collector is created further
    // down, so the first uploads are refused.
    const int collectorPort = kelvo_test::freeTcpPort();
    // Nothing holds the first port yet, so a second request may return the same one; hence the
    // loop.
    int agentPort = kelvo_test::freeTcpPort();
    while (agentPort == collectorPort) agentPort = kelvo_test::freeTcpPort();
    AgentProcess agent;
    agent.writeConfig(config(collectorPort, agentPort));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

    const std::vector<std::string> probe = {"--port", std::to_string(agentPort), "--appkeys", "k"};
    std::vector<std::string> first = probe;
    first.insert(first.end(), {"--count", "5", "--seq-start", "1"});
    ASSERT_EQ(0, kelvo_test::runProbe(first));
    // The collector may start only after this failure is logged. If it started sooner, the first
    // batch could get through at once and nothing would have been kept.
    ASSERT_TRUE(agent.waitForLog("ERROR Failed to send data to Kelvo platform error [Couldn't "
                                 "connect to server] data [1]",
                                 std::chrono::seconds(10)))
        << agent.log();

    CollectorProcess::Options options;
    options.port = collectorPort;
    CollectorProcess collector(options);
    std::vector<std::string> second = probe;
    // Numbers 6 to 10 follow on from the first run's 1 to 5, so the ten records can be told apart.
    second.insert(second.end(), {"--count", "5", "--seq-start", "6"});
    ASSERT_EQ(0, kelvo_test::runProbe(second));
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= 10; },
                                      std::chrono::seconds(20)))
        << agent.log();

    const auto found = collector.sequenceKeys();
    // A number that never arrived counts as 0 and one that arrived twice as 2, so both loss and
    // repetition fail.
    for (long seq = 1; seq <= 10; ++seq)
        EXPECT_EQ(1u, found.count(seq) ? found.at(seq).size() : 0u) << seq;
}

TEST(AgentOffline, WritesToTheFolderOfTheDefaultFileWhateverTheAgentWasStartedWith) {
    REQUIRE_TOOLS();
    AgentProcess agent;
    const std::string work = agent.workDir();
    // The folders must exist beforehand: a missing one would give an empty list later and prove
    // nothing.
    for (const char* folder : {"/from-default-file", "/from-other-file", "/from-command-line"})
        ASSERT_EQ(0, mkdir((work + folder).c_str(), 0777));
    const int agentPort = kelvo_test::freeTcpPort();
    // The agent runs on another file and a command-line folder; only the
    // default file's folder counts for the offline files.
    const std::string settings = "offline = 1;\nsend_interval = 1;\nagent_port = " +
                                 std::to_string(agentPort) + ";\n";
    agent.writeConfig(settings + "offline_log_dir = \"" + work + "/from-default-file/\";\n");
    kelvo_test::writeFile(work + "/other.cfg",
                          settings + "offline_log_dir = \"" + work + "/from-other-file/\";\n");
    agent.start({"-kelvo.configuration_location=" + work + "/other.cfg",
                 "-kelvo.offline_dir=" + work + "/from-command-line/"});
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", "3",
                                       "--appkeys", "offline-key"}));
    // The double slash is expected: the configured folder already ends in one, and the logged path
    // has another after it.
    ASSERT_TRUE(agent.waitForLog("->finish writing Transaction : 3 in file " + work +
                                 "/from-default-file//"))
        << agent.log();

    EXPECT_TRUE(filesIn(work + "/from-other-file").empty());
    EXPECT_TRUE(filesIn(work + "/from-command-line").empty());
    const std::vector<std::string> files = filesIn(work + "/from-default-file");
    // Must hold before files[0] is used below.
    ASSERT_EQ(1u, files.size());
    const std::string content = kelvo_test::readFile(work + "/from-default-file/" + files[0]);
    // The raw records, oldest first, one per line.
    size_t at = 0;
    // Each search starts where the last record was found, so the numbers have to appear in rising
    // order. The closing quote keeps 1 from matching 10.
    for (int seq = 1; seq <= 3; ++seq) {
        const size_t found =
            content.find("\"X-Kelvo-Probe-Seq\":\"" + std::to_string(seq) + "\"", at);
        ASSERT_NE(std::string::npos, found) << content;
        at = found;
    }
    // Three line breaks for three records: each record ends its line and has no break inside it.
    EXPECT_EQ(3u, kelvo_test::countOccurrences(content, "\n"));
    EXPECT_EQ(3u, kelvo_test::countOccurrences(content, "\"appkey\":\"offline-key\""));
}
