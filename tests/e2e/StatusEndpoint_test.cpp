// The status endpoint of the real binary: a scrape of /metrics after known
// probe traffic, /health while the collector answers, after it went away
// (with its reasons) and once it is back, 404 for anything else, a port
// that cannot be bound or that another agent serves, and scrapes answered at
// once while hundreds of idle or slow clients hold connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/CollectorProcess.h"
#include "support/RecordText.h"
#include "support/TestSupport.h"

using namespace std::string_literals;
using kelvo_test::AgentProcess;
using kelvo_test::CollectorProcess;

namespace {

// Uploads and host samples every second, the status endpoint on `statusPort`.
std::string config(int collectorPort, int agentPort, int statusPort) {
    return kelvo_test::agentConfig(collectorPort, agentPort, 1,
                                   "status_port = " + std::to_string(statusPort) + ";\nsystem_sample_enable = 1;\n");
}

// Three distinct free ports.
void freePorts(int& a, int& b, int& c) {
    // Ports are drawn one at a time and two draws may give the same number, so b is drawn again
    // until it differs from a, and c until it differs from both.
    a = kelvo_test::freeTcpPort();
    do b = kelvo_test::freeTcpPort(); while (b == a);
    do c = kelvo_test::freeTcpPort(); while (c == a || c == b);
}

// The default values are also the result of a failed request, so callers can compare the status or
// search the empty body without a separate error check.
struct Answer {
    int status = -1;  // -1: no answer
    std::string body;
    std::string contentType;
};

// Opens a new client for each call, so every request makes its own connection. Any method other
// than "POST" is sent as GET.
Answer request(int port, const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    httplib::Result result = method == "POST" ? client.Post(path.c_str(), "x", "text/plain") : client.Get(path.c_str());
    Answer answer;
    // A failed connection or a timeout is returned as status -1 instead of failing the test,
    // because the polling callers expect such answers while the agent is starting or busy.
    if (!result) return answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.contentType = result->get_header_value("Content-Type");
    return answer;
}

// The value of the sample whose name (with its labels) is `sample`; "" when
// there is none.
std::string sampleValue(const std::string& metrics, const std::string& sample) {
    // The newline before the name keeps "# TYPE" lines and longer names ending in the same text
    // from matching, and the space after it keeps out names that merely begin with it. A sample on
    // the very first line of the text would not be found.
    const size_t at = metrics.find("\n" + sample + " ");
    if (at == std::string::npos) return "";
    // Skips the newline, the name and the space. For "process_open_fds", 16 characters long, with
    // its newline at 10, the value begins at 10 + 16 + 2 = 28.
    const size_t begin = at + sample.size() + 2;
    return metrics.substr(begin, metrics.find('\n', begin) - begin);
}

}  // namespace

