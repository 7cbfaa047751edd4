// Settings: option parsing, the precedence of command line, file and
// defaults, the settings of the file only, the collector URL and the setting
// names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/AgentConstants.h"
#include "settings/ConfigFactory.h"
#include "settings/ConfigProperty.h"
#include "settings/SettingsTable.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {

ProgramArguments parse(std::vector<std::string> words) {
    // parseProgramArgs receives only the pointer array, with no count, so the closing nullptr is
    // what ends the list. The pointers refer into `words`, this function's own copy, which stays
    // alive until the call has returned.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return ConfigPropertyUtil::parseProgramArgs(argv.data());
}

// Effective settings for a command line, with `fileText` as the file named by
// configuration_location (unless the options name another location).
Configuration configure(std::vector<std::string> options, const std::string& fileText) {
    TempDir dir;
    const std::string file = dir.file("config.cfg");
    kelvo_test::writeFile(file, fileText);
    // The test's own location goes first and the options after it. As the last of a repeated
    // option wins, a -kelvo.configuration_location in `options` replaces this one. It also uses up
    // one of the seven options the parser reads, which leaves six for a caller.
    std::vector<std::string> words = {"kelvo-agent", "-kelvo.configuration_location=" + file};
    words.insert(words.end(), options.begin(), options.end());
    return ConfigPropertyUtil::getConfiguration(parse(words));
}

}  // namespace

TEST(ConfigPropertyUtil, PropertyNames) {
    // The order must be that of the ConfigProperty enumerators, because the loop casts the index
    // to the enum: names[0] belongs to value 0 and names[17] to value 17. A new property needs its
    // name at the matching place.
    const std::vector<std::string> names = {
        "agent_port", "protocol", "url", "port", "service", "offline", "offline_log_dir",
        "proxy_host", "proxy_port", "proxy_user", "proxy_password", "ssl_tls_ca_bundle",
        "ssl_tls_ca_path", "ssl_tls_insecure", "send_interval", "system_sample_enable",
        "system_sample_interval", "configuration_location"};
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i], ConfigPropertyUtil::propertyToString(static_cast<ConfigProperty>(i)));
    // With 18 names, 17 is the last valid value, so 18 and -1 lie just outside the range on either
    // side.
    EXPECT_EQ("unknown config property", ConfigPropertyUtil::propertyToString(static_cast<ConfigProperty>(18)));
    EXPECT_EQ("unknown config property", ConfigPropertyUtil::propertyToString(static_cast<ConfigProperty>(-1)));
}

TEST(ConfigPropertyUtil, CompleteUrlJoinsPiecesUnchanged) {
    Configuration c;
    c.protocol = "https";
    c.url = "collector.test";
    c.port = "443";
    c.service = "/collect/rawdata/";
    EXPECT_EQ("https://collector.test:443/collect/rawdata/app-1", ConfigPropertyUtil::getCompleteUrl(c, "app-1"));
    EXPECT_EQ("https://collector.test:443/collect/rawdata/", ConfigPropertyUtil::getCompleteUrl(c, ""));
    // Without its closing slash the service runs straight into the key: "/collect" and "abc" give
    // "/collectabc". The service setting has to bring its own slash.
    c.service = "/collect";
    EXPECT_EQ("https://collector.test:443/collectabc", ConfigPropertyUtil::getCompleteUrl(c, "abc"));
    // The url piece is not searched for a port: "collector.test:8080" still gets ":443" appended,
    // so the expected text has two ports.
    c.url = "collector.test:8080";
    EXPECT_EQ("https://collector.test:8080:443/collectabc", ConfigPropertyUtil::getCompleteUrl(c, "abc"));
}

