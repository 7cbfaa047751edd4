/*
 * Settles each agent setting from three sources, in order: a non-empty command-line entry, the
 * configuration file, the built-in default. The argument vector is first matched against the
 * option prefixes of SettingsTable; readSettings then walks the whole table, and one chooser per
 * value type returns the value with its source and records problems as findings. The choosers log
 * nothing, so a caller can report the findings itself, while readConfiguration sends them to the
 * Logger. Values outside their rule are mended in two places: file-only settings while they are
 * read, the others in getConfiguration.
 */
#include "settings/ConfigProperty.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/AgentConstants.h"
#include "base/Logger.h"
#include "base/NumberText.h"
#include "settings/ConfigFactory.h"

namespace {

const int kMaxExaminedArguments = 8;
// The mask has a fixed length, so a logged line does not show how long the secret is.
const char* const kPasswordMask = "********";

using Lookup = ConfigFactory::Lookup;
using Findings = std::vector<SettingFinding>;

// One value and where it came from.
struct Chosen {
    SettingValue value;
    SettingSource source;
};

// A text shorter than the prefix compares unequal, so it needs no length check; an empty prefix
// would match everything.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The entries of the vector that are looked at: the program name and at most
// seven options.
std::vector<std::string> examined(char** argv) {
    std::vector<std::string> entries;
    // A vector with fewer than eight entries must end in a null pointer, which stops the loop; a
    // null vector gives an empty list.
    for (int i = 0; argv != nullptr && i < kMaxExaminedArguments && argv[i] != nullptr; ++i)
        entries.emplace_back(argv[i]);
    return entries;
}

// The third field stays empty: it carries the bare description of a broken rule, which only a
// mended value has.
void wrongType(Findings& findings, const std::string& key, const char* typeName) {
    findings.push_back(SettingFinding{SettingFinding::WrongType, ConfigFactory::wrongTypeText(key, typeName), ""});
}

// An empty argument counts as not given. An empty string in the file also yields the fallback, but
// keeps its own source, EmptyInFile, so a report can tell it from an absent key.
Chosen chooseText(const std::string& argument, const std::string& key, const std::string& fallback,
                  const ConfigFactory* file, Findings& findings) {
    if (!argument.empty()) return Chosen{argument, SettingSource::CommandLine};
    if (file == nullptr) return Chosen{fallback, SettingSource::Default};
    std::string value;
    const Lookup found = file->lookupString(key, value);
    if (found == Lookup::Found)
        return value.empty() ? Chosen{fallback, SettingSource::EmptyInFile} : Chosen{value, SettingSource::File};
    if (found == Lookup::WrongType) wrongType(findings, key, "string");
    return Chosen{fallback, SettingSource::Default};
}

// Numbers on the command line are read like atoi.
Chosen chooseInteger(const std::string& argument, const std::string& key, int fallback, const ConfigFactory* file,
                     Findings& findings) {
    // Any non-empty argument wins over the file, even one that holds no number; the file is then
    // not consulted and no finding is made.
    if (!argument.empty()) return Chosen{NumberText::toInt32(argument), SettingSource::CommandLine};
    if (file == nullptr) return Chosen{fallback, SettingSource::Default};
    int value = 0;
    const Lookup found = file->lookupInt(key, value);
    if (found == Lookup::Found) return Chosen{value, SettingSource::File};
    if (found == Lookup::WrongType) wrongType(findings, key, "integer");
    return Chosen{fallback, SettingSource::Default};
}

// The fallback applies only when there is no file object at all. With one, a key that is absent or
// of another type turns the flag off, even if the fallback is true; the same holds for a file that
// could not be read, since its lookups all answer Absent.
Chosen chooseFlag(std::string argument, const std::string& key, bool fallback, const ConfigFactory* file,
                  Findings& findings) {
    if (!argument.empty()) {
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char& ch : argument) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Any other non-empty text means off, not the fallback: "true", "t" and "1" switch the
        // flag on, "yes" and "2" switch it off.
        return Chosen{argument == "TRUE" || argument == "T" || argument == "1", SettingSource::CommandLine};
    }
    if (file == nullptr) return Chosen{fallback, SettingSource::Default};
    int value = 0;
    const Lookup found = file->lookupInt(key, value);
    // In the file the flag is an integer and only 1 is on, so 2 reads as off. A libconfig boolean
    // has another type and ends as WrongType below.
    if (found == Lookup::Found) return Chosen{value == 1, SettingSource::File};
    if (found == Lookup::WrongType) wrongType(findings, key, "integer");
    findings.push_back(SettingFinding{SettingFinding::Missing, ConfigFactory::missingText(key), ""});
    return Chosen{false, SettingSource::AbsentOff};
}

