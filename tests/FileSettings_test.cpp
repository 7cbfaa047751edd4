// The settings only the configuration file gives: defaults, values of the
// file, and values of the wrong type or out of range, which warn and keep
// the default.
#include <gtest/gtest.h>

#include <string>

#include "ConfigFactory.h"
#include "Configuration.h"
#include "FileSettings.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {

// Takes the text the whole way through a real file, the parser and FileSettings::read. The record
// starts at its built-in defaults, and read replaces those for which the file gives an acceptable
// value. It is returned by value, so it outlives the folder and the factory.
Configuration readFrom(const std::string& text) {
    TempDir dir;
    kelvo_test::writeFile(dir.file("config.cfg"), text);
    ConfigFactory file(dir.file("config.cfg"));
    Configuration configuration;
    FileSettings::read(&file, configuration);
    return configuration;
}

// Gives the value as describe() shows it, with texts in double quotes. An unknown key gives "?",
// which no case expects, so a key missing from describe() fails the test.
std::string valueOf(const Configuration& configuration, const std::string& key) {
    for (const auto& entry : FileSettings::describe(configuration))
        if (entry.first == key) return entry.second;
    return "?";
}

}  // namespace

TEST(FileSettings, DefaultsWithoutAFileOrKey) {
    Configuration none;
    // With a null factory read has to leave the defaults in place, just as it does for an empty
    // file.
    FileSettings::read(nullptr, none);
    const Configuration empty = readFrom("");
    // The cast gives both pointers the same type; with one const and one not, the type of the
    // braced list could not be deduced.
    for (const Configuration* c : {static_cast<const Configuration*>(&none), &empty}) {
        EXPECT_EQ(268435456, c->max_queue_bytes);
        EXPECT_EQ(16777216, c->max_message_bytes);
        EXPECT_EQ(1024, c->max_connections);
        EXPECT_EQ(100000, c->max_request_uuids);
        EXPECT_EQ(10, c->shutdown_timeout);
        EXPECT_EQ("0.0.0.0", c->agent_bind_address);
        EXPECT_EQ(67108864, c->retry_buffer_bytes);
        EXPECT_EQ(300, c->retry_max_interval);
        EXPECT_EQ("/var/lib/kelvo/spool", c->spool_dir);
        EXPECT_EQ(268435456, c->spool_max_bytes);
        EXPECT_EQ("per_batch", c->dictionary_copy);
        EXPECT_EQ(0, c->status_port);
        EXPECT_EQ("127.0.0.1", c->status_bind_address);
    }
    // Matches the thirteen fields checked above; a new setting of the file only raises this count
    // and needs its default checked there.
    EXPECT_EQ(13u, FileSettings::keys().size());
}

// The limits differ by key. 8589934592 does not fit 32 bits but is accepted for max_queue_bytes,
// while 5000000000 is refused for max_request_uuids. Zero is valid for shutdown_timeout and
// retry_buffer_bytes, but refused for max_queue_bytes and retry_max_interval.
TEST(FileSettings, ValuesOfTheFileAndValuesThatAreRefused) {
    struct Case {
        std::string line;
        std::string key;
        std::string value;    // as describe() shows it
        std::string warning;  // empty: none
    } cases[] = {
        {"max_queue_bytes = 1024;", "max_queue_bytes", "1024", ""},
        {"max_queue_bytes = 8589934592L;", "max_queue_bytes", "8589934592", ""},
        {"max_queue_bytes = 0;", "max_queue_bytes", "268435456",
         "WARN Configuration setting max_queue_bytes = 0 is not a positive number of bytes; the default 268435456 "
         "applies\n"},
        {"max_message_bytes = \"16M\";", "max_message_bytes", "16777216",
         "WARN Configuration setting max_message_bytes is not of type integer"},
        {"max_connections = -1;", "max_connections", "1024", "is not a positive number"},
        {"max_request_uuids = 5000000000L;", "max_request_uuids", "100000", "is not a positive number"},
        {"shutdown_timeout = 0;", "shutdown_timeout", "0", ""},
        {"agent_bind_address = \"127.0.0.1\";", "agent_bind_address", "\"127.0.0.1\"", ""},
        {"agent_bind_address = \"localhost\";", "agent_bind_address", "\"0.0.0.0\"", "is not an IPv4 address"},
        {"retry_buffer_bytes = 0;", "retry_buffer_bytes", "0", ""},
        {"retry_max_interval = 0;", "retry_max_interval", "300", "is not a number of seconds from 1 to 86400"},
        {"spool_dir = \"\";", "spool_dir", "\"\"", ""},  // empty turns the spool off
        {"spool_dir = \"/srv/spool\";", "spool_dir", "\"/srv/spool\"", ""},
        {"dictionary_copy = \"per_record\";", "dictionary_copy", "\"per_record\"", ""},
        {"dictionary_copy = \"never\";", "dictionary_copy", "\"per_batch\"",
         "WARN Configuration setting dictionary_copy = \"never\" is not \"per_batch\" or \"per_record\""},
        {"status_port = 9100;", "status_port", "9100", ""},
        {"status_port = 70000;", "status_port", "0", "is not a port from 0 (off) to 65535"},
        {"status_bind_address = \"0.0.0.0\";", "status_bind_address", "\"0.0.0.0\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Taken before the read, since values of these settings are judged, and warned about,
        // while the file is read.
        const size_t mark = TestLog::instance().mark();
        const Configuration configuration = readFrom(c.line + "\n");
        // For a refused value this is the default: status_port = 70000 lies above 65535, so "0" is
        // expected, together with the warning.
        EXPECT_EQ(c.value, valueOf(configuration, c.key));
        const std::string log = TestLog::instance().since(mark);
        // A case without a warning tolerates no WARN line at all, so a valid value that is kept
        // but still complained about fails too.
        if (c.warning.empty()) {
            EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
        } else {
            // A substring is enough, which lets some cases give the full line and others only the
            // words of the broken rule.
            EXPECT_NE(std::string::npos, log.find(c.warning)) << log;
        }
    }
}
