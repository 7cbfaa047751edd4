// The status endpoint read by a real Prometheus server: a known number of
// records sent through the agent is read back from Prometheus's query API,
// the shipped alerting rules load and evaluate against the agent's series,
// and `promtool check metrics` finds nothing to say about a scrape taken
// while the agent is under load. Skipped where prometheus or promtool is not
// installed (scripts/install-deps.sh installs both).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/CollectorProcess.h"
#include "support/PrometheusProcess.h"
#include "support/TestSupport.h"

using kelvo_test::AgentProcess;
using kelvo_test::CollectorProcess;
using kelvo_test::PrometheusProcess;

namespace {

// Expands to an `if` without braces that returns from the enclosing function through GTEST_SKIP,
// so it belongs directly in a test body, before anything is started. The caller's semicolon ends
// it.
#define REQUIRE_PROMETHEUS()                                                                              \
    if (kelvo_test::installedProgram("prometheus").empty() || kelvo_test::installedProgram("promtool").empty()) \
    GTEST_SKIP() << "prometheus or promtool is not installed (scripts/install-deps.sh installs them)"

// An unreachable endpoint, a status other than 200 and an empty body all come back as "", so a
// caller can poll until the result is not empty.
std::string scrape(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    httplib::Result result = client.Get("/metrics");
    return result && result->status == 200 ? result->body : "";
}

}  // namespace

TEST(AgentPrometheus, TheRecordsSentAreReadBackFromPrometheus) {
    REQUIRE_TOOLS();
    REQUIRE_PROMETHEUS();
    CollectorProcess collector;
    const int agentPort = kelvo_test::otherFreePort(collector.port());
    // otherFreePort() is given just one port to stay clear of, so the loop below compares with the
    // collector's port as well; collector, agent and status endpoint need three different ports.
    int statusPort = kelvo_test::otherFreePort(agentPort);
    while (statusPort == collector.port()) statusPort = kelvo_test::otherFreePort(agentPort);
    AgentProcess agent;
    agent.writeConfig(kelvo_test::agentConfig(collector.port(), agentPort, 1,
                                              "status_port = " + std::to_string(statusPort) + ";\n"));
    agent.start();
    // Prometheus starts only after this line is logged, so its first scrape already finds the
    // endpoint listening.
    ASSERT_TRUE(agent.waitForLog("INFO Status endpoint listening on 127.0.0.1:" + std::to_string(statusPort)))
        << agent.log();
    PrometheusProcess prometheus({"127.0.0.1:" + std::to_string(statusPort)});

    const int count = 120;
    ASSERT_EQ(0, kelvo_test::runProbe({"--port", std::to_string(agentPort), "--count", std::to_string(count),
                                       "--connections", "3", "--appkeys", "k1,k2"}));
    ASSERT_TRUE(kelvo_test::waitUntil([&] { return collector.sequencedArrivals() >= static_cast<size_t>(count); },
                                      std::chrono::seconds(30)))
        << agent.log().substr(0, 4000);

    const std::string job = "{job=\"kelvo-agent\"}";
    // The collector having all records doesn't mean Prometheus has scraped since, so the values
    // are polled. They are compared as text and for equality: 120 records must read "120", and a
    // record counted twice would let the wait time out.
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            return prometheus.value("kelvo_agent_messages_received_total" + job) == std::to_string(count) &&
                   prometheus.value("kelvo_agent_messages_mapped_total" + job) == std::to_string(count) &&
                   prometheus.value("kelvo_agent_queued_messages" + job) == "0";
        },
        std::chrono::seconds(30)))
        << prometheus.value("kelvo_agent_messages_received_total" + job) << "\n"
        << prometheus.output();
    EXPECT_EQ("1", prometheus.value("up" + job));
    // sum() folds the counter's series into one value. Over no series at all PromQL gives an empty
    // result, not 0, so the counter has to be exported even when nothing was dropped.
    EXPECT_EQ("0", prometheus.value("sum(kelvo_agent_messages_dropped_total" + job + ")"));
    // An upload URL carries one appkey and the probe used k1 and k2, so at least two batches went
    // out. atol() turns text without a number into 0, which fails here too.
    EXPECT_GE(std::atol(prometheus.value("kelvo_agent_batches_sent_total" + job).c_str()), 2);
    // The histograms are histograms to Prometheus: a quantile comes out.
    EXPECT_FALSE(prometheus.value("histogram_quantile(0.5, kelvo_agent_cycle_duration_seconds_bucket" + job + ")")
                     .empty());
    EXPECT_GT(std::atof(prometheus.value("process_resident_memory_bytes" + job).c_str()), 0);

    // The shipped rules are loaded and evaluate without error; none fires.
    std::string rules;
    // Prometheus reports year 0001 as the last evaluation of a rule it has not evaluated yet. The
    // second condition keeps a reply without rules from passing, since such a reply has no 0001
    // either. The last reply stays in `rules` for the checks below.
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            rules = prometheus.get("/api/v1/rules");
            return rules.find("\"lastEvaluation\":\"0001") == std::string::npos &&
                   rules.find("KelvoAgentSpoolFilling") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << rules;
    for (const char* alert : {"KelvoAgentDown", "KelvoAgentUploadsFailing", "KelvoAgentRecordsDropped",
                              "KelvoAgentSpoolFilling"})
        EXPECT_NE(std::string::npos, rules.find(alert)) << alert;
    EXPECT_EQ(std::string::npos, rules.find("\"health\":\"err")) << rules;
    // A pending alert is accepted; only a firing one fails.
    EXPECT_EQ(std::string::npos, rules.find("\"state\":\"firing\"")) << rules;
}

