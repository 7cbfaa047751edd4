// Reading the configuration file: lookups, defaults, what a broken or
// mistyped file costs, and why a file could not be used.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "settings/ConfigFactory.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {
// Puts the given text into config.cfg in a directory of its own, so the file exists before the
// test constructs a ConfigFactory on its path. Keep the fixture in scope as long as the file is
// needed.
struct FileFixture {
    // Must stay declared before path: members are initialised in declaration order, and path is
    // computed from dir.
    TempDir dir;
    std::string path;
    explicit FileFixture(const std::string& text) : path(dir.file("config.cfg")) {
        kelvo_test::writeFile(path, text);
    }
};
}  // namespace

TEST(ConfigFactory, LookupsWithAndWithoutDefaults) {
    TestLog::instance();
    FileFixture file("url = \"\";\nprotocol = \"http\";\noffline = 0;\nagent_port = 1500;\n");
    ConfigFactory factory(file.path);

    EXPECT_EQ("http", factory.getProperty("protocol"));
    // The default is wrapped in std::string because C++ prefers converting a bare literal, a
    // pointer, to bool over building a string from it, and getProperty also takes a bool, as used
    // further down.
    EXPECT_EQ("fallback", factory.getProperty("url", std::string("fallback")));  // empty counts as absent
    EXPECT_EQ("fallback", factory.getProperty("service", std::string("fallback")));
    EXPECT_EQ(0, factory.getProperty_int("offline", 1));  // present 0 is a value
    EXPECT_EQ(1500, factory.getProperty_int("agent_port", 7));
    EXPECT_EQ(7, factory.getProperty_int("proxy_port", 7));

    // mark() notes the current place in the log and since() returns what was added after it, so
    // the lookups above don't disturb the exact comparison.
    size_t mark = TestLog::instance().mark();
    EXPECT_EQ(0, factory.getProperty_int("system_sample_enable"));
    EXPECT_EQ("DEBUG No system_sample_enable setting in configuration file.\n", TestLog::instance().since(mark));

    mark = TestLog::instance().mark();
    // Here the second argument decides whether a missing setting is logged, not what is returned.
    // Both lookups give an empty string, but only proxy_host, asked with true, may appear in the
    // log; the single expected line proves that proxy_user stayed silent.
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
    // url stands before the error and is valid by itself, yet it reads as absent: a file with a
    // parse error contributes nothing, not even the part ahead of the fault.
    EXPECT_EQ("", factory.getProperty("url"));
    EXPECT_EQ(5, factory.getProperty_int("agent_port", 5));
}

