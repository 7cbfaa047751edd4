#include "settings/ConfigCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include "base/AgentConstants.h"
#include "settings/ConfigFactory.h"
#include "settings/ConfigProperty.h"
#include "settings/Configuration.h"
#include "settings/LogPropertiesCheck.h"
#include "settings/SettingsTable.h"

namespace {

using ValueType = ConfigFactory::ValueType;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

const char* typeName(ValueType type) {
    switch (type) {
        case ValueType::Integer:
        case ValueType::Integer64: return "an integer";
        case ValueType::Float: return "a floating-point number";
        case ValueType::Text: return "a string";
        case ValueType::Boolean: return "a boolean";
        case ValueType::Group: return "a group";
        case ValueType::Array: return "an array";
        case ValueType::List: return "a list";
        case ValueType::Unknown: break;
    }
    return "of no known type";
}

std::string upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

// Why the settings file could not be used, as a problem.
std::string unusable(const ConfigFactory::Status& status) {
    using Status = ConfigFactory::Status;
    switch (status.code) {
        case Status::Ok: break;
        case Status::IoError: return status.file + ": cannot be read (" + status.detail + ")";
        case Status::ParseError:
            return status.file + ":" + std::to_string(status.line) + ": parse error: " + status.detail;
        case Status::BadInclude:
            return status.file + ":" + std::to_string(status.line) + ": @include of " + status.detail +
                   ", which is not a readable file";
    }
    return "";
}

// The settings as the listing shows them: those with an option in the order
// of their ConfigProperty, then those of the file only. configuration_location
// comes last, when it is given.
const std::vector<const Setting*>& listed() {
    static const std::vector<const Setting*> rows = [] {
        std::vector<const Setting*> out;
        for (const Setting* setting : SettingsTable::byProperty())
            if (setting->inFile()) out.push_back(setting);
        for (const Setting& setting : SettingsTable::all())
            if (setting.fileOnly()) out.push_back(&setting);
        return out;
    }();
    return rows;
}

// How the listing names where a value came from.
std::string sourceText(const Setting& setting, SettingSource source) {
    switch (source) {
        case SettingSource::Default: break;
        case SettingSource::CommandLine: return std::string("command line (") + setting.option + ")";
        case SettingSource::File: return "file";
        case SettingSource::EmptyInFile: return "default (empty in the file)";
        case SettingSource::AbsentOff: return "file (absent: off)";
        case SettingSource::Mended:
            return std::string(setting.fix == SettingFix::Default ? "default" : "minimum") +
                   " (the file's value is rejected)";
    }
    return "default";
}

// "" when `path` is an existing folder this process may create files in;
// else why not.
std::string writableFolder(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "not a folder";
    if (access(path.c_str(), W_OK | X_OK) != 0) return std::string("not writable: ") + std::strerror(errno);
    return "";
}

// "" when the folder exists and is writable or its nearest existing parent
// is, so that it can be created; else why not.
std::string usableFolder(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) return writableFolder(path);
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    for (;;) {
        const size_t slash = parent.find_last_of('/');
        if (slash == std::string::npos) {
            parent = ".";
        } else {
            parent = slash == 0 ? "/" : parent.substr(0, slash);
        }
        if (stat(parent.c_str(), &info) == 0) {
            const std::string why = writableFolder(parent);
            return why.empty() ? "" : "cannot be created: " + parent + " is " + why;
        }
        if (parent == "/" || parent == ".") return "cannot be created";
    }
}

// The output: the listing as it goes (left out when quiet), then the notes
// (also left out when quiet), the problems and the verdict.
class Report {
public:
    Report(std::ostream& out, bool quiet) : quiet(quiet), out(out) {}

    // A line of the listing.
    void line(const std::string& text) {
        if (!quiet) out << text << "\n";
    }
    void setting(const std::string& key, const std::string& value, const std::string& source) {
        if (quiet) return;
        out << "  " << std::left << std::setw(24) << key << "= " << std::setw(32) << value << " " << source << "\n";
    }
    void problem(const std::string& text) { problems.push_back(text); }
    void note(const std::string& text) { notes.push_back(text); }

    int finish() {
        if (!quiet)
            for (const std::string& text : notes) out << "note: " << text << "\n";
        for (const std::string& text : problems) out << "problem: " << text << "\n";
        if (problems.empty()) {
            line("configuration OK");
            return 0;
        }
        out << "configuration has " << problems.size() << (problems.size() == 1 ? " problem\n" : " problems\n");
        return 1;
    }

private:
    const bool quiet;
    std::ostream& out;
    std::vector<std::string> problems;
    std::vector<std::string> notes;
};

void checkLoggerProperties(Report& report) {
    for (const std::string& problem : LogPropertiesCheck::problems(agent::LOGGER_PROPERTIES)) report.problem(problem);
}

