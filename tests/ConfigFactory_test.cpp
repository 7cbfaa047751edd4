// Reading the configuration file: lookups, defaults, and what a broken or
// mistyped file costs.
#include <gtest/gtest.h>

#include "ConfigFactory.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {
// The order of the members matters: path is built from dir, so dir has to be declared, and thus
// constructed, first. The file is written in the constructor body, before a test can hand the path
// to a ConfigFactory.
struct FileFixture {
    TempDir dir;
    std::string path;
    explicit FileFixture(const std::string& text) : path(dir.file("config.cfg")) {
        kelvo_test::writeFile(path, text);
    }
};
}  // namespace

// Covers a key that is present, one present but empty (url) and one that is absent (service,
// proxy_port).
TEST(ConfigFactory, LookupsWithAndWithoutDefaults) {
    TestLog::instance();
    FileFixture file("url = \"\";\nprotocol = \"http\";\noffline = 0;\nagent_port = 1500;\n");
    ConfigFactory factory(file.path);

    EXPECT_EQ("http", factory.getProperty("protocol"));
    // The default is wrapped in std::string because a bare literal converts to bool in preference
    // to std::string, and getProperty also takes a bool there.
    EXPECT_EQ("fallback", factory.getProperty("url", std::string("fallback")));  // empty counts as absent
    EXPECT_EQ("fallback", factory.getProperty("service", std::string("fallback")));
    EXPECT_EQ(0, factory.getProperty_int("offline", 1));  // present 0 is a value
    EXPECT_EQ(1500, factory.getProperty_int("agent_port", 7));
    EXPECT_EQ(7, factory.getProperty_int("proxy_port", 7));

    // The mark limits the comparison to what is logged after it, so the exact match also proves
    // that nothing else was logged.
    size_t mark = TestLog::instance().mark();
    EXPECT_EQ(0, factory.getProperty_int("system_sample_enable"));
    EXPECT_EQ("DEBUG No system_sample_enable setting in configuration file.\n", TestLog::instance().since(mark));

    // The bool decides whether a missing key is logged. Both lookups give an empty string, but
    // only proxy_host, asked with true, may leave a line.
    mark = TestLog::instance().mark();
    EXPECT_EQ("", factory.getProperty("proxy_host", true));
    EXPECT_EQ("", factory.getProperty("proxy_user", false));
    EXPECT_EQ("DEBUG No proxy_host setting in configuration file.\n", TestLog::instance().since(mark));
}

TEST(ConfigFactory, ParseErrorNamesFileLineAndMessageAndActsAsEmpty) {
    TestLog::instance();
    FileFixture file("url = \"a\";\n\n\n\n\n\nport = ;\n");
    const size_t mark = TestLog::instance().mark();
    ConfigFactory factory(file.path);
    const std::string log = TestLog::instance().since(mark);
    EXPECT_NE(std::string::npos, log.find("ERROR Parse Config Files : Parse error at " + file.path + ":7 - "))
        << log;
    // url was well formed and stood before the error, yet it is lost too: a parse error discards
    // the whole file, not just the rest of it.
    EXPECT_EQ("", factory.getProperty("url"));
    EXPECT_EQ(5, factory.getProperty_int("agent_port", 5));
}

TEST(ConfigFactory, WrongTypeIsIgnoredWithAWarningNamingKeyAndType) {
    TestLog::instance();
    // Each value parses but does not fit the lookup: an integer read as text, a boolean, a quoted
    // number, 5000000000 (above the 32-bit maximum of 2147483647), a fraction and an array.
    FileFixture file(
        "port = 443;\noffline = true;\nagent_port = \"1025\";\nsend_interval = 5000000000L;\n"
        "system_sample_interval = 1.5;\nurl = [\"a\"];\n");
    ConfigFactory factory(file.path);
    struct Case {
        std::string key;
        bool isText;
        std::string type;
    };
    // The last column is the type the lookup wants, which the warning names, not the type found in
    // the file.
    const std::vector<Case> cases = {{"port", true, "string"},         {"offline", false, "integer"},
                                     {"agent_port", false, "integer"}, {"send_interval", false, "integer"},
                                     {"system_sample_interval", false, "integer"}, {"url", true, "string"}};
    for (const Case& c : cases) {
        // A fresh mark for each case keeps an earlier warning from satisfying a later check.
        const size_t mark = TestLog::instance().mark();
        if (c.isText)
            EXPECT_EQ("dflt", factory.getProperty(c.key, std::string("dflt")));
        else
            EXPECT_EQ(42, factory.getProperty_int(c.key, 42));
        EXPECT_NE(std::string::npos,
                  TestLog::instance().since(mark).find("WARN Configuration setting " + c.key +
                                                       " is not of type " + c.type))
            << c.key;
    }
}

// libconfig ends the process when an @include names a folder; the file is
// refused instead, with an error line, and the defaults apply.
TEST(ConfigFactory, IncludeOfAFolderIsRefusedNotFatal) {
    TempDir dir;
    kelvo_test::writeFile(dir.file("part.cfg"), "protocol = \"http\";\n");
    // `read` tells whether the file is accepted. An include of an existing file and a directive
    // inside a comment are; a folder, also when indented or on the last line, and a missing file
    // are not.
    struct Case {
        std::string text;
        bool read;
    } cases[] = {
        {"@include \"" + dir.file("part.cfg") + "\"\nport = \"8080\";\n", true},
        {"# @include \"/etc/\" in a comment is no directive\nport = \"8080\";\n", true},
        {"@include \"/etc/\"\nport = \"8080\";\n", false},
        {"port = \"8080\";\n  @include \"" + dir.path() + "\"\n", false},
        {"@include \"" + dir.file("missing.cfg") + "\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kelvo_test::writeFile(dir.file("config.cfg"), c.text);
        const size_t mark = TestLog::instance().mark();
        ConfigFactory factory(dir.file("config.cfg"));
        // In the fourth case port stands before the bad @include and still comes back empty, so a
        // refusal covers the whole file.
        EXPECT_EQ(c.read ? "8080" : "", factory.getProperty("port"));
        // Checks both directions: an accepted file must log no such error, a refused one must log
        // it. The missing-file case sets no port, so there this check alone shows the refusal.
        EXPECT_EQ(c.read, TestLog::instance().since(mark).find("ERROR Parse Config Files : @include of ") ==
                              std::string::npos);
    }
}
