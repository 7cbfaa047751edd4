// The commands of the real binary: --version and --help answer without any
// file, and --check reports the effective settings and every problem a start
// would trip on, through its exit status and its output (only the problems
// with --quiet), without starting anything or creating any file: not even
// the log files the logger properties name.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/AgentConstants.h"
#include "settings/SettingsTable.h"
#include "support/TestSupport.h"

using kelvo_test::AgentProcess;

namespace {

// Works on its own copy of the text, from left to right. The searched text must not be empty: an
// empty one matches at every position, and the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The --check line of one setting, without the column padding.
std::string settingLine(const std::string& output, const std::string& key) {
    // The line break and two spaces before the key, and the space after it, keep "port" from
    // matching inside "agent_port" or "status_port". A key on the very first line of the output
    // would not be found.
    const size_t at = output.find("\n  " + key + " ");
    // An empty result makes the caller's comparison fail with the whole output printed, instead of
    // ending the test.
    if (at == std::string::npos) return "";
    // The match starts at the line break, so the key begins three characters on. For "\n  url   =
    // x\n" the next line break is at 12, and 12 - 0 - 3 = 9 characters give "url   = x". If the
    // last line has no line break, find returns npos and substr simply stops at the end of the
    // output.
    std::string line = output.substr(at + 3, output.find('\n', at + 1) - at - 3);
    std::string squeezed;
    // Drops a space that follows another, so "url   = x" becomes "url = x". Runs of spaces inside
    // a quoted value shrink too, so an expected value must not contain any.
    for (char ch : line)
        if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
    return squeezed;
}

}  // namespace

TEST(AgentCommandLine, VersionAndHelpAnswerWithoutAnyFile) {
    {
        AgentProcess agent;
        // Both files are removed before the start, so an exit status of 0 shows that the answer
        // depends on neither of them.
        agent.removeConfig();
        agent.removeLoggerProperties();
        agent.start({"--version"});
        EXPECT_EQ(0, agent.waitForExit());
        // The whole output is compared, so a new version number has to be entered here as well.
        EXPECT_EQ("kelvo-agent 4.0.2\n", agent.stdoutText());
    }
    AgentProcess agent;
    agent.removeConfig();
    agent.removeLoggerProperties();
    agent.start({"--help"});
    EXPECT_EQ(0, agent.waitForExit());
    const std::string help = agent.stdoutText();
    // Walks the settings table itself, so a setting added there without a place in the help text
    // fails here with no change to the test.
    for (const Setting& setting : SettingsTable::all()) {
        // A setting that only the file can hold is looked up by its key; one with an option must
        // show that option after two spaces, with "<value>" joined to it.
        const std::string listed = setting.fileOnly() ? std::string(" ") + setting.key
                                                      : std::string("  ") + setting.option + "<value>";
        EXPECT_NE(std::string::npos, help.find(listed)) << listed << "\n" << help;
    }
    // These texts are not taken from the table. The one with a line break also fixes where the
    // help wraps that sentence, so rewrapping the help means changing it here.
    for (const char* text : {"/etc/kelvo/config.cfg", "/etc/kelvo/logger.properties", "README.md", "--quiet",
                             "-kelvo.offline_dir= sets\noffline_log_dir", "-kelvo.ssl_tls_insecure_prefix= sets"})
        EXPECT_NE(std::string::npos, help.find(text)) << text << "\n" << help;
}

TEST(AgentCommandLine, CommandsElsewhereThanFirstAreIgnoredAsBefore) {
    AgentProcess agent;
    const int port = kelvo_test::freeTcpPort();
    agent.writeConfig("send_interval = 3600;\n");
    // The port option takes the first place and pushes --version to the second, where it must have
    // no effect. The configuration names no agent_port, so the port comes from the command line
    // alone.
    agent.start({"-kelvo.agent_port=" + std::to_string(port), "--version"});
    // This log line marks a real start. Without waiting for it, the running() check below could
    // pass on a process that is still about to print the version and exit.
    ASSERT_TRUE(agent.waitForLog("Waiting for Server ...")) << agent.log();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ("", agent.stdoutText());
}