// The file's keys against the settings: a key of the wrong type is a
// problem, a key that is no setting a note.
void checkTypes(const ConfigFactory& file, const std::string& path, Report& report) {
    for (const ConfigFactory::Entry& entry : file.entries()) {
        const Setting* setting = SettingsTable::inFile(entry.key);
        if (setting == nullptr) {
            report.note(path + ": " + entry.key + " is not a setting of the agent; it is ignored");
            continue;
        }
        const bool text = setting->type() == SettingType::Text;
        const bool right = text ? entry.type == ValueType::Text
                                : entry.type == ValueType::Integer ||
                                      (entry.type == ValueType::Integer64 && setting->takesWideIntegers());
        if (!right)
            report.problem(path + ": " + entry.key + " is " + typeName(entry.type) + ", not " +
                           (text ? "a string" : "an integer") + "; the default applies");
    }
}

// Every effective value against its rule, in the order of the listing; then
// what no single rule says.
void checkRanges(const Configuration& c, const ProgramArguments& arguments, Report& report) {
    for (const Setting* setting : listed()) {
        const SettingValue value = setting->field.get(c);
        if (!setting->rule.allows(setting->type(), value))
            report.problem(std::string(setting->key) + " = " + setting->shown(value) + " " + setting->rule.broken);
    }
    if (c.status_port != 0 && c.status_port == c.agent_port)
        report.problem("status_port = " + std::to_string(c.status_port) + " is also the agent_port");

    // Numbers on the command line are read like atoi, which takes "80x" as
    // 80 and "x" as 0 without a word: say so here instead.
    for (const Setting* setting : SettingsTable::byProperty()) {
        const std::string& argument = arguments[static_cast<ConfigProperty>(setting->property)];
        if (argument.empty()) continue;
        const std::string given = setting->option + argument;
        if (setting->type() == SettingType::Integer && !isWholeNumber(argument))
            report.problem(given + " is not a whole number");
        if (setting->type() == SettingType::Flag) {
            const std::string word = upper(argument);
            if (word != "TRUE" && word != "T" && word != "1" && word != "FALSE" && word != "F" && word != "0")
                report.problem(given + " is not true, t, 1, false, f or 0 (it means off)");
        }
    }
}

void checkPaths(const Configuration& c, Report& report) {
    // "" when `path` is of the wanted kind and this process may use it; else why not.
    auto usable = [](const std::string& path, bool folder) -> std::string {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
        if (folder && !S_ISDIR(info.st_mode)) return "not a folder";
        if (!folder && !S_ISREG(info.st_mode)) return "not a file";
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
        std::string folder;
        ConfigFactory::readQuietly(agent::CONFIG_FILE)->lookupString("offline_log_dir", folder);
        const std::string shown = folder.empty() ? "/" : folder;
        report.line("offline files go to " + shown + " (offline_log_dir of " + agent::CONFIG_FILE + ")");
        const std::string why = writableFolder(shown);
        if (!why.empty()) report.problem("offline folder " + shown + ": " + why);
    }
    if (!c.spool_dir.empty()) {
        const std::string why = usableFolder(c.spool_dir);
        if (!why.empty()) report.problem("spool_dir " + c.spool_dir + ": " + why);
    }
}

}  // namespace

int ConfigCheck::run(char** argv, std::ostream& out, bool quiet) {
    Report report(out, quiet);
    report.line(std::string("kelvo-agent ") + agent::VERSION + " configuration check");

    checkLoggerProperties(report);
    if (access(agent::CONFIG_FILE, R_OK) != 0)
        report.problem(std::string("configuration file ") + agent::CONFIG_FILE + ": " + std::strerror(errno) +
                       " (the agent does not start)");

    const ProgramArguments arguments = ConfigPropertyUtil::readProgramArgs(argv);
    const std::string& location = arguments[CONFIGURATION_LOCATION];
    const std::string path = configurationFileOf(location);  // empty: none
    report.line(std::string("logger properties: ") + agent::LOGGER_PROPERTIES);
    report.line("settings file: " + (path.empty() ? std::string("none (configuration_location=system)") : path));

    std::unique_ptr<ConfigFactory> file;
    if (!path.empty()) {
        file = ConfigFactory::readQuietly(path);
        // A missing fixed file is already reported above.
        const bool reported = path == agent::CONFIG_FILE && access(agent::CONFIG_FILE, R_OK) != 0;
        if (file->status().code != ConfigFactory::Status::Ok && !reported)
            report.problem(unusable(file->status()) + "; every setting not on the command line takes its default");
        checkTypes(*file, path, report);
    }

    const SettingsReading reading = ConfigPropertyUtil::readSettings(arguments, file.get());
    for (const SettingFinding& finding : reading.findings)
        if (finding.kind == SettingFinding::Mended) report.problem(path + ": " + finding.breach);

    report.line("settings (value, then where it comes from):");
    for (const Setting* setting : listed()) {
        const size_t row = static_cast<size_t>(setting - SettingsTable::all().data());
        report.setting(setting->key, setting->shown(setting->field.get(reading.configuration)),
                       sourceText(*setting, reading.sources[row]));
    }
    if (!location.empty()) {
        const Setting& row = *SettingsTable::ofProperty(CONFIGURATION_LOCATION);
        report.setting(row.key, quoted(location), sourceText(row, SettingSource::CommandLine));
    }

    checkRanges(reading.configuration, arguments, report);
    checkPaths(reading.configuration, report);
    return report.finish();
}