TEST(AgentStatusEndpoint, MetricsCountTheProbeTrafficAndOtherPathsAre404) {
    REQUIRE_TOOLS();
    CollectorProcess collector;
    int agentPort, statusPort, unused;
    // The third port is not needed here; the variable only fills the parameter. The ports are
    // drawn again if either used one is the collector's.
    freePorts(agentPort, statusPort, unused);
    while (agentPort == collector.port() || statusPort == collector.port()) freePorts(agentPort, statusPort, unused);
    AgentProcess agent;
    agent.writeConfig(config(collector.port(), agentPort, statusPort));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("INFO Status endpoint listening on 127.0.0.1:" + std::to_string(statusPort)))
        << agent.log();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();

    // Three records, one that is not JSON, one without a script name.
    const std::vector<std::string> messages = {
        kelvo_test::record({{"appkey", "k"}}), kelvo_test::record({{"appkey", "k"}, {"request_uri", "/a"}}),
        kelvo_test::record({{"appkey", "j"}}), "{not json", kelvo_test::record({{"appkey", "k"}, {"script_name", ""}})};
    std::string wire;
    size_t bytes = 0;
    for (const std::string& message : messages) {
        wire += message + '\0';
        // Counts the message without the NUL that ends it on the wire, because the agent's byte
        // counter is expected to leave the terminator out.
        bytes += message.size();
    }
    const int fd = kelvo_test::connectLoopback(agentPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kelvo_test::sendAll(fd, wire));
    close(fd);

    std::string metrics;
    // The counters are polled because mapping and uploading happen in later cycles. The mapped
    // records carry two appkeys, k and j, so at least two sent batches are awaited. A sample that
    // is not there yet reads as "", which atol turns into 0, and the polling goes on.
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            // Stored outside the lambda so that a timeout prints the last scrape.
            metrics = request(statusPort, "GET", "/metrics").body;
            return sampleValue(metrics, "kelvo_agent_messages_mapped_total") == "3" &&
                   std::atol(sampleValue(metrics, "kelvo_agent_batches_sent_total").c_str()) >= 2;
        },
        std::chrono::seconds(20)))
        << metrics << "\n" << agent.log().substr(0, 4000);

    // A new scrape is taken to check status and content type as well; its body replaces the polled
    // one for the checks below.
    const Answer answer = request(statusPort, "GET", "/metrics");
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("text/plain; version=0.0.4", answer.contentType);
    metrics = answer.body;
    // The five messages must add up: 3 mapped, 1 rejected ("{not json") and 1 skipped (the empty
    // script_name).
    EXPECT_EQ("5", sampleValue(metrics, "kelvo_agent_messages_received_total")) << metrics;
    EXPECT_EQ(std::to_string(bytes), sampleValue(metrics, "kelvo_agent_message_bytes_received_total")) << metrics;
    EXPECT_EQ("3", sampleValue(metrics, "kelvo_agent_messages_mapped_total")) << metrics;
    EXPECT_EQ("1", sampleValue(metrics, "kelvo_agent_messages_rejected_total")) << metrics;
    EXPECT_EQ("1", sampleValue(metrics, "kelvo_agent_messages_skipped_total")) << metrics;
    // The label is part of the sample name passed to sampleValue, so each drop reason is looked up
    // as a sample of its own.
    EXPECT_EQ("0", sampleValue(metrics, "kelvo_agent_messages_dropped_total{reason=\"too_large\"}")) << metrics;
    EXPECT_EQ("0", sampleValue(metrics, "kelvo_agent_messages_dropped_total{reason=\"queue_full\"}")) << metrics;
    EXPECT_EQ("0", sampleValue(metrics, "kelvo_agent_batches_failed_total")) << metrics;
    // Everything sent has been mapped, rejected or skipped by now, so neither messages nor bytes
    // may remain in the queue gauges.
    EXPECT_EQ("0", sampleValue(metrics, "kelvo_agent_queued_messages")) << metrics;
    EXPECT_EQ("0", sampleValue(metrics, "kelvo_agent_queued_bytes")) << metrics;
    EXPECT_EQ("1", sampleValue(metrics, "kelvo_agent_build_info{version=\"4.0.2\"}")) << metrics;
    // The last upload happened during this test.
    const double lastUpload = std::stod("0" + sampleValue(metrics, "kelvo_agent_last_upload_timestamp_seconds"));
    // A missing sample becomes "0" through the prefix added above, so stod does not throw; 0 is
    // then decades away from now and fails here. The absolute difference also catches a time in
    // the future.
    EXPECT_LE(std::fabs(lastUpload - static_cast<double>(std::time(nullptr))), 60.0) << metrics;
    EXPECT_NE(std::string::npos, metrics.find("# TYPE kelvo_agent_messages_received_total counter\n")) << metrics;
    // What the work cost: cycles and uploads timed, the bytes handed over,
    // no cycle under way between two; the process's own figures.
    EXPECT_GE(std::atol(sampleValue(metrics, "kelvo_agent_cycle_duration_seconds_count").c_str()), 1) << metrics;
    // At least two, in line with the two batches awaited above.
    EXPECT_GE(std::atol(sampleValue(metrics, "kelvo_agent_upload_duration_seconds_count").c_str()), 2) << metrics;
    EXPECT_GT(std::atol(sampleValue(metrics, "kelvo_agent_upload_bytes_total").c_str()), 0) << metrics;
    EXPECT_GT(std::atol(sampleValue(metrics, "process_resident_memory_bytes").c_str()), 0) << metrics;
    EXPECT_GT(std::atol(sampleValue(metrics, "process_open_fds").c_str()), 0) << metrics;
    // The leading "0" does not change a number that is present and gives stod something to parse
    // when the sample is missing.
    const double started = std::stod("0" + sampleValue(metrics, "process_start_time_seconds"));
    EXPECT_LE(std::fabs(started - static_cast<double>(std::time(nullptr))), 120.0) << metrics;

    const Answer health = request(statusPort, "GET", "/health");
    EXPECT_EQ(200, health.status);
    EXPECT_EQ("{\"status\":\"ok\"}", health.body);
    // "/metrics/x" and "/healthz" show that paths are matched whole and not by their beginning,
    // and the POST shows that the method counts as well.
    for (const auto& other : {std::make_pair("GET"s, "/"s), std::make_pair("GET"s, "/metrics/x"s),
                              std::make_pair("GET"s, "/healthz"s), std::make_pair("POST"s, "/metrics"s)})
        EXPECT_EQ(404, request(statusPort, other.first, other.second).status) << other.first << " " << other.second;
    EXPECT_TRUE(agent.running());
}

