// Start-up of the real binary: the two file checks and their exit status,
// the start-up log order and the settings banner.
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using kelvo_test::AgentProcess;

// Both files are removed, yet only the logger properties are reported: the agent checks that file
// first and ends before it gets to config.cfg.
TEST(AgentStartup, WithoutLoggerPropertiesPrintsOneLineAndFailsAsAConfigurationError) {
    AgentProcess agent;
    agent.removeLoggerProperties();
    agent.removeConfig();
    agent.start();
    EXPECT_EQ(EX_CONFIG, agent.waitForExit());
    EXPECT_EQ("log properties file not found at /etc/kelvo/logger.properties\n", agent.stdoutText());
    // The missing log file shows that the start ended before any logging, so standard output is
    // the only place where this error can be seen.
    EXPECT_FALSE(kelvo_test::fileExists(agent.logPath()));
}

TEST(AgentStartup, WithoutConfigFileLogsVersionPidAndErrorThenFailsAsAConfigurationError) {
    // Also when the command line asks for no configuration file at all: the
    // fixed file is checked before any option is looked at.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-kelvo.configuration_location=system"}}) {
        // A new agent for each option list keeps the log and exit status of one run out of the
        // other.
        AgentProcess agent;
        agent.removeConfig();
        agent.start(options);
        EXPECT_EQ(EX_CONFIG, agent.waitForExit());
        const std::string log = agent.log();
        const std::string expectedStart = "INFO Agent version : 4.0.2\nINFO Process running with PID : ";
        // The expected text stops before the process number, which differs on each run. A log
        // shorter than the prefix makes substr return what there is, so the check fails with a
        // readable difference instead of throwing.
        EXPECT_EQ(expectedStart, log.substr(0, expectedStart.size())) << log;
        // The leading newline ties the match to the start of a line, and the space before the
        // final newline is part of the message.
        EXPECT_NE(std::string::npos,
                  log.find("\nERROR config.cfg file not found at /etc/kelvo/config.cfg \n"))
            << log;
        // The run with an option gives this check its meaning: had the agent gone through its
        // arguments before the file check, a "Program argument" line would be in the log, as in
        // LogsArgumentsBannerAndLaunchOrder.
        EXPECT_EQ(std::string::npos, log.find("Program argument")) << log;
        EXPECT_EQ("", agent.stdoutText());
    }
}