TEST(ConfigFactory, WrongTypeIsIgnoredWithAWarningNamingKeyAndType) {
    TestLog::instance();
    // One mismatch per line, none of them converted: "1025" isn't read as a number, 1.5 isn't
    // truncated, true isn't taken as 1, and 5000000000L is a 64-bit value beyond the int maximum
    // of 2147483647.
    FileFixture file(
        "port = 443;\noffline = true;\nagent_port = \"1025\";\nsend_interval = 5000000000L;\n"
        "system_sample_interval = 1.5;\nurl = [\"a\"];\n");
    ConfigFactory factory(file.path);
    struct Case {
        std::string key;
        // Chooses the string or the integer lookup, that is, the type the caller asks for rather
        // than the one in the file.
        bool isText;
        std::string type;
    };
    const std::vector<Case> cases = {{"port", true, "string"},         {"offline", false, "integer"},
                                     {"agent_port", false, "integer"}, {"send_interval", false, "integer"},
                                     {"system_sample_interval", false, "integer"}, {"url", true, "string"}};
    for (const Case& c : cases) {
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
// refused instead, with an error line naming what was included, and the
// defaults apply. The status names the file and line of the @include.
TEST(ConfigFactory, IncludeOfAFolderIsRefusedNotFatal) {
    TempDir dir;
    kelvo_test::writeFile(dir.file("part.cfg"), "protocol = \"http\";\n");
    kelvo_test::writeFile(dir.file("nested.cfg"), "protocol = \"http\";\n@include \"/etc/\"\n");
    // The first two rows are read normally: an include of a regular file, and a directive inside a
    // comment. The others are refused, including one that is indented and one whose target doesn't
    // exist.
    struct Case {
        std::string text;
        std::string badFile;  // empty: read
        int badLine;
        std::string included;
    } cases[] = {
        {"@include \"" + dir.file("part.cfg") + "\"\nport = \"8080\";\n", "", 0, ""},
        {"# @include \"/etc/\" in a comment is no directive\nport = \"8080\";\n", "", 0, ""},
        {"@include \"/etc/\"\nport = \"8080\";\n", dir.file("config.cfg"), 1, "/etc/"},
        {"port = \"8080\";\n  @include \"" + dir.path() + "\"\n", dir.file("config.cfg"), 2, dir.path()},
        {"@include \"" + dir.file("missing.cfg") + "\"\n", dir.file("config.cfg"), 1, dir.file("missing.cfg")},
        {"port = \"8080\";\n@include \"" + dir.file("nested.cfg") + "\"\n", dir.file("nested.cfg"), 2, "/etc/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const bool read = c.badFile.empty();
        // The same path is rewritten for each case, so the factory has to be constructed after
        // this line to see the new text.
        kelvo_test::writeFile(dir.file("config.cfg"), c.text);
        const size_t mark = TestLog::instance().mark();
        ConfigFactory factory(dir.file("config.cfg"));
        // In most refused cases port is set correctly in the same file; it still has to read as
        // empty, since the file is dropped as a whole.
        EXPECT_EQ(read ? "8080" : "", factory.getProperty("port"));
        const std::string log = TestLog::instance().since(mark);
        // For files that are read, this is only the common start of the message, so a refusal of
        // any target would be counted and break the expected 0. For refused files it is the full
        // line, expected exactly once.
        const std::string refused = read ? "ERROR Parse Config Files : @include of "
                                         : "ERROR Parse Config Files : @include of " + c.included +
                                               ", which is not a readable file; the file is ignored\n";
        EXPECT_EQ(read ? 0u : 1u, kelvo_test::countOccurrences(log, refused)) << log;
        const ConfigFactory::Status& status = factory.status();
        EXPECT_EQ(read ? ConfigFactory::Status::Ok : ConfigFactory::Status::BadInclude, status.code);
        if (!read) {
            EXPECT_EQ(c.badFile, status.file);
            EXPECT_EQ(c.badLine, status.line);
            EXPECT_EQ(c.included, status.detail);
        }
    }
}

// Why a file cannot be used comes back to the caller; read quietly, nothing
// of it (nor of its lookups) reaches the log.
TEST(ConfigFactory, QuietReadingReturnsWhyTheFileCannotBeUsed) {
    TestLog::instance();
    TempDir dir;
    kelvo_test::writeFile(dir.file("good.cfg"), "port = 443;\nurl = \"h\";\n");
    kelvo_test::writeFile(dir.file("broken.cfg"), "url = \"a\";\n\n\nport = ;\n");
    kelvo_test::writeFile(dir.file("include.cfg"), "url = \"a\";\n@include \"" + dir.path() + "\"\n");
    using Status = ConfigFactory::Status;
    struct Case {
        std::string path;
        Status::Code code;
        std::string file;
        int line;
        std::string detail;  // empty: not compared
    } cases[] = {
        {dir.file("good.cfg"), Status::Ok, "", 0, ""},
        {dir.file("missing.cfg"), Status::IoError, dir.file("missing.cfg"), 0, "No such file or directory"},
        {dir.path(), Status::IoError, dir.path(), 0, "Is a directory"},
        {dir.file("broken.cfg"), Status::ParseError, dir.file("broken.cfg"), 4, ""},
        {dir.file("include.cfg"), Status::BadInclude, dir.file("include.cfg"), 2, dir.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t mark = TestLog::instance().mark();
        // A factory comes back even when the file is unusable, so the reason is read from its
        // status and lookups on it are still allowed.
        std::unique_ptr<ConfigFactory> factory = ConfigFactory::readQuietly(c.path);
        const Status& status = factory->status();
        EXPECT_EQ(c.code, status.code);
        EXPECT_EQ(c.file, status.file);
        EXPECT_EQ(c.line, status.line);
        if (!c.detail.empty()) {
            EXPECT_EQ(c.detail, status.detail);
        }
        if (c.code == Status::ParseError) {
            // The wording of a parse error belongs to libconfig, so the test asks only that there
            // is some.
            EXPECT_FALSE(status.detail.empty());
        }

        std::string text;
        int number = 0;
        const bool ok = c.code == Status::Ok;
        // The lookup tells a wrong type from a missing key, which a default value would blur: port
        // = 443 is there but is no string. With an unusable file the same key is simply absent.
        EXPECT_EQ(ok ? ConfigFactory::Lookup::WrongType : ConfigFactory::Lookup::Absent,
                  factory->lookupString("port", text));
        EXPECT_EQ(ok ? ConfigFactory::Lookup::Found : ConfigFactory::Lookup::Absent,
                  factory->lookupString("url", text));
        EXPECT_EQ(ConfigFactory::Lookup::Absent, factory->lookupInt("agent_port", number));
        // The mark was taken before reading, so this covers the load and the three lookups,
        // including the wrong type that would log a warning in a normal read.
        EXPECT_EQ("", TestLog::instance().since(mark));
    }
}

TEST(ConfigFactory, EntriesAreTheTopLevelKeysInOrderWithTheirTypes) {
    TempDir dir;
    // b comes before a so that sorted output would fail. g sits inside the group f and must not be
    // listed. The brackets decide the last two types: [1, 2] is an array, (1, "x") a list, which
    // may mix types.
    kelvo_test::writeFile(dir.file("config.cfg"),
                          "b = 1;\na = 5000000000L;\nc = \"x\";\nd = true;\ne = 1.5;\nf = { g = 1; };\n"
                          "h = [1, 2];\ni = (1, \"x\");\n");
    std::unique_ptr<ConfigFactory> factory = ConfigFactory::readQuietly(dir.file("config.cfg"));
    using T = ConfigFactory::ValueType;
    const std::vector<std::pair<std::string, T>> expected = {
        {"b", T::Integer}, {"a", T::Integer64}, {"c", T::Text}, {"d", T::Boolean},
        {"e", T::Float},   {"f", T::Group},     {"h", T::Array}, {"i", T::List}};
    // Copied into pairs because those compare with ==, which lets one check cover keys, types,
    // order and count.
    std::vector<std::pair<std::string, T>> entries;
    for (const ConfigFactory::Entry& entry : factory->entries()) entries.emplace_back(entry.key, entry.type);
    EXPECT_EQ(expected, entries);
}