TEST(ConfigPropertyUtil, ParsesEveryPrefixIncludingTheTwoOddOnes) {
    struct Case {
        std::string option;
        ConfigProperty property;
    };
    const std::vector<Case> cases = {
        {"-kelvo.agent_port=8080", AGENT_PORT},
        {"-kelvo.configuration_location=system", CONFIGURATION_LOCATION},
        {"-kelvo.offline=1", OFFLINE},
        {"-kelvo.offline_dir=/var/x", OFFLINE_LOG_DIR},
        {"-kelvo.port=8443", PORT},
        {"-kelvo.protocol=http", PROTOCOL},
        {"-kelvo.url=h", URL},
        {"-kelvo.service=/s/", SERVICE},
        {"-kelvo.proxy_host=p", PROXY_HOST},
        {"-kelvo.proxy_port=3128", PROXY_PORT},
        {"-kelvo.proxy_user=u", PROXY_USER},
        {"-kelvo.proxy_password=pw", PROXY_PASSWORD},
        {"-kelvo.ssl_tls_ca_bundle=/b", SSL_TLS_CA_BUNDLE},
        {"-kelvo.ssl_tls_ca_path=/p", SSL_TLS_CA_PATH},
        {"-kelvo.ssl_tls_insecure_prefix=1", SSL_TLS_INSECURE},
        {"-kelvo.system_sample_enable=t", SYSTEM_SAMPLE_ENABLE},
        {"-kelvo.system_sample_interval=5", SYSTEM_SAMPLE_INTERVAL},
        {"-kelvo.send_interval=15s", SEND_INTERVAL},
    };
    // Each option is parsed alone and then every property is looked at. Its own must hold the
    // value and the others must be empty, so a prefix that also matched a second property would
    // fail here.
    for (const Case& c : cases) {
        ProgramArguments arguments = parse({"kelvo-agent", c.option});
        const std::string value = c.option.substr(c.option.find('=') + 1);
        for (int property = 0; property < kConfigPropertyCount; ++property)
            EXPECT_EQ(property == c.property ? value : "", arguments[static_cast<ConfigProperty>(property)])
                << c.option << " " << property;
    }
    // Spelled after the setting names, the two odd options are not options.
    ProgramArguments arguments =
        parse({"kelvo-agent", "-kelvo.offline_log_dir=/x", "-kelvo.ssl_tls_insecure=1"});
    EXPECT_EQ("", arguments[OFFLINE_LOG_DIR]);
    EXPECT_EQ("", arguments[SSL_TLS_INSECURE]);
}

TEST(ConfigPropertyUtil, RepeatedOptionLastWinsAndOnlySevenOptionsAreRead) {
    ProgramArguments arguments = parse({"kelvo-agent", "-kelvo.url=first", "-kelvo.url=second"});
    EXPECT_EQ("second", arguments[URL]);

    // Program name plus nine options: the eighth and ninth are never examined.
    ProgramArguments nine = parse({"kelvo-agent", "-kelvo.port=1", "-kelvo.port=2", "-kelvo.port=3",
                                   "-kelvo.port=4", "-kelvo.port=5", "-kelvo.port=6", "-kelvo.port=7",
                                   "-kelvo.port=8", "-kelvo.url=9"});
    // The seven -kelvo.port options use up the limit, each replacing the one before, so "7"
    // remains. An "8" here, or a value in URL, would mean that the parser read on past the limit.
    EXPECT_EQ("7", nine[PORT]);
    EXPECT_EQ("", nine[URL]);
}

TEST(ConfigPropertyUtil, ArgumentLinesMaskThePassword) {
    const size_t mark = TestLog::instance().mark();
    parse({"kelvo-agent", "-kelvo.proxy_password=s3cret", "-kelvo.url=h", "stray"});
    const std::string log = TestLog::instance().since(mark);
    // The whole text is compared, so one more line from the parser breaks the test. Numbering
    // starts with the program name at 0, a word that is no option is logged too, and the mask has
    // eight asterisks for a password of six characters.
    EXPECT_EQ(
        "DEBUG Program argument[0] : kelvo-agent\n"
        "DEBUG Program argument[1] : -kelvo.proxy_password=********\n"
        "DEBUG Program argument[2] : -kelvo.url=h\n"
        "DEBUG Program argument[3] : stray\n",
        log);
}

TEST(ConfigPropertyUtil, SystemLocationGivesExactlyTheDefaults) {
    TestLog::instance();
    const size_t mark = TestLog::instance().mark();
    Configuration c = ConfigPropertyUtil::getConfiguration(parse({"kelvo-agent", "-kelvo.configuration_location=system"}));
    EXPECT_EQ(std::string::npos, TestLog::instance().since(mark).find("Configuration file used"));
    EXPECT_EQ(1025, c.agent_port);
    EXPECT_EQ("443", c.port);
    EXPECT_EQ("https", c.protocol);
    EXPECT_EQ(std::string(agent::DEFAULT_COLLECTOR_HOST), c.url);
    EXPECT_EQ("/collect/rawdata/", c.service);
    EXPECT_EQ(0, c.offline);
    EXPECT_EQ("/tmp/kelvo/offline/", c.offline_log_dir);
    EXPECT_EQ("", c.proxy_host);
    EXPECT_EQ(0, c.proxy_port);
    EXPECT_EQ("", c.proxy_user);
    EXPECT_EQ("", c.proxy_password);
    EXPECT_EQ("", c.ssl_tls_ca_bundle);
    EXPECT_EQ("", c.ssl_tls_ca_path);
    EXPECT_EQ(0, c.ssl_tls_insecure);
    // True holds here because no file is involved; a file that lacks the key gives false instead,
    // as SystemSampleEnable checks.
    EXPECT_TRUE(c.system_sample_enable);
    EXPECT_EQ(60, c.system_sample_interval);
    EXPECT_EQ(30, c.send_interval);
}