TEST(AgentStatusEndpoint, HealthFailsAfterThreeUndeliveredCyclesAndRecovers) {
    REQUIRE_TOOLS();
    int collectorPort, agentPort, statusPort;
    freePorts(collectorPort, agentPort, statusPort);
    // The port is fixed in advance because the second collector must come up at the address
    // already written in the agent's configuration.
    CollectorProcess::Options options;
    options.port = collectorPort;
    // Held by pointer so that the collector can be destroyed and replaced in the middle of the
    // test.
    std::unique_ptr<CollectorProcess> collector(new CollectorProcess(options));
    AgentProcess agent;
    agent.writeConfig(config(collectorPort, agentPort, statusPort));
    agent.start();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    const int fd = kelvo_test::connectLoopback(agentPort);
    ASSERT_GE(fd, 0);
    // One delivered record before the outage gives the agent a delivery time, which the failing
    // answer must later show as "last_delivery".
    ASSERT_TRUE(kelvo_test::sendAll(fd, kelvo_test::record({{"appkey", "k"}}) + '\0'));
    close(fd);
    ASSERT_TRUE(collector->waitForBatches(1, std::chrono::seconds(20))) << agent.log().substr(0, 4000);

    Answer health;
    // The lambda keeps each answer in health, so the check after the wait looks at the very answer
    // that ended it.
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] { return (health = request(statusPort, "GET", "/health")).status == 200; }, std::chrono::seconds(10)));
    EXPECT_EQ("{\"status\":\"ok\"}", health.body);

    collector->stop();
    collector.reset();
    // No further probe messages are sent; the host samples that config() turns on give the later
    // cycles something to upload, and so something to fail with.
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] { return (health = request(statusPort, "GET", "/health")).status == 503; }, std::chrono::seconds(30)))
        << health.status << " " << health.body;
    // Position 0 means that the body starts with this text. It ends before the number of cycles,
    // which depends on when the poll hit.
    EXPECT_EQ(0u, health.body.find("{\"status\":\"failing\",\"reason\":\"no batch delivered in the last ")) << health.body;
    // Why: the cycles, since when, and the delivery before the outage.
    for (const char* field : {"\"failed_cycles\":", "\"first_failed_cycle\":", "\"failing_since\":\"20",
                              "\"last_delivery\":\"20"})
        EXPECT_NE(std::string::npos, health.body.find(field)) << field << "\n" << health.body;
    const size_t first = health.body.find("\"first_failed_cycle\":");
    ASSERT_NE(std::string::npos, first);
    // 21 is the length of "first_failed_cycle": with its quotes and colon, so atol reads the
    // digits after it and stops at the next other character. A value of 4 gives "Accounting:
    // cycle=4 ", and the final space keeps it from matching cycle=42.
    const std::string cycle = "Accounting: cycle=" + std::to_string(std::atol(health.body.c_str() + first + 21)) + " ";
    // The cycle named by the health answer must be one that the log accounts for, so that the two
    // can be compared.
    EXPECT_NE(std::string::npos, agent.log().find(cycle)) << cycle;
    EXPECT_TRUE(agent.waitForLogCount("Failed to send data to Kelvo platform", 3)) << agent.log().substr(0, 4000);

    // Uses the same options and therefore the same port; the agent is not restarted and has to
    // find the collector again by itself.
    collector.reset(new CollectorProcess(options));
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] { return (health = request(statusPort, "GET", "/health")).status == 200; }, std::chrono::seconds(30)))
        << health.status << " " << health.body;
    EXPECT_EQ("{\"status\":\"ok\"}", health.body);
}