// Puts the setting's fix in the place of a value that breaks its rule, and
// words the warning; false when the value stays.
bool mend(const Setting& setting, SettingValue& value, std::string& warning) {
    if (setting.fix == SettingFix::Keep || setting.rule.allows(setting.type(), value)) return false;
    // The text is started before the value is replaced, so that it quotes the offending value.
    warning = std::string("Configuration setting ") + setting.key + " = " + setting.shown(value) + " ";
    if (setting.fix == SettingFix::Default) {
        warning += setting.rule.broken + "; the default " + setting.shown(setting.fallback) + " applies";
        value = setting.fallback;
    } else {
        // The value is raised to the minimum: with a minimum of 10, a 3 becomes 10 and the warning
        // names both.
        warning += "is below " + setting.rule.belowMinimum + "; " + std::to_string(setting.rule.minimum) + " applies";
        value = SettingValue(setting.rule.minimum);
    }
    return true;
}

// A setting of the file only: its value is judged as it is read.
Chosen chooseFileOnly(const Setting& setting, const ConfigFactory* file, Findings& findings) {
    if (file == nullptr) return Chosen{setting.fallback, SettingSource::Default};
    SettingValue value;
    Lookup found = Lookup::Absent;
    if (setting.type() == SettingType::Text) {
        found = file->lookupString(setting.key, value.text);
    } else if (setting.takesWideIntegers()) {
        // This lookup takes 32-bit and 64-bit integers alike; the narrow one below answers
        // WrongType for a 64-bit value, and the default then applies.
        found = file->lookupInt64(setting.key, value.number);
    } else {
        int narrow = 0;
        found = file->lookupInt(setting.key, narrow);
        value.number = narrow;
    }
    if (found == Lookup::WrongType)
        wrongType(findings, setting.key, setting.type() == SettingType::Text ? "string" : "integer");
    if (found != Lookup::Found) return Chosen{setting.fallback, SettingSource::Default};
    // Worded ahead of the call to mend, which overwrites the value on success.
    const std::string breach = std::string(setting.key) + " = " + setting.shown(value) + " " + setting.rule.broken;
    std::string warning;
    if (!mend(setting, value, warning)) return Chosen{value, SettingSource::File};
    findings.push_back(SettingFinding{SettingFinding::Mended, warning, breach});
    return Chosen{value, SettingSource::Mended};
}

Chosen choose(const Setting& setting, const ProgramArguments& arguments, const ConfigFactory* file,
              Findings& findings) {
    // This test comes first because only the remaining settings use their property as an index
    // into the arguments.
    if (setting.fileOnly()) return chooseFileOnly(setting, file, findings);
    const std::string& argument = arguments[static_cast<ConfigProperty>(setting.property)];
    // configuration_location only chooses the file.
    if (!setting.inFile())
        return Chosen{argument, argument.empty() ? SettingSource::Default : SettingSource::CommandLine};
    switch (setting.type()) {
        case SettingType::Text: return chooseText(argument, setting.key, setting.fallback.text, file, findings);
        case SettingType::Integer:
            return chooseInteger(argument, setting.key, static_cast<int>(setting.fallback.number), file, findings);
        case SettingType::Flag: break;
    }
    return chooseFlag(argument, setting.key, setting.fallback.number != 0, file, findings);
}

// Lines go through "%s" because they can quote text from the file, where a percent sign would
// otherwise be read as a format.
void logFindings(const Findings& findings) {
    Logger* log = Logger::getInstance();
    for (const SettingFinding& finding : findings) {
        if (finding.kind == SettingFinding::Missing)
            log->debug("%s", finding.line.c_str());
        else
            log->warn("%s", finding.line.c_str());
    }
}

}  // namespace

std::string ConfigPropertyUtil::propertyToString(ConfigProperty property) {
    const Setting* setting = SettingsTable::ofProperty(property);
    return setting != nullptr ? setting->key : "unknown config property";
}

// No separator is put between port, service and key, so the service must bring its own slashes.
std::string ConfigPropertyUtil::getCompleteUrl(Configuration configuration, std::string appkey) {
    std::ostringstream url;
    url << configuration.protocol << "://" << configuration.url << ":" << configuration.port
        << configuration.service << appkey;
    return url.str();
}