TEST(ConfigPropertyUtil, PrecedenceCommandLineThenFileThenDefault) {
    TestLog::instance();
    // system_sample_enable has to be in the text because a file without that key turns the flag
    // off, and the loop below expects true for each case.
    const std::string file =
        "url = \"from-file\";\nport = \"8443\";\nagent_port = 2000;\noffline = 0;\n"
        "protocol = \"\";\nsend_interval = 10;\nsystem_sample_enable = 1;\n";
    struct Case {
        std::vector<std::string> options;
        std::string url, port, protocol;
        int agentPort, offline, sendInterval;
    };
    // In the last row "abc" converts to 0, which is below the minimum and becomes 1, while " 7x"
    // skips the space, stops at the x and gives 7. Both count as given, so neither falls back to
    // the file's 10 or 0.
    const std::vector<Case> cases = {
        // file values; an empty string in the file counts as absent
        {{}, "from-file", "8443", "https", 2000, 0, 10},
        // command line wins
        {{"-kelvo.url=cli", "-kelvo.agent_port=8080", "-kelvo.send_interval=15s"},
         "cli", "8443", "https", 8080, 0, 15},
        // an empty command-line value counts as not given
        {{"-kelvo.url=", "-kelvo.agent_port="}, "from-file", "8443", "https", 2000, 0, 10},
        // agent_port and port are two settings
        {{"-kelvo.port=9443"}, "from-file", "9443", "https", 2000, 0, 10},
        // integers convert like atoi
        {{"-kelvo.send_interval=abc", "-kelvo.offline= 7x"}, "from-file", "8443", "https", 2000, 7, 1},
    };
    for (const Case& c : cases) {
        Configuration config = configure(c.options, file);
        EXPECT_EQ(c.url, config.url);
        EXPECT_EQ(c.port, config.port);
        EXPECT_EQ(c.protocol, config.protocol);
        EXPECT_EQ(c.agentPort, config.agent_port);
        EXPECT_EQ(c.offline, config.offline);
        EXPECT_EQ(c.sendInterval, config.send_interval);
        EXPECT_TRUE(config.system_sample_enable);
    }
}

TEST(ConfigPropertyUtil, SystemSampleEnable) {
    struct Case {
        std::string argument;
        std::string fileText;  // "-" for no file at all
        bool expected;
    };
    // An empty argument means that the option is left out. The first seven rows run with an empty
    // file, which by itself gives false, so a true there comes from the option. In the file, 2
    // gives false: being non-zero is not enough.
    const std::vector<Case> cases = {
        {"t", "", true},     {"True", "", true},    {"1", "", true},      {"TRUE", "", true},
        {"yes", "", false},  {"on", "", false},     {"0", "", false},
        {"", "system_sample_enable = 1;", true},
        {"", "system_sample_enable = 2;", false},
        {"", "", false},     // a file without the key: false, not the default
        {"", "-", true},     // no file: the default
    };
    for (const Case& c : cases) {
        std::vector<std::string> options;
        if (!c.argument.empty()) options.push_back("-kelvo.system_sample_enable=" + c.argument);
        Configuration config;
        // configure() cannot serve this row, since it always writes a file and names it, and even
        // an empty file switches the flag off. The system location is used instead, with the
        // command line put together here.
        if (c.fileText == "-") {
            options.push_back("-kelvo.configuration_location=system");
            std::vector<std::string> words = {"kelvo-agent"};
            words.insert(words.end(), options.begin(), options.end());
            config = ConfigPropertyUtil::getConfiguration(parse(words));
        } else {
            config = configure(options, c.fileText);
        }
        EXPECT_EQ(c.expected, config.system_sample_enable) << "'" << c.argument << "' / " << c.fileText;
    }
}

TEST(ConfigPropertyUtil, MissingNamedFileStartsOnDefaults) {
    const size_t mark = TestLog::instance().mark();
    Configuration c = ConfigPropertyUtil::getConfiguration(
        parse({"kelvo-agent", "-kelvo.configuration_location=/nonexistent/kelvo.cfg", "-kelvo.url=cli"}));
    const std::string log = TestLog::instance().since(mark);
    EXPECT_NE(std::string::npos, log.find("INFO Configuration file used : /nonexistent/kelvo.cfg\n"));
    EXPECT_NE(std::string::npos, log.find("ERROR Getting Config Files : I/O error while reading file.\n"));
    EXPECT_EQ("cli", c.url);
    EXPECT_EQ(1025, c.agent_port);
    // The flag does not take its usual default of true: a named file that cannot be read counts
    // like one that lacks the key. The options still apply, as the url above shows.
    EXPECT_FALSE(c.system_sample_enable);
}