TEST(AgentStatusEndpoint, PortInUseIsAnErrorLineAndTheAgentRunsOn) {
    // Listening, not only bound: the endpoint binds with SO_REUSEADDR.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one; getsockname
    // reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(holder, 1));
    // getsockname reads this as the size of the buffer and writes the size used, so it has to be
    // set before the call.
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int statusPort = ntohs(address.sin_port);
    int agentPort = kelvo_test::freeTcpPort();
    while (agentPort == statusPort) agentPort = kelvo_test::freeTcpPort();

    AgentProcess agent;
    agent.writeConfig("agent_port = " + std::to_string(agentPort) + ";\nstatus_port = " +
                      std::to_string(statusPort) + ";\nsend_interval = 3600;\n");
    agent.start();
    EXPECT_TRUE(agent.waitForLog("ERROR Cannot start the status endpoint on 127.0.0.1:" + std::to_string(statusPort) +
                                 ": bind: Address already in use; the agent runs on without it\n"))
        << agent.log();
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    // The probe listener still takes messages.
    const int fd = kelvo_test::connectLoopback(agentPort);
    ASSERT_GE(fd, 0);
    // An empty JSON object with its NUL terminator is enough here: it only has to be queued and
    // counted, not mapped.
    EXPECT_TRUE(kelvo_test::sendAll(fd, "{}"s + '\0'));
    close(fd);
    EXPECT_TRUE(agent.waitForLog("Json(s) to be sent : 1\n")) << agent.log();
    EXPECT_TRUE(agent.running());
    // The holder stays open until the end, so the port is taken during the whole run of the agent.
    close(holder);
}

