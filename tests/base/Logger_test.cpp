// isDebug looks at the "kelvo-agent" category's own priority, not the one it
// inherits from the root.
#include <gtest/gtest.h>

#include "base/Logger.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;

// Drives the one shared Logger through property files written to a temporary directory and checks
// priority(), isDebug() and the text that reaches the log file. The three configurations are
// applied in turn to the same instance and name the same log file, so the read at the end covers
// the messages of every phase. A second test gives it a file that does not exist.
TEST(Logger, IsDebugReadsTheCategoryItself) {
    TempDir dir;
    const std::string logFile = dir.file("agent.log");
    Logger* logger = Logger::getInstance();
    EXPECT_EQ(logger, Logger::getInstance());

    // Root at DEBUG, the category without a priority: messages pass, but the
    // agent is not in debug mode.
    kelvo_test::writeFile(dir.file("root.properties"), kelvo_test::loggerProperties(logFile, ""));
    logger->configureLogger(dir.file("root.properties").c_str());
    // 800 is what priority() gives while the category has none of its own, although the root is at
    // DEBUG.
    EXPECT_EQ(800, logger->priority());
    EXPECT_FALSE(logger->isDebug());
    logger->debug("through the root %d", 1);

    kelvo_test::writeFile(dir.file("info.properties"), kelvo_test::loggerProperties(logFile, "INFO"));
    logger->configureLogger(dir.file("info.properties").c_str());
    EXPECT_FALSE(logger->isDebug());
    logger->debug("dropped at info");
    logger->info("kept at info");

    kelvo_test::writeFile(dir.file("debug.properties"), kelvo_test::loggerProperties(logFile, "DEBUG"));
    logger->configureLogger(dir.file("debug.properties").c_str());
    EXPECT_EQ(700, logger->priority());
    EXPECT_TRUE(logger->isDebug());

    const std::string log = kelvo_test::readFile(logFile);
    EXPECT_NE(std::string::npos, log.find("DEBUG through the root 1\n"));
    EXPECT_EQ(std::string::npos, log.find("dropped at info"));
    EXPECT_NE(std::string::npos, log.find("INFO kept at info\n"));
}

TEST(Logger, RejectedPropertiesFileIsReportedOnStandardOutput) {
    TempDir dir;
    // Capturing has to begin before the call, and the exact comparison fails on any extra output.
    testing::internal::CaptureStdout();
    Logger::getInstance()->configureLogger(dir.file("missing.properties").c_str());
    EXPECT_EQ("Getting log properties file : I/O error while reading file.\n",
              testing::internal::GetCapturedStdout());
}