TEST(RetrieveConfigFactory, ChoosesTheFileByLocation) {
    TestLog::instance();
    // For "system" there is no file to read, and the null pointer says so; a caller has to test
    // for it before using the factory.
    EXPECT_EQ(nullptr, retrieveConfigFactory("system"));
    struct Case {
        std::string location;
        std::string fileLogged;
    };
    const std::vector<Case> cases = {
        {"", "/etc/kelvo/config.cfg"},
        {"system-file", "/etc/kelvo/config.cfg"},
        {"System", "System"},  // another case is an ordinary path
        {"/some/other.cfg", "/some/other.cfg"},
    };
    for (const Case& c : cases) {
        const size_t mark = TestLog::instance().mark();
        ConfigFactory* factory = retrieveConfigFactory(c.location);
        ASSERT_NE(nullptr, factory);
        // The factory belongs to the caller. It can go before the log is searched, because the
        // check needs just the text written since the mark.
        delete factory;
        EXPECT_NE(std::string::npos,
                  TestLog::instance().since(mark).find("Configuration file used : " + c.fileLogged + "\n"))
            << c.location;
    }
}

// agent_port 70000 used to listen on 4464 (its low 16 bits) while the banner
// showed 70000; a port of 0 or below is no port either.
TEST(ConfigPropertyUtil, AgentPortOutsideTheSixteenBitRangeTakesTheDefault) {
    struct Case {
        std::vector<std::string> options;
        std::string fileText;
        int expected;
        const char* warning;  // empty: none
    };
    // Both ends of the range are tested from either side: 65535 and 1 pass, 65536 and 0 are
    // refused. Values from the file and from the command line are held to the same limits.
    const std::vector<Case> cases = {
        {{}, "agent_port = 70000;", 1025, "WARN Configuration setting agent_port = 70000 is not a port from 1 to 65535; the default 1025 applies\n"},
        {{"-kelvo.agent_port=65536"}, "", 1025, "agent_port = 65536 is not a port"},
        {{"-kelvo.agent_port=-1"}, "", 1025, "agent_port = -1 is not a port"},
        {{}, "agent_port = 0;", 1025, "agent_port = 0 is not a port"},
        {{"-kelvo.agent_port=65535"}, "", 65535, ""},
        {{}, "agent_port = 1;", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileText + (c.options.empty() ? "" : c.options[0]));
        const size_t mark = TestLog::instance().mark();
        EXPECT_EQ(c.expected, configure(c.options, c.fileText).agent_port);
        const std::string log = TestLog::instance().since(mark);
        if (*c.warning != '\0') {
            EXPECT_NE(std::string::npos, log.find(c.warning)) << log;
        } else {
            // The space before the equals sign matters. The parser logs the argument as
            // "-kelvo.agent_port=65535", without a space, so this search finds a warning but not
            // that line.
            EXPECT_EQ(std::string::npos, log.find("agent_port =")) << log;
        }
    }
}

// send_interval 0, negative or not a number made the sender cycle without
// pause: a core busy and megabytes of log each second.
TEST(ConfigPropertyUtil, SendIntervalBelowOneSecondIsTakenAsOne) {
    struct Case {
        std::vector<std::string> options;
        std::string fileText;
        int expected;
        bool warned;
    };
    // Too small a value is raised to 1 and does not go back to the default of 30. In the fourth
    // row the option's 0 first beats the file's 10 and is then raised, so the result is 1 and not
    // 10.
    const std::vector<Case> cases = {
        {{}, "send_interval = 0;", 1, true},
        {{}, "send_interval = -30;", 1, true},
        {{"-kelvo.send_interval=abc"}, "", 1, true},
        {{"-kelvo.send_interval=0"}, "send_interval = 10;", 1, true},
        {{}, "send_interval = 1;", 1, false},
        {{}, "send_interval = 45;", 45, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileText + (c.options.empty() ? "" : c.options[0]));
        const size_t mark = TestLog::instance().mark();
        EXPECT_EQ(c.expected, configure(c.options, c.fileText).send_interval);
        const std::string log = TestLog::instance().since(mark);
        // Exactly one warning is wanted, so a check that ran twice for the same setting would fail
        // as well.
        EXPECT_EQ(c.warned ? 1u : 0u,
                  kelvo_test::countOccurrences(log, "WARN Configuration setting send_interval = ")) << log;
        if (c.warned) {
            EXPECT_NE(std::string::npos, log.find("is below 1 second; 1 applies\n")) << log;
        }
    }
}

