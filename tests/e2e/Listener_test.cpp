// The probe listener of the real binary: a port held by another process ends
// the agent with the system's error number, and probes connected to a running
// agent get their messages into its queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

using namespace std::string_literals;
using kelvo_test::AgentProcess;
using kelvo_test::countOccurrences;

TEST(AgentListener, PortHeldByAnotherListenerEndsTheAgentWithStatus98) {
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
    const std::string port = std::to_string(ntohs(address.sin_port));

    AgentProcess agent;
    agent.writeConfig("send_interval = 3600;\n");
    agent.start({"-kelvo.agent_port=" + port});
    EXPECT_EQ(98, agent.waitForExit());
    // The other threads start meanwhile, so their lines may come in between.
    const std::string log = agent.log();
    const size_t binding = log.find("DEBUG Binding socket on port " + port + "\n");
    ASSERT_NE(std::string::npos, binding) << log;
    EXPECT_NE(std::string::npos, log.find("ERROR Error bind() on port " + port + "\n", binding)) << log;
    EXPECT_EQ(std::string::npos, log.find("Listening socket on port")) << log;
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