// A required file that is missing or cannot be read ends the start with
// EX_CONFIG, whichever it is; one that cannot be read says why. The agent
// runs as nobody, so that a file's mode keeps it out.
TEST(AgentStartup, AMissingOrUnreadableRequiredFileEndsTheStartWithExitStatus78) {
    // Besides being needed to change the user, root is not held back by file modes, so an agent
    // running as root could still open a file with mode 0.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    struct Case {
        const char* name;
        const char* file;    // in /etc/kelvo
        bool missing;        // else there with mode 0
        std::string stdoutText;
        std::vector<std::string> logLines;  // all in the log, in this order
    };
    // Shared by the missing and the unreadable case: an unreadable logger.properties gives this
    // same line first and then a second one with the system's reason.
    const std::string notFound = "log properties file not found at /etc/kelvo/logger.properties\n";
    const Case cases[] = {
        {"missing logger.properties", "logger.properties", true, notFound, {}},
        {"unreadable logger.properties", "logger.properties", false,
         notFound + "log properties file /etc/kelvo/logger.properties cannot be read: Permission denied\n", {}},
        {"missing config.cfg", "config.cfg", true, "",
         {"INFO Agent version : 4.0.2\n", "ERROR config.cfg file not found at /etc/kelvo/config.cfg \n"}},
        {"unreadable config.cfg", "config.cfg", false, "",
         {"INFO Agent version : 4.0.2\n", "ERROR config.cfg file not found at /etc/kelvo/config.cfg \n",
          "ERROR config.cfg file /etc/kelvo/config.cfg cannot be read: Permission denied\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent;
        // The file is changed under etcDir(), while the expected messages name it under
        // /etc/kelvo, the path the agent itself uses.
        const std::string path = agent.etcDir() + "/" + c.file;
        if (c.missing) {
            unlink(path.c_str());
        } else {
            chmod(path.c_str(), 0);
        }
        // Must come before start(), because the user matters when the process opens its files.
        agent.runAsNobody();
        agent.start();
        EXPECT_EQ(EX_CONFIG, agent.waitForExit());
        EXPECT_EQ(c.stdoutText, agent.stdoutText());
        // In the logger.properties cases the log file may never have been created; an empty string
        // stands for it, so the checks below work for every case.
        const std::string log = kelvo_test::fileExists(agent.logPath()) ? agent.log() : "";
        size_t at = 0;
        for (const std::string& line : c.logLines) {
            // Each search begins where the previous line was found, which enforces the order. The
            // ASSERT must follow directly: with npos as the next starting point, later searches
            // could only fail and would hide which line was missing first.
            at = log.find(line, at);
            ASSERT_NE(std::string::npos, at) << line << "\n" << log;
        }
        // With no expected lines the loop above checks nothing, so an unexpected log would pass
        // unnoticed without this.
        if (c.logLines.empty()) {
            EXPECT_EQ("", log);
        }
        EXPECT_EQ(std::string::npos, log.find("Launching Server")) << log;
    }
}

TEST(AgentStartup, LogsArgumentsBannerAndLaunchOrder) {
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig("url = \"collector.test\";\nport = \"8443\";\nsend_interval = 3600;\n");
    // The probe port is given only on the command line, so finding it in the banner shows that the
    // option reached the settings.
    agent.start({"-kelvo.agent_port=" + std::to_string(port), "-kelvo.proxy_password=hunter2"});
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    const std::string log = agent.log();
    // Searches everything logged so far, not just the argument line, since the password could also
    // leak through the banner.
    EXPECT_EQ(std::string::npos, log.find("hunter2")) << log;

    // Compared as one unbroken block, so an extra, missing or reordered line fails. Protocol,
    // offline mode and the offline directory are not set by this test, so their values here are
    // the agent's defaults. The spaces before the line ends count too; the CA bundle line has two
    // because its value is empty.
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
        // Searching from the last match makes the order count while letting lines of other threads
        // stand between. The log was copied after the last of these lines had appeared, so none
        // can be missing merely because it was read too early.
        const size_t found = log.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\n" << log;
        at = found;
    }
    EXPECT_TRUE(agent.running());
}

TEST(AgentStartup, CategoryAtInfoDropsDebugLinesAndMistypedSettingsDoNotStopIt) {
    AgentProcess agent;
    // Replaces the logger properties before the start, with the same log path but the level INFO.
    agent.writeLoggerProperties(kelvo_test::loggerProperties(agent.logPath(), "INFO"));
    const int port = kelvo_test::freeTcpPort();
    // Two settings have the wrong type on purpose: port is a number where a string is expected,
    // and offline is a boolean, while other tests write it as 1.
    agent.writeConfig("agent_port = " + std::to_string(port) +
                      ";\nport = 443;\noffline = true;\nsend_interval = 3600;\n");
    agent.start();
    // Waits for an INFO line, since "Waiting for Server ..." is logged at DEBUG and would never
    // appear at this level. The banner comes before this line, so the settings checked below are
    // already in the log.
    ASSERT_TRUE(agent.waitForLog("INFO Launching Server ...")) << agent.log();
    EXPECT_TRUE(agent.running());
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find("Launching DataSender")) << log;
    EXPECT_NE(std::string::npos, log.find("WARN Configuration setting port is not of type string")) << log;
    EXPECT_NE(std::string::npos, log.find("INFO *** Kelvo Platform Port (port) : 443 \n")) << log;
    // The mistyped offline = true is not taken as 1: the banner still shows 0.
    EXPECT_NE(std::string::npos, log.find("INFO *** Offline mode (offline) : 0 \n")) << log;
}