// Clients that connect and send nothing, or a request one byte at a time,
// hold no one up: a scrape is answered at once while 200 of them keep
// connections open and the slow ones keep trickling.
TEST(AgentStatusEndpoint, ScrapesAreAnsweredAtOnceWhileTwoHundredIdleOrSlowClientsHoldConnections) {
    int agentPort, statusPort, unused;
    freePorts(agentPort, statusPort, unused);
    AgentProcess agent;
    agent.writeConfig("agent_port = " + std::to_string(agentPort) + ";\nstatus_port = " + std::to_string(statusPort) +
                      ";\nsend_interval = 3600;\n");
    agent.start();
    ASSERT_TRUE(agent.waitForLog("INFO Status endpoint listening on 127.0.0.1:" + std::to_string(statusPort)))
        << agent.log();

    // Every fourth connection is slow, which makes 50 slow and 150 idle ones.
    std::vector<int> idle, slow;
    for (int i = 0; i < 200; ++i) {
        const int fd = kelvo_test::connectLoopback(statusPort);
        ASSERT_GE(fd, 0) << i;
        (i % 4 == 0 ? slow : idle).push_back(fd);
    }
    std::atomic<bool> done{false};
    // Sends the 34 bytes of the request head at one byte per 100 ms to each slow client, about 3.4
    // s in total. The five rounds below pause for 2 s altogether, so with quick answers the slow
    // requests are still incomplete while the scrapes run.
    std::thread trickle([&] {
        const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        for (size_t at = 0; !done && at < head.size(); ++at) {
            // MSG_NOSIGNAL keeps a connection closed by the agent from killing the test with
            // SIGPIPE; the result is ignored because such a close is no failure here.
            for (int fd : slow) send(fd, head.data() + at, 1, MSG_NOSIGNAL);
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    });
    // The checks in this loop are EXPECTs, which do not return: leaving the test while trickle is
    // still joinable would end the whole process through std::terminate.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto started = std::chrono::steady_clock::now();
        const Answer answer = request(statusPort, "GET", round % 2 == 0 ? "/metrics" : "/health");
        // Includes the time to connect, since request() opens a new connection, so waiting behind
        // the held ones would show up here.
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(200, answer.status);
        EXPECT_LT(took, std::chrono::seconds(1));
        struct timespec pause = {0, 400 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Stops the thread before its descriptors are closed. Otherwise it could go on sending on
    // closed numbers, or on ones that have since been given to something else.
    done = true;
    trickle.join();
    for (int fd : idle) close(fd);
    for (int fd : slow) close(fd);
    EXPECT_TRUE(agent.running());
}

// The endpoint's port is not shared: a second agent asked for the same
// port gets the bind error and runs on without its endpoint, and every
// scrape reaches the first agent.
TEST(AgentStatusEndpoint, ASecondAgentOnTheSamePortRunsWithoutItsEndpoint) {
    int firstPort, secondPort, statusPort;
    freePorts(firstPort, secondPort, statusPort);
    // Both agents get the same status port and differ only in the port for probes.
    const auto configOn = [&](int agentPort) {
        return "agent_port = " + std::to_string(agentPort) + ";\nstatus_port = " + std::to_string(statusPort) +
               ";\nsend_interval = 3600;\n";
    };
    AgentProcess first;
    first.writeConfig(configOn(firstPort));
    first.start();
    // The first agent must be listening before the second starts, or it would be open which of
    // them gets the port.
    ASSERT_TRUE(first.waitForLog("INFO Status endpoint listening on 127.0.0.1:" + std::to_string(statusPort)))
        << first.log();
    // One message to the first agent: its scrapes say 1, the second's would say 0.
    const int fd = kelvo_test::connectLoopback(firstPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kelvo_test::sendAll(fd, "{}"s + '\0'));
    close(fd);
    std::string metrics;
    // Waits until the message is counted, so that from here on a value other than "1" can only
    // mean that a scrape did not reach the first agent.
    ASSERT_TRUE(kelvo_test::waitUntil(
        [&] {
            metrics = request(statusPort, "GET", "/metrics").body;
            return sampleValue(metrics, "kelvo_agent_messages_received_total") == "1";
        },
        std::chrono::seconds(10)))
        << metrics;

    AgentProcess second;
    second.writeConfig(configOn(secondPort));
    second.start();
    EXPECT_TRUE(second.waitForLog("ERROR Cannot start the status endpoint on 127.0.0.1:" + std::to_string(statusPort) +
                                  ": bind: Address already in use; the agent runs on without it\n"))
        << second.log();
    ASSERT_TRUE(second.waitForLog("Waiting for Server ...")) << second.log();
    // Repeated because a shared port could hand each new connection to either agent, and a single
    // scrape might reach the first one by chance.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ("1", sampleValue(request(statusPort, "GET", "/metrics").body, "kelvo_agent_messages_received_total"))
            << i;
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
}
