// Start-up of the real binary: the two file checks, the start-up log order
// and the settings banner.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

using kelvo_test::AgentProcess;

TEST(AgentStartup, WithoutLoggerPropertiesPrintsOneLineAndExitsZero) {
    AgentProcess agent;
    agent.removeLoggerProperties();
    agent.removeConfig();
    agent.start();
    EXPECT_EQ(0, agent.waitForExit());
    EXPECT_EQ("log properties file not found at /etc/kelvo/logger.properties\n", agent.stdoutText());
    EXPECT_FALSE(kelvo_test::fileExists(agent.logPath()));
}

TEST(AgentStartup, WithoutConfigFileLogsVersionPidAndErrorThenExitsZero) {
    // Also when the command line asks for no configuration file at all: the
    // fixed file is checked before any option is looked at.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-kelvo.configuration_location=system"}}) {
        AgentProcess agent;
        agent.removeConfig();
        agent.start(options);
        EXPECT_EQ(0, agent.waitForExit());
        const std::string log = agent.log();
        const std::string expectedStart = "INFO Agent version : 4.0.2\nINFO Process running with PID : ";
        EXPECT_EQ(expectedStart, log.substr(0, expectedStart.size())) << log;
        EXPECT_NE(std::string::npos,
                  log.find("\nERROR config.cfg file not found at /etc/kelvo/config.cfg \n"))
            << log;
        EXPECT_EQ(std::string::npos, log.find("Program argument")) << log;
        EXPECT_EQ("", agent.stdoutText());
    }
}

TEST(AgentStartup, LogsArgumentsBannerAndLaunchOrder) {
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig("url = \"collector.test\";\nport = \"8443\";\nsend_interval = 3600;\n");
    agent.start({"-kelvo.agent_port=" + std::to_string(port), "-kelvo.proxy_password=hunter2"});
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find("hunter2")) << log;

    const std::string expected =
        "DEBUG Program argument[1] : -kelvo.agent_port=" + std::to_string(port) + "\n"
        "DEBUG Program argument[2] : -kelvo.proxy_password=********\n"
        "INFO Configuration file used : /etc/kelvo/config.cfg\n"
        "DEBUG No system_sample_enable setting in configuration file.\n"
        "INFO ******************************************\n"
        "INFO *********** Configuration used ***********\n"
        "INFO ******************************************\n"
        "INFO *** Kelvo Agent Port : " + std::to_string(port) + " \n"
        "INFO *** Kelvo Platform URL (url) : collector.test \n"
        "INFO *** Kelvo Platform Port (port) : 8443 \n"
        "INFO *** Protocol use (protocol) : https \n"
        "INFO *** Offline mode (offline) : 0 \n"
        "INFO *** Offline directory storage (offline_log_dir) : /tmp/kelvo/offline/ \n"
        "INFO *** CA Bundle path (ssl_tls_ca_bundle) :  \n"
        "INFO *** SSL/TLS insecure (ssl_tls_insecure) : 0\n"
        "INFO *****************************************\n";
    const size_t begin = log.find("DEBUG Program argument[1]");
    ASSERT_NE(std::string::npos, begin) << log;
    EXPECT_EQ(expected, log.substr(begin, expected.size())) << log;

    // The launch lines follow the banner in this order (other threads may
    // log in between).
    size_t at = begin + expected.size();
    for (const char* line : {"INFO Launching Server ...", "DEBUG Launching DataSender ...",
                             "DEBUG Launching Capture system monitoring ...",
                             "DEBUG Waiting for Server ..."}) {
        const size_t found = log.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\n" << log;
        at = found;
    }
    EXPECT_TRUE(agent.running());
}

TEST(AgentStartup, CategoryAtInfoDropsDebugLinesAndMistypedSettingsDoNotStopIt) {
    AgentProcess agent;
    agent.writeLoggerProperties(kelvo_test::loggerProperties(agent.logPath(), "INFO"));
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig("agent_port = " + std::to_string(port) +
                      ";\nport = 443;\noffline = true;\nsend_interval = 3600;\n");
    agent.start();
    ASSERT_TRUE(agent.waitForLog("INFO Launching Server ...")) << agent.log();
    EXPECT_TRUE(agent.running());
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find("Launching DataSender")) << log;
    EXPECT_NE(std::string::npos, log.find("WARN Configuration setting port is not of type string")) << log;
    EXPECT_NE(std::string::npos, log.find("INFO *** Kelvo Platform Port (port) : 443 \n")) << log;
    EXPECT_NE(std::string::npos, log.find("INFO *** Offline mode (offline) : 0 \n")) << log;
}