TEST(AgentCommandLine, CheckReportsSettingsAndProblems) {
    // One run of --check: the files and options it gets, and what it must answer. Every field but
    // the name and the status may hold @WORK@, since the scratch folder is known only once the
    // case's agent exists.
    struct Case {
        const char* name;
        std::string config;                 // @WORK@: the test's scratch folder; "-": no file
        std::string logger;                 // "": the default properties
        std::vector<std::string> options;   // after --check
        // 1 as soon as there is one problem; a note, such as the one on the misspelt
        // send_intervall, leaves it at 0.
        int status;
        // The order is not checked, and a problem missing from this list goes unnoticed unless the
        // case also expects the closing count.
        std::vector<std::string> expected;  // lines or parts of lines of the output
    };
    // A file that fails to parse counts for nothing: in the second case agent_port = 2000 stands
    // on a good line, yet 1025 is expected. system_sample_enable is 0 when a file is read but
    // lacks it, and 1 when there is no settings file at all. The count of 10 in the range case is
    // nine values from the file plus proxy_port from the command line; agent_port = 9100 there is
    // valid.
    const std::vector<Case> cases = {
        {"good, from all three sources",
         "agent_port = 2000;\nurl = \"c.test\";\nproxy_password = \"hunter2\";\nstatus_port = 9100;\n"
         "spool_dir = \"@WORK@/spool/new\";\noffline_log_dir = \"\";\n",
         "",
         {"-kelvo.port=8443", "-kelvo.ssl_tls_insecure_prefix=1"},
         0,
         {"agent_port = 2000 file", "url = \"c.test\" file", "port = \"8443\" command line (-kelvo.port=)",
          "ssl_tls_insecure = 1 command line (-kelvo.ssl_tls_insecure_prefix=)", "proxy_password = \"********\" file",
          "protocol = \"https\" default", "offline_log_dir = \"/tmp/kelvo/offline/\" default (empty in the file)",
          "system_sample_enable = 0 file (absent: off)", "status_port = 9100 file",
          "max_connections = 1024 default", "\nconfiguration OK\n"}},
        {"parse error with file and line", "agent_port = 2000;\nsend_interval = ;\n", "", {}, 1,
         {"problem: /etc/kelvo/config.cfg:2: parse error: syntax error", "agent_port = 1025 default"}},
        // The parser meets the end of the file past the last line end.
        {"parse error found at the end of the file",
         "spool_dir = \"@WORK@/spool\";\nagent_port = 2000;\nurl = \"collector.example.org;\n", "", {}, 1,
         {"problem: /etc/kelvo/config.cfg:3: parse error: syntax error"}},
        {"values of the wrong type",
         "port = 443;\nagent_port = \"2000\";\nmax_queue_bytes = \"1G\";\nsystem_sample_enable = true;\n", "", {}, 1,
         {"problem: /etc/kelvo/config.cfg: port is an integer, not a string; the default applies",
          "problem: /etc/kelvo/config.cfg: agent_port is a string, not an integer",
          "problem: /etc/kelvo/config.cfg: max_queue_bytes is a string, not an integer",
          "problem: /etc/kelvo/config.cfg: system_sample_enable is a boolean, not an integer",
          "max_queue_bytes = 268435456 default"}},
        {"values out of range",
         "protocol = \"ftp\";\nsend_interval = 0;\nsystem_sample_interval = -5;\nport = \"70000\";\n"
         "service = \"collect/\";\nmax_connections = 0;\nstatus_port = 70000;\nstatus_bind_address = \"localhost\";\n"
         "dictionary_copy = \"never\";\nagent_port = 9100;\n",
         "", {"-kelvo.proxy_port=65536"}, 1,
         {"problem: protocol = \"ftp\" is not \"http\" or \"https\"",
          "problem: send_interval = 0 is not a number of seconds of at least 1",
          "problem: system_sample_interval = -5 is not a number of seconds of at least 1",
          "problem: port = \"70000\" is not a port from 1 to 65535",
          "problem: service = \"collect/\" does not start with \"/\"",
          "problem: proxy_port = 65536 is not a port from 0 to 65535",
          "problem: /etc/kelvo/config.cfg: max_connections = 0 is not a positive number",
          "problem: /etc/kelvo/config.cfg: status_port = 70000 is not a port from 0 (off) to 65535",
          "problem: /etc/kelvo/config.cfg: status_bind_address = \"localhost\" is not an IPv4 address",
          "problem: /etc/kelvo/config.cfg: dictionary_copy = \"never\" is not \"per_batch\" or \"per_record\"",
          "max_connections = 1024 default (the file's value is rejected)", "configuration has 10 problems"}},
        {"command-line numbers that atoi would misread", "", "", {"-kelvo.agent_port=80x", "-kelvo.send_interval=",
          "-kelvo.system_sample_enable=yes"}, 1,
         {"problem: -kelvo.agent_port=80x is not a whole number",
          "problem: -kelvo.system_sample_enable=yes is not true, t, 1, false, f or 0 (it means off)",
          "send_interval = 30 default"}},
        {"status port on the agent's port", "agent_port = 2000;\nstatus_port = 2000;\n", "", {}, 1,
         {"problem: status_port = 2000 is also the agent_port"}},
        {"unreadable CA files, missing offline folder, spool under a file",
         "ssl_tls_ca_bundle = \"@WORK@/none.pem\";\nssl_tls_ca_path = \"@WORK@/afile\";\noffline = 1;\n"
         "offline_log_dir = \"@WORK@/missing\";\nspool_dir = \"@WORK@/afile/spool\";\n",
         "", {"-kelvo.offline_dir=@WORK@"}, 1,
         {"problem: ssl_tls_ca_bundle @WORK@/none.pem: No such file or directory",
          "problem: ssl_tls_ca_path @WORK@/afile: not a folder",
          "offline files go to @WORK@/missing (offline_log_dir of /etc/kelvo/config.cfg)",
          "problem: offline folder @WORK@/missing: No such file or directory",
          "problem: spool_dir @WORK@/afile/spool: cannot be created: @WORK@/afile is not a folder"}},
        {"offline into an existing folder, unknown key noted",
         "offline = 1;\noffline_log_dir = \"@WORK@\";\nsend_intervall = 5;\nssl_tls_ca_bundle = \"@WORK@/afile\";\n",
         "", {}, 0,
         {"offline files go to @WORK@ (", "note: /etc/kelvo/config.cfg: send_intervall is not a setting of the agent",
          "\nconfiguration OK\n"}},
        // libconfig's scanner used to end --check at such an @include.
        {"an @include of a folder", "agent_port = 2000;\n@include \"/etc/\"\n", "", {}, 1,
         {"problem: /etc/kelvo/config.cfg:2: @include of /etc/, which is not a readable file; every setting not on "
          "the command line takes its default",
          "agent_port = 1025 default"}},
        {"an @include of a folder in an included file", "", "",
         {"-kelvo.configuration_location=@WORK@/main.cfg"}, 1,
         {"problem: @WORK@/part.cfg:2: @include of @WORK@, which is not a readable file", "url = \"" +
          std::string(agent::DEFAULT_COLLECTOR_HOST) + "\" default"}},
        {"another settings file, which is missing", "agent_port = 2000;\n", "",
         {"-kelvo.configuration_location=@WORK@/other.cfg"}, 1,
         {"settings file: @WORK@/other.cfg", "problem: @WORK@/other.cfg: cannot be read",
          "agent_port = 1025 default",
          "configuration_location = \"@WORK@/other.cfg\" command line (-kelvo.configuration_location=)"}},
        {"no settings file at all", "agent_port = 2000;\n", "", {"-kelvo.configuration_location=system"}, 0,
         {"settings file: none", "agent_port = 1025 default", "system_sample_enable = 1 default"}},
        {"missing configuration file", "-", "", {}, 1,
         {"problem: configuration file /etc/kelvo/config.cfg: No such file or directory (the agent does not start)",
          "configuration has 1 problem\n"}},
        {"logger properties that log4cpp rejects", "", "log4cpp.rootCategory=DEBUG, A\nlog4cpp.appender.A=Nonsense\n",
         {}, 1, {"problem: logger properties /etc/kelvo/logger.properties: "}},
        {"a log file in a folder that does not exist", "",
         kelvo_test::loggerProperties("@WORK@/none/agent.log"), {}, 1,
         {"problem: logger properties /etc/kelvo/logger.properties: appender file: folder @WORK@/none: No such file "
          "or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new agent for each case, so that no file or setting of one case is left for the next.
        AgentProcess agent;
        const std::string work = agent.workDir();
        // A plain file that stands where a folder is wanted, for ssl_tls_ca_path and as the parent
        // of spool_dir. In the case of the existing offline folder it serves as a CA bundle that
        // can be read.
        kelvo_test::writeFile(work + "/afile", "x");
        // Read only by the case that points configuration_location at it. Its url "h" is valid,
        // but must give way to the default because the file it includes is at fault.
        kelvo_test::writeFile(work + "/main.cfg", "url = \"h\";\n@include \"" + work + "/part.cfg\"\n");
        // The second line includes the scratch folder itself, so the problem has to name
        // part.cfg:2 and not the line in main.cfg that led there.
        kelvo_test::writeFile(work + "/part.cfg", "port = \"1\";\n@include \"" + work + "\"\n");
        // "-" takes the file away, while an empty text still writes a file with no settings in it;
        // the two lead to different reports.
        if (c.config == "-")
            agent.removeConfig();
        else
            agent.writeConfig(replaceAll(c.config, "@WORK@", work));
        if (!c.logger.empty()) agent.writeLoggerProperties(replaceAll(c.logger, "@WORK@", work));
        // --check has to come first, because a command in any later place is ignored, as the test
        // above shows.
        std::vector<std::string> options = {"--check"};
        for (const std::string& option : c.options) options.push_back(replaceAll(option, "@WORK@", work));
        agent.start(options);
        // The exit is awaited before the output is read, so that the report is complete.
        EXPECT_EQ(c.status, agent.waitForExit());
        const std::string output = agent.stdoutText();
        for (const std::string& expected : c.expected) {
            const std::string text = replaceAll(expected, "@WORK@", work);
            // A setting line ("key = value source") is compared whole,
            // without its padding; anything else is looked for as it is.
            const size_t equals = text.find(" = ");
            // The text before the first " = " must be a bare key. "agent_port = 1025 default"
            // gives "agent_port" and counts as a setting line; "problem: send_interval = 0 is not
            // ..." gives "problem: send_interval", whose colon and space make it a text to search
            // for.
            const bool setting = equals != std::string::npos && text.substr(0, equals).find_first_of(" :") ==
                                                                     std::string::npos;
            // Comparing the whole line also catches a wrong source or an unexpected remark behind
            // the value, which a search for a part would let through.
            if (setting)
                EXPECT_EQ(text, settingLine(output, text.substr(0, equals))) << output;
            else
                EXPECT_NE(std::string::npos, output.find(text)) << text << "\n" << output;
        }
        // The agent's log is not even created, and no secret reaches the output.
        EXPECT_FALSE(kelvo_test::fileExists(agent.logPath()));
        // Only the first case sets this password; there the report must show asterisks in its
        // place.
        EXPECT_EQ(std::string::npos, output.find("hunter2"));
        // Guards against a report that lists problems and still closes with the good verdict.
        if (c.status != 0) {
            EXPECT_EQ(std::string::npos, output.find("configuration OK")) << output;
        }
    }
}

// --check opens none of the files the logger properties name: a start as
// the service's user must find its log as the package left it, not created
// by whoever ran the check. What a start could not write is a problem.
TEST(AgentCommandLine, CheckCreatesNoLogFileAndReportsOneThatCouldNotBeWritten) {
    AgentProcess agent;
    const std::string work = agent.workDir();
    // One template for three kinds of file appender. log4cpp opens the file while it builds such
    // an appender, so a check that merely loaded these properties would create all three files.
    const std::string appenders =
        "log4cpp.rootCategory=INFO, plain, rolling, daily\n"
        "log4cpp.appender.plain=FileAppender\n"
        "log4cpp.appender.plain.fileName=@DIR@/plain.log\n"
        "log4cpp.appender.plain.layout=BasicLayout\n"
        "log4cpp.appender.rolling=RollingFileAppender\n"
        "log4cpp.appender.rolling.fileName=@DIR@/rolling.log\n"
        "log4cpp.appender.rolling.maxFileSize=1048576\n"
        "log4cpp.appender.rolling.layout=BasicLayout\n"
        "log4cpp.appender.daily=DailyRollingFileAppender\n"
        "log4cpp.appender.daily.fileName=@DIR@/daily.log\n"
        "log4cpp.appender.daily.layout=BasicLayout\n";
    kelvo_test::writeFile(work + "/logger.properties.in", appenders);
    mkdir((work + "/logs").c_str(), 0755);
    // A read-only folder, and one whose log files exist but are read-only.
    mkdir((work + "/ro").c_str(), 0755);
    mkdir((work + "/rofiles").c_str(), 0755);
    // A read-only mount refuses writes even to root, which permission bits would not do. The
    // folder is empty, so the problem is reported for the folder.
    agent.addMountCommand("mount -t tmpfs -o ro tmpfs " + work + "/ro");
    // The files must be created before the remount, since nothing can be added afterwards. As they
    // exist, the problem is reported for each file and not for the folder.
    agent.addMountCommand("mount -t tmpfs tmpfs " + work + "/rofiles && touch " + work + "/rofiles/plain.log " +
                          work + "/rofiles/rolling.log " + work + "/rofiles/daily.log && mount -o remount,ro " +
                          work + "/rofiles");
    struct Case {
        const char* folder;
        int status;
        // Without the common prefix, which the loop adds; @DIR@ stands for the folder of the case.
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"logs", 0, {}},
        {"ro", 1,
         {"appender daily: folder @DIR@ cannot be written: Read-only file system",
          "appender plain: folder @DIR@ cannot be written: Read-only file system",
          "appender rolling: folder @DIR@ cannot be written: Read-only file system"}},
        {"rofiles", 1,
         {"appender daily: @DIR@/daily.log cannot be written: Read-only file system",
          "appender plain: @DIR@/plain.log cannot be written: Read-only file system",
          "appender rolling: @DIR@/rolling.log cannot be written: Read-only file system"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string dir = work + "/" + c.folder;
        // The same agent is started again for each folder, with only its logger properties
        // rewritten.
        agent.writeLoggerProperties(replaceAll(appenders, "@DIR@", dir));
        agent.start({"--check"});
        EXPECT_EQ(c.status, agent.waitForExit());
        const std::string output = agent.stdoutText();
        for (const std::string& problem : c.problems)
            EXPECT_NE(std::string::npos, output.find("problem: logger properties /etc/kelvo/logger.properties: " +
                                                     replaceAll(problem, "@DIR@", dir)))
                << problem << "\n" << output;
        // The count rules out extra problems: 0 for logs and 3 for the others. The closing
        // "configuration has 3 problems" is not counted, as no colon follows the word.
        EXPECT_EQ(c.problems.size(), kelvo_test::countOccurrences(output, "problem: ")) << output;
    }
    // Gathers the names instead of counting them, so that a failure shows which file was created.
    std::string created;
    for (const auto& entry : std::filesystem::directory_iterator(work + "/logs")) created += entry.path().string() + " ";
    EXPECT_EQ("", created);
}

// --check --quiet, as the service runs it before every start: nothing on
// a good configuration, only the problems and their count on a bad one.
TEST(AgentCommandLine, QuietCheckPrintsOnlyTheProblems) {
    struct Case {
        std::string config;
        int status;
        // The complete standard output, compared character by character, order included.
        std::string output;
    };
    // The unknown key in the first case would give a note without --quiet; here it must print
    // nothing. In the second, the wrong type of port comes before the range of send_interval,
    // although the file has them the other way round.
    const Case cases[] = {
        {"agent_port = 2000;\nsend_intervall = 5;\n", 0, ""},
        {"send_interval = 0;\nport = 443;\n", 1,
         "problem: /etc/kelvo/config.cfg: port is an integer, not a string; the default applies\n"
         "problem: send_interval = 0 is not a number of seconds of at least 1\n"
         "configuration has 2 problems\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        AgentProcess agent;
        agent.writeConfig(c.config);
        // The password is given on the command line this time; the exact comparisons of both
        // output streams below leave no room for it to appear.
        agent.start({"--check", "--quiet", "-kelvo.proxy_password=hunter2"});
        EXPECT_EQ(c.status, agent.waitForExit());
        EXPECT_EQ(c.output, agent.stdoutText());
        EXPECT_EQ("", agent.stderrText());
        EXPECT_FALSE(kelvo_test::fileExists(agent.logPath()));
    }
}
