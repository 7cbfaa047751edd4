// Checks the installed sample config.cfg, and the settings the manual page
// names, against the agent's table of settings (settings/SettingsTable):
//   - config.cfg parses with libconfig as it stands and sets only the
//     settings meant to be active, to their values below;
//   - once every "#name = value;" line is uncommented it still parses and
//     lists each setting of the file, with its type and its built-in default,
//     and nothing else;
//   - every -kelvo.NAME= option of the manual page is an option of the
//     table, and every setting it names (a lower-case word with an
//     underscore) a key of the table.
//
//   kelvo_check_sample_config CONFIG_CFG [MANUAL_PAGE]
// Exits 0 when all holds; otherwise prints each problem and exits 1.
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <libconfig.h++>

#include "settings/SettingsTable.h"

namespace {

// The settings the installed sample sets, and to what.
const std::map<std::string, std::string> kActive = {
    // The service runs with a private /tmp: offline files go under
    // /var/lib/kelvo instead of the built-in /tmp/kelvo/offline/.
    {"offline_log_dir", "/var/lib/kelvo/offline/"},
    // With a file, a missing key reads as off; the sample keeps it on.
    {"system_sample_enable", "1"},
    // The probe port has no authentication: local unless opened on purpose.
    {"agent_bind_address", "127.0.0.1"},
};

int problems = 0;

void problem(const std::string& text) {
    std::cout << text << "\n";
    ++problems;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool parse(libconfig::Config& config, const std::string& text, const std::string& what) {
    try {
        config.readString(text);
        return true;
    } catch (const libconfig::ParseException& e) {
        problem("config.cfg: " + what + " does not parse, line " + std::to_string(e.getLine()) + ": " + e.getError());
        return false;
    }
}

std::set<std::string> rootNames(const libconfig::Config& config) {
    std::set<std::string> names;
    const libconfig::Setting& root = config.getRoot();
    for (int i = 0; i < root.getLength(); ++i) names.insert(root[i].getName());
    return names;
}

// The value the sample shows for `setting`: the active value or the default.
std::string expectedValue(const Setting& setting) {
    const auto active = kActive.find(setting.key);
    if (active != kActive.end()) return active->second;
    return setting.type() == SettingType::Text ? setting.fallback.text : std::to_string(setting.fallback.number);
}

// Integers are plain 32-bit ints in the sample (no L suffix), text is quoted.
void checkValue(const libconfig::Setting& value, const Setting& setting) {
    const std::string name = setting.key;
    const std::string expected = expectedValue(setting);
    if (setting.type() != SettingType::Text) {
        if (value.getType() != libconfig::Setting::TypeInt) {
            problem("config.cfg: " + name + " is not a plain int");
            return;
        }
        const int number = value;
        if (std::to_string(number) != expected)
            problem("config.cfg: " + name + " = " + std::to_string(number) + ", expected " + expected);
        return;
    }
    if (value.getType() != libconfig::Setting::TypeString) {
        problem("config.cfg: " + name + " is not a string");
        return;
    }
    const std::string text = value.c_str();
    if (text != expected) problem("config.cfg: " + name + " = \"" + text + "\", expected \"" + expected + "\"");
}

void checkInstalled(const std::string& text) {
    libconfig::Config installed;
    if (!parse(installed, text, "the file")) return;
    for (const std::string& name : rootNames(installed)) {
        if (kActive.count(name) == 0) problem("config.cfg: " + name + " is set; it should be commented out");
    }
    for (const auto& active : kActive)
        if (!installed.exists(active.first)) problem("config.cfg: " + active.first + " should be set");
}

// Every commented-out setting, uncommented, next to the active ones.
void checkEverySetting(const std::string& text) {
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
    if (!parse(full, all, "the file with every setting uncommented")) return;
    for (const Setting& setting : SettingsTable::all()) {
        if (!setting.inFile()) continue;
        if (!full.exists(setting.key))
            problem(std::string("config.cfg: ") + setting.key + " is missing");
        else
            checkValue(full.lookup(setting.key), setting);
    }
    for (const std::string& name : rootNames(full))
        if (SettingsTable::inFile(name) == nullptr) problem("config.cfg: " + name + " is not a setting the agent knows");
}

void checkManualPage(const std::string& path) {
    std::string text = readAll(path);
    if (text.empty()) {
        problem("cannot read " + path);
        return;
    }
    // roff writes a minus sign as "\-".
    text = std::regex_replace(text, std::regex("\\\\-"), "-");
    std::set<std::string> options, keys;
    for (const Setting& setting : SettingsTable::all()) {
        keys.insert(setting.key);
        if (!setting.fileOnly()) options.insert(setting.option);
    }
    const std::regex option("-kelvo\\.[a-z_]+=");
    for (std::sregex_iterator at(text.begin(), text.end(), option), end; at != end; ++at)
        if (options.count(at->str()) == 0) problem("manual page: " + at->str() + " is not an option of the agent");
    const std::regex word("(^|[^A-Za-z0-9_.-])([a-z]+(_[a-z]+)+)(?![A-Za-z0-9_])");
    for (std::sregex_iterator at(text.begin(), text.end(), word), end; at != end; ++at)
        if (keys.count((*at)[2].str()) == 0)
            problem("manual page: " + (*at)[2].str() + " is not a setting of the agent");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: " << argv[0] << " CONFIG_CFG [MANUAL_PAGE]\n";
        return 2;
    }
    const std::string text = readAll(argv[1]);
    if (text.empty()) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    checkInstalled(text);
    checkEverySetting(text);
    if (argc == 3) checkManualPage(argv[2]);
    if (problems == 0) std::cout << "config.cfg" << (argc == 3 ? " and manual page" : "") << ": OK\n";
    return problems == 0 ? 0 : 1;
}
