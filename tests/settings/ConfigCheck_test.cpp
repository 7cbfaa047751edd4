// --check in the test's own process: what it reports of a settings file
// goes to its output stream, and nothing of it through the agent's Logger
// (a start would log those lines; the check must not).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/AgentConstants.h"
#include "settings/ConfigCheck.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;
using kelvo_test::TestLog;

TEST(ConfigCheck, ReportsOnItsOutputAndLogsNothing) {
    // The check tries the fixed logger properties as a start would, which
    // would replace this program's log configuration.
    if (access(agent::LOGGER_PROPERTIES, F_OK) == 0) GTEST_SKIP() << agent::LOGGER_PROPERTIES << " exists here";
    TestLog::instance();
    TempDir dir;
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"port = 443;\nmax_connections = 0;\nsend_intervall = 5;\n",
         {"problem: " + dir.file("config.cfg") + ": port is an integer, not a string",
          "problem: " + dir.file("config.cfg") + ": max_connections = 0 is not a positive number",
          "note: " + dir.file("config.cfg") + ": send_intervall is not a setting of the agent",
          "  system_sample_enable    = 0 "}},
        {"url = \"h\";\n\n@include \"" + dir.path() + "\"\n",
         {"problem: " + dir.file("config.cfg") + ":3: @include of " + dir.path() + ", which is not a readable file"}},
        {"url = ;\n", {"problem: " + dir.file("config.cfg") + ":1: parse error: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kelvo_test::writeFile(dir.file("config.cfg"), c.text);
        std::string location = "-kelvo.configuration_location=" + dir.file("config.cfg");
        std::string password = "-kelvo.proxy_password=hunter2";
        std::string program = "--check";
        char* argv[] = {&program[0], &location[0], &password[0], nullptr};
        std::ostringstream out;
        const size_t mark = TestLog::instance().mark();
        EXPECT_EQ(1, ConfigCheck::run(argv, out));
        EXPECT_EQ("", TestLog::instance().since(mark));
        for (const std::string& text : c.expected)
            EXPECT_NE(std::string::npos, out.str().find(text)) << text << "\n" << out.str();
        EXPECT_EQ(std::string::npos, out.str().find("hunter2"));
    }
}
