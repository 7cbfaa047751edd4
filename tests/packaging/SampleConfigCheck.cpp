// Checks the installed sample config.cfg: it parses with libconfig as it
// stands, it sets only the settings meant to be active, and once every
// "#name = value;" line is uncommented it still parses and lists each
// setting the agent knows, with the right type and its default value.
//
//   kelvo_check_sample_config CONFIG_CFG
// Exits 0 when all holds; otherwise prints each problem and exits 1.
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <libconfig.h++>

namespace {

enum class Kind { Int, Text };

struct Expected {
    const char* name;
    Kind kind;
    const char* value;  // the default, or the value the sample sets
    bool active;        // set (not commented out) in the installed sample
};

// Port is a string; every integer must be a plain 32-bit int (no L suffix).
const Expected kSettings[] = {
    {"agent_port", Kind::Int, "1025", false},
    {"protocol", Kind::Text, "https", false},
    {"url", Kind::Text, KELVO_DEFAULT_COLLECTOR_HOST, false},
    {"port", Kind::Text, "443", false},
    {"service", Kind::Text, "/collect/rawdata/", false},
    {"offline", Kind::Int, "0", false},
    // The service runs with a private /tmp: the sample keeps offline files
    // under /var/lib/kelvo instead of the built-in /tmp/kelvo/offline/.
    {"offline_log_dir", Kind::Text, "/var/lib/kelvo/offline/", true},
    {"proxy_host", Kind::Text, "", false},
    {"proxy_port", Kind::Int, "0", false},
    {"proxy_user", Kind::Text, "", false},
    {"proxy_password", Kind::Text, "", false},
    {"ssl_tls_ca_bundle", Kind::Text, "", false},
    {"ssl_tls_ca_path", Kind::Text, "", false},
    {"ssl_tls_insecure", Kind::Int, "0", false},
    // With a file, a missing key reads as off; the sample keeps it on.
    {"system_sample_enable", Kind::Int, "1", true},
    {"system_sample_interval", Kind::Int, "60", false},
    {"send_interval", Kind::Int, "30", false},
    {"max_queue_bytes", Kind::Int, "268435456", false},
    {"max_message_bytes", Kind::Int, "16777216", false},
    {"max_connections", Kind::Int, "1024", false},
    {"max_request_uuids", Kind::Int, "100000", false},
    {"shutdown_timeout", Kind::Int, "10", false},
    {"agent_bind_address", Kind::Text, "0.0.0.0", false},
    {"retry_buffer_bytes", Kind::Int, "67108864", false},
    {"retry_max_interval", Kind::Int, "300", false},
    {"spool_dir", Kind::Text, "/var/lib/kelvo/spool", false},
    {"spool_max_bytes", Kind::Int, "268435456", false},
    {"spool_policy", Kind::Text, "on_failure", false},
    {"dictionary_copy", Kind::Text, "per_batch", false},
    {"status_port", Kind::Int, "0", false},
    {"status_bind_address", Kind::Text, "127.0.0.1", false},
};

int problems = 0;

void problem(const std::string& text) {
    std::cout << "config.cfg: " << text << "\n";
    ++problems;
}

bool parse(libconfig::Config& config, const std::string& text, const std::string& what) {
    try {
        config.readString(text);
        return true;
    } catch (const libconfig::ParseException& e) {
        problem(what + " does not parse, line " + std::to_string(e.getLine()) + ": " + e.getError());
        return false;
    }
}

std::set<std::string> rootNames(const libconfig::Config& config) {
    std::set<std::string> names;
    const libconfig::Setting& root = config.getRoot();
    for (int i = 0; i < root.getLength(); ++i) names.insert(root[i].getName());
    return names;
}

void checkValue(const libconfig::Setting& setting, const Expected& expected) {
    const std::string name = expected.name;
    if (expected.kind == Kind::Int) {
        if (setting.getType() != libconfig::Setting::TypeInt) {
            problem(name + " is not a plain int");
            return;
        }
        const int value = setting;
        if (std::to_string(value) != expected.value)
            problem(name + " = " + std::to_string(value) + ", expected " + expected.value);
    } else {
        if (setting.getType() != libconfig::Setting::TypeString) {
            problem(name + " is not a string");
            return;
        }
        const std::string value = setting.c_str();
        if (value != expected.value)
            problem(name + " = \"" + value + "\", expected \"" + expected.value + "\"");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CONFIG_CFG\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    // As installed: only the settings meant to be active are set.
    libconfig::Config installed;
    if (parse(installed, text, "the file")) {
        std::set<std::string> wanted;
        for (const Expected& e : kSettings)
            if (e.active) wanted.insert(e.name);
        for (const std::string& name : rootNames(installed))
            if (wanted.count(name) == 0) problem(name + " is set; it should be commented out");
        for (const std::string& name : wanted)
            if (!installed.exists(name)) problem(name + " should be set");
    }

    // Every commented-out setting, uncommented, next to the active ones.
    const std::regex commented("^#([a-z_]+ *=.*)$");
    std::istringstream lines(text);
    std::string line, all;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, commented))
            all += match[1].str() + "\n";
        else if (!line.empty() && line[0] != '#')
            all += line + "\n";
    }
    libconfig::Config full;
    if (parse(full, all, "the file with every setting uncommented")) {
        std::set<std::string> known;
        for (const Expected& e : kSettings) {
            known.insert(e.name);
            if (!full.exists(e.name))
                problem(std::string(e.name) + " is missing");
            else
                checkValue(full.lookup(e.name), e);
        }
        for (const std::string& name : rootNames(full))
            if (known.count(name) == 0) problem(name + " is not a setting the agent knows");
    }

    if (problems == 0) std::cout << "config.cfg: OK\n";
    return problems == 0 ? 0 : 1;
}