ProgramArguments ConfigPropertyUtil::parseProgramArgs(char** argv) {
    const std::vector<std::string> entries = examined(argv);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string shown = entries[i];
        // Masking works on a copy for the log; readProgramArgs goes over the vector again and
        // keeps the real value.
        for (const Setting* setting : SettingsTable::byProperty())
            if (setting->secret && startsWith(shown, setting->option))
                shown = setting->option + std::string(kPasswordMask);
        Logger::getInstance()->debug("Program argument[%i] : %s", static_cast<int>(i), shown.c_str());
    }
    return readProgramArgs(argv);
}

ProgramArguments ConfigPropertyUtil::readProgramArgs(char** argv) {
    ProgramArguments arguments;
    for (const std::string& entry : examined(argv)) {
        for (const Setting* setting : SettingsTable::byProperty()) {
            if (startsWith(entry, setting->option)) {
                // The first matching option in table order takes the entry, so an option that is a
                // prefix of another must come after it. When an option is repeated the last entry
                // wins, and an empty last one makes it count as not given.
                arguments[static_cast<ConfigProperty>(setting->property)] = entry.substr(std::strlen(setting->option));
                break;
            }
        }
    }
    return arguments;
}

// Applies the rules to settings that may come from the command line, whichever source they came
// from. readConfiguration alone returns those values unmended.
Configuration ConfigPropertyUtil::getConfiguration(ProgramArguments arguments) {
    Configuration c = readConfiguration(arguments);
    for (const Setting& setting : SettingsTable::all()) {
        // The settings of the file only were judged as the file was read.
        if (setting.fileOnly() || !setting.inFile()) continue;
        SettingValue value = setting.field.get(c);
        std::string warning;
        if (!mend(setting, value, warning)) continue;
        Logger::getInstance()->warn("%s", warning.c_str());
        setting.field.set(c, value);
    }
    return c;
}

Configuration ConfigPropertyUtil::readConfiguration(ProgramArguments arguments) {
    // The pointer is null when the location asks for no file; the choosers then go straight to the
    // defaults.
    std::unique_ptr<ConfigFactory> file(retrieveConfigFactory(arguments[CONFIGURATION_LOCATION]));
    const SettingsReading reading = readSettings(arguments, file.get());
    logFindings(reading.findings);
    return reading.configuration;
}

// Sources are appended once per table row, so sources[i] belongs to the i-th setting of
// SettingsTable::all(); skipping a row would shift the rest.
SettingsReading ConfigPropertyUtil::readSettings(const ProgramArguments& arguments, const ConfigFactory* file) {
    SettingsReading reading;
    for (const Setting& setting : SettingsTable::all()) {
        const Chosen chosen = choose(setting, arguments, file, reading.findings);
        setting.field.set(reading.configuration, chosen.value);
        reading.sources.push_back(chosen.source);
    }
    return reading;
}

std::string configurationFileOf(const std::string& location) {
    if (location.empty() || location == "system-file") return agent::CONFIG_FILE;
    // An empty result means that no file is to be read.
    if (location == "system") return "";
    return location;
}

// The caller owns the returned object. The empty path must become null here, because ConfigFactory
// takes an empty path for the default file.
ConfigFactory* retrieveConfigFactory(std::string location) {
    const std::string path = configurationFileOf(location);
    return path.empty() ? nullptr : new ConfigFactory(path);
}

std::string getProperty(std::string argument, std::string name, std::string defaultValue,
                        ConfigFactory* factory) {
    Findings findings;
    const Chosen chosen = chooseText(argument, name, defaultValue, factory, findings);
    logFindings(findings);
    return chosen.value.text;
}

int getProperty_int(std::string argument, std::string name, int defaultValue,
                    ConfigFactory* factory) {
    Findings findings;
    const Chosen chosen = chooseInteger(argument, name, defaultValue, factory, findings);
    logFindings(findings);
    return static_cast<int>(chosen.value.number);
}

// The default counts only when both the argument is empty and the factory is null; see chooseFlag
// for a key missing from the file.
bool getProperty_bool(std::string argument, std::string name, bool defaultValue,
                      ConfigFactory* factory) {
    Findings findings;
    const Chosen chosen = chooseFlag(argument, name, defaultValue, factory, findings);
    logFindings(findings);
    return chosen.value.number != 0;
}
