/*
 * Inspects the agent's configuration without starting the agent: it prints the settings as they
 * would apply, where their values come from, and the problems found. run first tries the logger
 * properties, then picks and reads the settings file, and checks that file's types before building
 * the Configuration the printed values come from. Those effective values then go through the range
 * and path checks. Findings from these steps gather in one Report, which prints them after the
 * settings table and turns them into the return value. Two tables drive the work: optionSettings
 * for settings the command line may give too, and FileSettings for the rest.
 */
#include "ConfigCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libconfig.h++>
#include <log4cpp/Configurator.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include "AgentConstants.h"
#include "ConfigFactory.h"
#include "ConfigProperty.h"
#include "Configuration.h"
#include "FileSettings.h"

namespace {

using libconfig::Setting;

// Shown in place of a set proxy password, so the report can be passed on without it. The length is
// fixed and so tells nothing about the password's; an unset password is shown as "".
const char* const kPasswordMask = "********";

// Decides which checks apply. Integer and Flag both have to be integers in the settings file, but
// on the command line an Integer must be a whole number while a Flag must be one of the accepted
// words.
enum class Kind { Text, Integer, Flag };

// One setting that the command line may give too.
struct OptionSetting {
    ConfigProperty property;
    // Pointer to the member holding the raw command-line text, so that one loop can serve all the
    // options. An empty text means the option was not given.
    std::string ProgramArguments::*argument;
    Kind kind;
    // Renders the effective value for the report, taken from the finished Configuration and not
    // from the raw argument or file entry.
    std::function<std::string(const Configuration&)> value;
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The one table behind the type check, the command-line check and the printed list. A setting
// added here takes part in all three, and the order of the rows is the order of the printed lines.
const std::vector<OptionSetting>& optionSettings() {
    using A = ProgramArguments;
    using C = Configuration;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<OptionSetting> all = {
        {AGENT_PORT, &A::agent_port, Kind::Integer, [](const C& c) { return std::to_string(c.agent_port); }},
        {PROTOCOL, &A::protocol, Kind::Text, [](const C& c) { return quoted(c.protocol); }},
        {URL, &A::url, Kind::Text, [](const C& c) { return quoted(c.url); }},
        {PORT, &A::port, Kind::Text, [](const C& c) { return quoted(c.port); }},
        {SERVICE, &A::service, Kind::Text, [](const C& c) { return quoted(c.service); }},
        {OFFLINE, &A::offline, Kind::Integer, [](const C& c) { return std::to_string(c.offline); }},
        {OFFLINE_LOG_DIR, &A::offline_log_dir, Kind::Text, [](const C& c) { return quoted(c.offline_log_dir); }},
        {PROXY_HOST, &A::proxy_host, Kind::Text, [](const C& c) { return quoted(c.proxy_host); }},
        {PROXY_PORT, &A::proxy_port, Kind::Integer, [](const C& c) { return std::to_string(c.proxy_port); }},
        {PROXY_USER, &A::proxy_user, Kind::Text, [](const C& c) { return quoted(c.proxy_user); }},
        {PROXY_PASSWORD, &A::proxy_password, Kind::Text,
         [](const C& c) { return quoted(c.proxy_password.empty() ? "" : kPasswordMask); }},
        {SSL_TLS_CA_BUNDLE, &A::ssl_tls_ca_bundle, Kind::Text, [](const C& c) { return quoted(c.ssl_tls_ca_bundle); }},
        {SSL_TLS_CA_PATH, &A::ssl_tls_ca_path, Kind::Text, [](const C& c) { return quoted(c.ssl_tls_ca_path); }},
        {SSL_TLS_INSECURE, &A::ssl_tls_insecure, Kind::Integer,
         [](const C& c) { return std::to_string(c.ssl_tls_insecure); }},
        {SEND_INTERVAL, &A::send_interval, Kind::Integer, [](const C& c) { return std::to_string(c.send_interval); }},
        {SYSTEM_SAMPLE_ENABLE, &A::system_sample_enable, Kind::Flag,
         [](const C& c) { return std::to_string(c.system_sample_enable ? 1 : 0); }},
        {SYSTEM_SAMPLE_INTERVAL, &A::system_sample_interval, Kind::Integer,
         [](const C& c) { return std::to_string(c.system_sample_interval); }},
    };
    return all;
}

// The words fit into the sentence "key is ..., not ..." of checkTypes, hence the articles.
const char* typeName(Setting::Type type) {
    switch (type) {
        case Setting::TypeInt:
        case Setting::TypeInt64: return "an integer";
        case Setting::TypeFloat: return "a floating-point number";
        case Setting::TypeString: return "a string";
        case Setting::TypeBoolean: return "a boolean";
        case Setting::TypeGroup: return "a group";
        case Setting::TypeArray: return "an array";
        case Setting::TypeList: return "a list";
        default: return "of no known type";
    }
}

// Looks an option up backwards, from the setting's name to the text that introduces it on the
// command line, so that messages can quote what the user typed. Gives "" for a setting without an
// option.
std::string prefixOf(const std::string& setting) {
    for (const auto& option : commandLineOptions())
        if (option.second == setting) return option.first;
    return "";
}

// Accepts an optional sign followed by at least one digit: "80", "+80" and "-1" pass, while "",
// "-", "80x" and " 80" do not. It says nothing about size, so a caller that converts the text must
// bound its length first.
bool isWholeNumber(const std::string& text) {
    size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (at == text.size()) return false;
    for (; at < text.size(); ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char holding a non-ASCII byte can have.
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

// A libconfig file read for inspection: whether it could be read, and why
// not.
struct ConfigText {
    libconfig::Config config;
    bool readable = false;
    std::string error;  // empty when readable
};

// Fills the caller's object and turns both kinds of failure into text instead of letting them
// escape. readable becomes true only after readFile has returned, so a file that fails to parse
// counts as unreadable as a whole.
void readConfig(const std::string& path, ConfigText& text) {
    try {
        text.config.readFile(path.c_str());
        text.readable = true;
    } catch (const libconfig::FileIOException&) {
        text.error = path + ": cannot be read (" + std::strerror(errno) + ")";
    } catch (const libconfig::ParseException& e) {
        // The exception may carry no file name; the path asked for then stands in.
        text.error = std::string(e.getFile() ? e.getFile() : path.c_str()) + ":" + std::to_string(e.getLine()) +
                     ": parse error: " + e.getError();
    }
}

// "" when `path` is an existing folder this process may create files in;
// else why not.
std::string writableFolder(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "not a folder";
    // Creating a file in a folder takes search permission as well as write permission.
    if (access(path.c_str(), W_OK | X_OK) != 0) return std::string("not writable: ") + std::strerror(errno);
    return "";
}

// "" when the folder exists and is writable or its nearest existing parent
// is, so that it can be created; else why not.
std::string usableFolder(const std::string& path) {
    struct stat info {};
    // A path that exists has to be usable as it is; its parents no longer matter. An existing
    // plain file therefore ends here as "not a folder".
    if (stat(path.c_str(), &info) == 0) return writableFolder(path);
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // Climbs one level per round until something exists. For "/var/a/b/" with only "/var" present,
    // it tries "/var/a", then "/var", and judges the latter. A relative "spool" goes straight to
    // ".".
    for (;;) {
        const size_t slash = parent.find_last_of('/');
        if (slash == std::string::npos) {
            parent = ".";
        } else {
            // A slash at position 0 means the parent is the root; substr(0, 0) would give an empty
            // path instead.
            parent = slash == 0 ? "/" : parent.substr(0, slash);
        }
        if (stat(parent.c_str(), &info) == 0) {
            const std::string why = writableFolder(parent);
            return why.empty() ? "" : "cannot be created: " + parent + " is " + why;
        }
        // "/" and "." have nothing above them, so stopping here is what keeps the loop finite.
        if (parent == "/" || parent == ".") return "cannot be created";
    }
}

// Collects the outcome of the check. Settings are written at once, while problems and notes are
// held back until finish, so that they follow the table even when found before it.
class Report {
public:
    explicit Report(std::ostream& out) : out(out) {}

    void setting(const std::string& key, const std::string& value, const std::string& source) {
        // setw holds for the next item only and is a minimum: a value longer than 32 characters is
        // printed in full and pushes its source to the right.
        out << "  " << std::left << std::setw(24) << key << "= " << std::setw(32) << value << " " << source << "\n";
    }
    void problem(const std::string& text) { problems.push_back(text); }
    void note(const std::string& text) { notes.push_back(text); }

    // Call once, last. Only problems make the result 1; notes are printed but leave it at 0.
    int finish() {
        for (const std::string& text : notes) out << "note: " << text << "\n";
        for (const std::string& text : problems) out << "problem: " << text << "\n";
        if (problems.empty()) {
            out << "configuration OK\n";
            return 0;
        }
        out << "configuration has " << problems.size() << (problems.size() == 1 ? " problem\n" : " problems\n");
        return 1;
    }

    // Public because checkPaths writes a line of its own to it. Not owned: the stream must outlive
    // the report.
    std::ostream& out;

private:
    std::vector<std::string> problems;
    std::vector<std::string> notes;
};

// Tests the file by really loading it, so log4cpp is configured in this process as a side effect.
// A failure to load becomes a problem in the report and does not stop the rest of the check.
void checkLoggerProperties(Report& report) {
    const std::string path = agent::LOGGER_PROPERTIES;
    if (access(path.c_str(), R_OK) != 0) {
        report.problem("logger properties " + path + ": " + std::strerror(errno) + " (the agent does not start)");
        return;
    }
    try {
        log4cpp::PropertyConfigurator::configure(path);
    } catch (const log4cpp::ConfigureFailure& e) {
        report.problem("logger properties " + path + ": " + e.what());
    } catch (const std::exception& e) {
        report.problem("logger properties " + path + ": " + e.what());
    }
}

// The file's keys that are settings: their type against the expected one.
// Returns the keys present with the right type.
std::set<std::string> checkTypes(const ConfigText& file, const std::string& path, Report& report) {
    std::set<std::string> present;
    // Without a readable file nothing counts as present; the reason was kept in file.error for run
    // to report.
    if (!file.readable) return present;
    const Setting& root = file.config.getRoot();
    for (int i = 0; i < root.getLength(); ++i) {
        const Setting& entry = root[i];
        const std::string key = entry.getName() ? entry.getName() : "";
        const Setting::Type type = entry.getType();
        bool known = false;
        bool integer = false;
        for (const OptionSetting& option : optionSettings()) {
            if (ConfigPropertyUtil::propertyToString(option.property) == key) {
                known = true;
                // The older settings are read as 32-bit integers only.
                integer = option.kind != Kind::Text;
                // A Flag must be an integer here too: system_sample_enable = 1 is accepted, while
                // system_sample_enable = true is a boolean and is reported.
                if (integer ? type == Setting::TypeInt : type == Setting::TypeString) {
                    present.insert(key);
                } else {
                    report.problem(path + ": " + key + " is " + typeName(type) + ", not " +
                                   (integer ? "an integer" : "a string") + "; the default applies");
                }
            }
        }
        for (const std::string& fileKey : FileSettings::keys()) {
            if (fileKey == key) {
                known = true;
                integer = FileSettings::isInteger(key);
                // Settings known only to the file may also be 64-bit integers, unlike those of the
                // table above.
                const bool right =
                    integer ? (type == Setting::TypeInt || type == Setting::TypeInt64) : type == Setting::TypeString;
                if (right) {
                    present.insert(key);
                } else {
                    report.problem(path + ": " + key + " is " + typeName(type) + ", not " +
                                   (integer ? "an integer" : "a string") + "; the default applies");
                }
            }
        }
        // Only a note, so an unknown key alone does not fail the check.
        if (!known) report.note(path + ": " + key + " is not a setting of the agent; it is ignored");
    }
    return present;
}

// Judges the effective values, whichever source they came from. The raw arguments are needed as
// well, because a mistyped number can no longer be recognised once it has been converted.
void checkRanges(const Configuration& c, const ProgramArguments& arguments, Report& report) {
    auto port = [&](const char* key, int64_t value, int64_t minimum) {
        if (value < minimum || value > 65535)
            report.problem(std::string(key) + " = " + std::to_string(value) + " is not a port from " +
                           std::to_string(minimum) + " to 65535");
    };
    port("agent_port", c.agent_port, 1);
    // 0 is allowed here, unlike for agent_port.
    port("proxy_port", c.proxy_port, 0);
    // This port is text, and the order of the tests matters: stol would throw on "abc" or on a
    // number too long for it, so the digits and the length are checked first. "70000" passes both
    // and is then caught by the upper limit; "000080" is refused for its six characters.
    if (!isWholeNumber(c.port) || c.port.size() > 5 || std::stol(c.port) < 1 || std::stol(c.port) > 65535)
        report.problem("port = " + quoted(c.port) + " is not a port from 1 to 65535");
    if (c.protocol != "http" && c.protocol != "https")
        report.problem("protocol = " + quoted(c.protocol) + " is not \"http\" or \"https\"");
    if (c.service.empty() || c.service[0] != '/')
        report.problem("service = " + quoted(c.service) + " does not start with \"/\" (it follows the port in the URL)");
    if (c.send_interval < 1)
        report.problem("send_interval = " + std::to_string(c.send_interval) + " is not a number of seconds of at least 1");
    if (c.system_sample_interval < 1)
        report.problem("system_sample_interval = " + std::to_string(c.system_sample_interval) +
                       " is not a number of seconds of at least 1");
    // Two settings of 0 are not reported as a clash here.
    if (c.status_port != 0 && c.status_port == c.agent_port)
        report.problem("status_port = " + std::to_string(c.status_port) + " is also the agent_port");

    // Numbers on the command line are read like atoi, which takes "80x" as
    // 80 and "x" as 0 without a word: say so here instead.
    for (const OptionSetting& option : optionSettings()) {
        const std::string& argument = arguments.*option.argument;
        // An option that was not given is skipped; isWholeNumber would otherwise call its empty
        // text a mistake.
        if (argument.empty()) continue;
        const std::string prefix = prefixOf(ConfigPropertyUtil::propertyToString(option.property));
        if (option.kind == Kind::Integer && !isWholeNumber(argument))
            report.problem(prefix + argument + " is not a whole number");
        if (option.kind == Kind::Flag) {
            const std::string word = upper(argument);
            if (word != "TRUE" && word != "T" && word != "1" && word != "FALSE" && word != "F" && word != "0")
                report.problem(prefix + argument + " is not true, t, 1, false, f or 0 (it means off)");
        }
    }
}

// Looks at the file system as it is now, with the permissions of the user running the check, so
// run it as the user the agent runs as.
void checkPaths(const Configuration& c, Report& report) {
    // "" when `path` is of the wanted kind and this process may use it; else why not.
    auto usable = [](const std::string& path, bool folder) -> std::string {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
        if (folder && !S_ISDIR(info.st_mode)) return "not a folder";
        if (!folder && !S_ISREG(info.st_mode)) return "not a file";
        // A folder needs search permission besides read permission, or the files in it could be
        // listed but not opened.
        if (access(path.c_str(), folder ? R_OK | X_OK : R_OK) != 0) return std::strerror(errno);
        return "";
    };
    if (!c.ssl_tls_ca_bundle.empty()) {
        const std::string why = usable(c.ssl_tls_ca_bundle, false);
        if (!why.empty()) report.problem("ssl_tls_ca_bundle " + c.ssl_tls_ca_bundle + ": " + why);
    }
    if (!c.ssl_tls_ca_path.empty()) {
        const std::string why = usable(c.ssl_tls_ca_path, true);
        if (!why.empty()) report.problem("ssl_tls_ca_path " + c.ssl_tls_ca_path + ": " + why);
    }
    if (c.offline != 0) {
        // The day files go to the folder the fixed file names, whatever the
        // command line or configuration_location say.
        ConfigText fixed;
        readConfig(agent::CONFIG_FILE, fixed);
        std::string folder;
        // lookupValue leaves folder untouched when the key is missing or not a string, so it stays
        // empty and is treated as "/" below.
        if (fixed.readable) fixed.config.lookupValue("offline_log_dir", folder);
        const std::string shown = folder.empty() ? "/" : folder;
        report.out << "offline files go to " << shown << " (offline_log_dir of " << agent::CONFIG_FILE << ")\n";
        // This folder must exist already, whereas spool_dir below passes if it can still be
        // created.
        const std::string why = writableFolder(shown);
        if (!why.empty()) report.problem("offline folder " + shown + ": " + why);
    }
    if (!c.spool_dir.empty()) {
        const std::string why = usableFolder(c.spool_dir);
        if (!why.empty()) report.problem("spool_dir " + c.spool_dir + ": " + why);
    }
}

}  // namespace

// Returns 0 when no problem was found and 1 otherwise. A problem does not end the run, so one call
// shows as many as it can find.
int ConfigCheck::run(char** argv, std::ostream& out) {
    Report report(out);
    out << "kelvo-agent " << agent::VERSION << " configuration check\n";

    checkLoggerProperties(report);
    // Required even when configuration_location names another source, hence tested before the
    // location is looked at.
    if (access(agent::CONFIG_FILE, R_OK) != 0)
        report.problem(std::string("configuration file ") + agent::CONFIG_FILE + ": " + std::strerror(errno) +
                       " (the agent does not start)");

    const ProgramArguments arguments = ConfigPropertyUtil::parseProgramArgs(argv);
    const std::string& location = arguments.configuration_location;
    std::string path;  // the settings file; empty: none
    // No location and "system-file" both mean the fixed file, "system" means no file at all, and
    // anything else is itself the path.
    if (location.empty() || location == "system-file")
        path = agent::CONFIG_FILE;
    else if (location != "system")
        path = location;
    out << "logger properties: " << agent::LOGGER_PROPERTIES << "\n";
    out << "settings file: " << (path.empty() ? "none (configuration_location=system)" : path) << "\n";

    // Stays unreadable when there is no settings file, which makes the type check and the
    // FileSettings check below pass over it.
    ConfigText file;
    if (!path.empty()) {
        readConfig(path, file);
        // A missing fixed file is already reported above.
        const bool reported = path == agent::CONFIG_FILE && access(agent::CONFIG_FILE, R_OK) != 0;
        if (!file.readable && !reported)
            report.problem(file.error + "; every setting not on the command line takes its default");
    }
    const std::set<std::string> present = checkTypes(file, path, report);

    Configuration c = ConfigPropertyUtil::readConfiguration(arguments);
    std::vector<std::string> rejected;
    if (file.readable) {
        std::unique_ptr<ConfigFactory> factory(retrieveConfigFactory(location));
        // The check gets a copy, so c, which is printed and checked below, stays as
        // readConfiguration made it.
        Configuration scratch = c;
        rejected = FileSettings::check(*factory, scratch);
        for (const std::string& text : rejected) report.problem(path + ": " + text);
    }

    out << "settings (value, then where it comes from):\n";
    for (const OptionSetting& option : optionSettings()) {
        const std::string key = ConfigPropertyUtil::propertyToString(option.property);
        const std::string& argument = arguments.*option.argument;
        std::string source = "default";
        // The command line is asked first, then the file, so a setting given in both is shown as
        // coming from the command line.
        if (!argument.empty()) {
            source = "command line (" + prefixOf(key) + ")";
        } else if (present.count(key)) {
            std::string text;
            // An empty string in the file counts as not set, so the value shown beside it is the
            // default.
            if (option.kind == Kind::Text && file.config.lookupValue(key, text) && text.empty())
                source = "default (empty in the file)";
            else
                source = "file";
        } else if (option.kind == Kind::Flag && !path.empty()) {
            // With a settings file, an absent flag is off, not its default.
            source = "file (absent: off)";
        }
        report.setting(key, option.value(c), source);
    }
    for (const auto& entry : FileSettings::describe(c)) {
        bool wasRejected = false;
        // A rejection belongs to this key when it starts with the key and " = ", whose three
        // characters are the + 3: for spool_dir, 12 characters are compared. Including the " = "
        // keeps a key from matching a longer one that begins with it.
        for (const std::string& text : rejected)
            if (text.compare(0, entry.first.size() + 3, entry.first + " = ") == 0) wasRejected = true;
        const std::string source =
            present.count(entry.first) ? (wasRejected ? "default (the file's value is rejected)" : "file") : "default";
        report.setting(entry.first, entry.second, source);
    }
    // In neither table, so it is printed separately, and only when given.
    if (!arguments.configuration_location.empty())
        report.setting("configuration_location", quoted(arguments.configuration_location),
                       "command line (" + prefixOf("configuration_location") + ")");

    checkRanges(c, arguments, report);
    checkPaths(c, report);
    return report.finish();
}