// The settings only the configuration file gives: defaults, values of the
// file, and values of the wrong type or out of range, which warn and keep
// the default.
namespace {

// The value is fetched through the row's own getter and formatted by shown(), which puts text in
// quotes; that is why the text cases below expect escaped quotes. An unknown key yields "?", so a
// misspelled key fails the comparison instead of dereferencing null.
std::string valueOf(const Configuration& configuration, const std::string& key) {
    const Setting* setting = SettingsTable::inFile(key);
    return setting != nullptr ? setting->shown(setting->field.get(configuration)) : "?";
}

}  // namespace

TEST(FileOnlySettings, DefaultsWithoutAFileOrKey) {
    TestLog::instance();
    const Configuration none =
        ConfigPropertyUtil::getConfiguration(parse({"kelvo-agent", "-kelvo.configuration_location=system"}));
    const Configuration empty = configure({}, "");
    // Both ways of giving no value must agree: no file at all, and a file that holds nothing.
    // system_sample_enable, by contrast, tells the two apart.
    for (const Configuration* c : {&none, &empty}) {
        EXPECT_EQ(268435456, c->max_queue_bytes);
        EXPECT_EQ(16777216, c->max_message_bytes);
        EXPECT_EQ(1024, c->max_connections);
        EXPECT_EQ(67108864, c->max_pending_bytes);
        EXPECT_EQ(60, c->partial_message_timeout);
        EXPECT_EQ(100000, c->max_request_uuids);
        EXPECT_EQ(10, c->shutdown_timeout);
        EXPECT_EQ("0.0.0.0", c->agent_bind_address);
        EXPECT_EQ(67108864, c->retry_buffer_bytes);
        EXPECT_EQ(300, c->retry_max_interval);
        EXPECT_EQ("/var/lib/kelvo/spool", c->spool_dir);
        EXPECT_EQ(268435456, c->spool_max_bytes);
        EXPECT_EQ("on_failure", c->spool_policy);
        EXPECT_EQ("per_batch", c->dictionary_copy);
        EXPECT_EQ(0, c->status_port);
        EXPECT_EQ("127.0.0.1", c->status_bind_address);
    }
    size_t fileOnly = 0;
    // fileOnly() adds 1 or 0 per row. The expected 16 equals the number of defaults checked above,
    // so a new file-only setting fails here, a reminder to add its default to the loop as well as
    // to raise the count.
    for (const Setting& setting : SettingsTable::all()) fileOnly += setting.fileOnly();
    EXPECT_EQ(16u, fileOnly);
}

TEST(FileOnlySettings, ValuesOfTheFileAndValuesThatAreRefused) {
    // Large numbers must not be cut to 32 bits on the way. 8589934592 is 2^33 and has to arrive
    // whole in max_queue_bytes, while 5000000000 is refused for max_request_uuids; cut to 32 bits
    // it would be 705032704, a positive number. Zero depends on the setting: shutdown_timeout and
    // retry_buffer_bytes accept it, max_queue_bytes and retry_max_interval do not.
    struct Case {
        std::string line;
        std::string key;
        std::string value;    // as the log and --check show it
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
        {"spool_policy = \"always\";", "spool_policy", "\"always\"", ""},
        {"spool_policy = \"never\";", "spool_policy", "\"on_failure\"",
         "WARN Configuration setting spool_policy = \"never\" is not \"on_failure\" or \"always\""},
        {"dictionary_copy = \"per_record\";", "dictionary_copy", "\"per_record\"", ""},
        {"dictionary_copy = \"never\";", "dictionary_copy", "\"per_batch\"",
         "WARN Configuration setting dictionary_copy = \"never\" is not \"per_batch\" or \"per_record\""},
        {"status_port = 9100;", "status_port", "9100", ""},
        {"status_port = 70000;", "status_port", "0", "is not a port from 0 (off) to 65535"},
        {"status_bind_address = \"0.0.0.0\";", "status_bind_address", "\"0.0.0.0\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t mark = TestLog::instance().mark();
        const Configuration configuration = configure({}, c.line + "\n");
        EXPECT_EQ(c.value, valueOf(configuration, c.key));
        const std::string log = TestLog::instance().since(mark);
        if (c.warning.empty()) {
            // The search is for WARN of any kind, so an accepted value must not set off a warning
            // about another setting either.
            EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
        } else {
            EXPECT_NE(std::string::npos, log.find(c.warning)) << log;
        }
    }
}