TEST(AgentPrometheus, PromtoolFindsNothingToSayAboutAScrapeUnderLoad) {
    REQUIRE_TOOLS();
    REQUIRE_PROMETHEUS();
    CollectorProcess collector;
    const int agentPort = kelvo_test::otherFreePort(collector.port());
    int statusPort = kelvo_test::otherFreePort(agentPort);
    while (statusPort == collector.port()) statusPort = kelvo_test::otherFreePort(agentPort);
    AgentProcess agent;
    agent.writeConfig(kelvo_test::agentConfig(collector.port(), agentPort, 1,
                                              "status_port = " + std::to_string(statusPort) + ";\n"));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("INFO Status endpoint listening on 127.0.0.1:" + std::to_string(statusPort)))
        << agent.log();

    // Written by the load thread and read only after join(); the -1 fails the test if no exit
    // status was ever stored.
    int probeStatus = -1;
    std::thread load([&] {
        probeStatus = kelvo_test::runProbe({"--port", std::to_string(agentPort), "--duration", "4", "--rate", "2000",
                                            "--connections", "4", "--appkeys", "k1,k2,k3"});
    });
    // Scrapes while records arrive, cycles run and batches go out.
    std::string metrics;
    // Three scrapes with a pause of one second after each fit into the four seconds of load as
    // long as promtool answers quickly.
    for (int i = 0; i < 3; ++i) {
        // The predicate stores each scrape in `metrics`, so the last one is still there after the
        // loop.
        ASSERT_TRUE(kelvo_test::waitUntil([&] { return !(metrics = scrape(statusPort)).empty(); },
                                          std::chrono::seconds(5)));
        std::string output;
        EXPECT_EQ(0, kelvo_test::promtoolCheckMetrics(metrics, &output)) << output << "\n" << metrics;
        // Checked besides the exit status, so that any remark by promtool fails the test.
        EXPECT_EQ("", output) << metrics;
        struct timespec pause = {1, 0};
        nanosleep(&pause, nullptr);
    }
    load.join();
    EXPECT_EQ(0, probeStatus);
    // The newline ties the match to the start of a line, which passes over the "# HELP" and "#
    // TYPE" lines naming the same metric; the trailing space rules out longer names.
    const std::string received = "\nkelvo_agent_messages_received_total ";
    const size_t at = metrics.find(received);
    ASSERT_NE(std::string::npos, at) << metrics;
    // atol() starts right after the match and stops at the line's end:
    // "\nkelvo_agent_messages_received_total 1234\n" gives 1234. Above 0 shows that the last
    // scrape saw records arrive.
    EXPECT_GT(std::atol(metrics.c_str() + at + received.size()), 0) << metrics;
}
