// The probe listener of the real binary: a port that cannot be bound (held by
// another process, or privileged) ends the agent with the system's error
// number and its reason, and probes connected to a running agent get their
// messages into its queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using namespace std::string_literals;
using kelvo_test::AgentProcess;
using kelvo_test::countOccurrences;

// A port that cannot be bound ends the agent with the errno of bind() as its
// exit status, and the log says why on the line after the error: a port in
// use and a port below 1024 without the capability used to log the same
// line.
TEST(AgentListener, PortThatCannotBeBoundEndsTheAgentWithTheReasonAndItsErrno) {
    // Listening, not only bound: a socket that is merely bound would let the
    // agent's bind succeed (both use SO_REUSEADDR) and its listen fail.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(holder, 1));
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    struct Case {
        const char* name;
        std::string port;
        bool unprivileged;  // run the agent as a user without capabilities
        int status;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"in use by another listener", std::to_string(ntohs(address.sin_port)), false, 98, "Address already in use"},
        {"below 1024, as a user without the capability", "80", true, 13, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && std::stoi(kelvo_test::readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start")) <= 80) {
            std::cout << "[  SKIPPED ] every user may bind port 80 on this host\n";
            continue;
        }
        AgentProcess agent;
        agent.writeConfig("send_interval = 3600;\n");
        if (c.unprivileged && geteuid() == 0) {
            // Root may bind any port: the agent runs as nobody instead. Not
            // as root, the agent is root only in a user namespace of its own,
            // which gives it no right to the host's ports.
            agent.runAsNobody();
            ASSERT_EQ(0, chmod(agent.etcDir().c_str(), 0755));
            ASSERT_EQ(0, chmod((agent.etcDir() + "/config.cfg").c_str(), 0644));
            ASSERT_EQ(0, chmod((agent.etcDir() + "/logger.properties").c_str(), 0644));
            ASSERT_EQ(0, chmod(agent.workDir().c_str(), 0777));
        }
        agent.start({"-kelvo.agent_port=" + c.port});
        EXPECT_EQ(c.status, agent.waitForExit()) << agent.log() << agent.stderrText();
        // The other threads start meanwhile, so their lines may come in
        // between, even between the error and its reason; the next error
        // line after the error is the reason.
        const std::string log = agent.log();
        const size_t binding = log.find("DEBUG Binding socket on port " + c.port + "\n");
        ASSERT_NE(std::string::npos, binding) << log;
        const std::string error = "ERROR Error bind() on port " + c.port + "\n";
        const size_t failed = log.find(error, binding);
        ASSERT_NE(std::string::npos, failed) << log;
        const size_t reason = log.find("\nERROR ", failed + error.size() - 1);
        ASSERT_NE(std::string::npos, reason) << log;
        const std::string expected = "ERROR " + std::string(c.reason) + "\n";
        EXPECT_EQ(expected, log.substr(reason + 1, expected.size())) << log;
        EXPECT_EQ(std::string::npos, log.find("Listening socket on port")) << log;
    }
    close(holder);
}

TEST(AgentListener, QueuesTheMessagesOfConnectedProbes) {
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    // No send cycle within the test's life, so the queue only grows.
    agent.writeConfig("send_interval = 3600;\n");
    agent.start({"-kelvo.agent_port=" + std::to_string(port)});
    ASSERT_TRUE(agent.waitForLog("DEBUG Agent ready for client connection\n")) << agent.log();

    const int first = kelvo_test::connectLoopback(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(agent.waitForLog("DEBUG Starting thread with id: 1 and csock : ")) << agent.log();
    const int second = kelvo_test::connectLoopback(port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(agent.waitForLog("DEBUG Starting thread with id: 2 and csock : ")) << agent.log();

    EXPECT_TRUE(kelvo_test::sendAll(first, "{\"appkey\":\"one\"}\0{\"appkey\":"s));
    EXPECT_TRUE(kelvo_test::sendAll(second, "{\"appkey\":\"two\"}\0"s));
    EXPECT_TRUE(kelvo_test::sendAll(first, "\"three\"}\0"s));
    ASSERT_TRUE(agent.waitForLogCount("DEBUG [] Json(s) to be sent : ", 3)) << agent.log();
    close(first);
    close(second);
    ASSERT_TRUE(agent.waitForLogCount("DEBUG [] Closing client socket ...\n", 2)) << agent.log();

    const std::string log = agent.log();
    EXPECT_EQ(2u, countOccurrences(log, "INFO Client connect from  127.0.0.1:")) << log;
    EXPECT_NE(std::string::npos, log.find("DEBUG [] Pushing message from sock ")) << log;
    EXPECT_EQ(1u, countOccurrences(log, ": {\"appkey\":\"three\"}\n")) << log;
    EXPECT_EQ(2u, countOccurrences(log, "DEBUG [] Client disconnected ... data size is: 0\n")) << log;
    EXPECT_TRUE(agent.running());
}
