// How the agent's effective settings are made: the command-line options that
// override the settings, and the rules that merge command line,
// configuration file and built-in defaults into a Configuration. The
// settings themselves (names, options, types, defaults, rules) are the rows
// of SettingsTable. Everything here runs on the main thread at start-up (or
// for --check); afterwards each component works on its own copy of the
// record.
#ifndef KELVO_CONFIG_PROPERTY_H
#define KELVO_CONFIG_PROPERTY_H

#include <string>
#include <vector>

#include "settings/Configuration.h"
#include "settings/SettingsTable.h"

class ConfigFactory;

// The raw option texts of the command line, by ConfigProperty; empty when
// not given.
class ProgramArguments {
public:
    std::string& operator[](ConfigProperty property) { return texts[property]; }
    const std::string& operator[](ConfigProperty property) const { return texts[property]; }

private:
    std::string texts[kConfigPropertyCount];
};

// Where an effective value came from.
enum class SettingSource {
    Default,
    CommandLine,
    File,
    EmptyInFile,  // a text left empty in the file: the default applies
    AbsentOff,    // a flag that a file in use does not give as an integer: off
    Mended,       // the file's value broke the rule: the setting's fix applies
};

// What the merge met that the start logs.
struct SettingFinding {
    enum Kind {
        WrongType,  // a key of the file of another type than its setting's (a warning)
        Missing,    // a flag the file does not give (a debug line)
        Mended,     // a file value that broke its rule and was replaced (a warning)
    };
    Kind kind;
    std::string line;    // the log line
    std::string breach;  // Mended: "<key> = <value> <what it breaks>"
};

// The merged settings with where each came from, before the start's fixes
// of the settings that have an option.
struct SettingsReading {
    Configuration configuration;
    std::vector<SettingSource> sources;    // one per row of SettingsTable::all()
    std::vector<SettingFinding> findings;  // in the order they were met
};

class ConfigPropertyUtil {
public:
    // The setting's name, also its key in the configuration file;
    // "unknown config property" for a number outside the enumeration.
    static std::string propertyToString(ConfigProperty property);
    // protocol "://" url ":" port service appkey, nothing trimmed or escaped.
    static std::string getCompleteUrl(Configuration configuration, std::string appkey);
    // Reads at most the first eight entries of the null-terminated vector
    // (the program name and seven options), logging each at debug level with
    // a secret's value masked; a repeated option's last value wins.
    static ProgramArguments parseProgramArgs(char** argv);
    // The same without a log line.
    static ProgramArguments readProgramArgs(char** argv);
    // Command line first, then the configuration file, then the defaults;
    // then a value of a setting with an option that breaks its rule is
    // fixed as its row says (agent_port outside 1-65535 takes the default
    // 1025, send_interval below 1 is taken as 1), each with a warning.
    static Configuration getConfiguration(ProgramArguments arguments);
    // The same values as given, without those fixes (--check reports them
    // as problems instead). Logs the file used and what the merge met.
    static Configuration readConfiguration(ProgramArguments arguments);
    // The merge itself, with no log line: `file` is the settings file to
    // read, or null for none.
    static SettingsReading readSettings(const ProgramArguments& arguments, const ConfigFactory* file);
};

// The file a configuration_location names: the default file for an empty
// text or "system-file", none (empty) for "system", else that path.
std::string configurationFileOf(const std::string& location);

// A reader of the file that `location` names, null for none. The caller owns
// and deletes the factory.
ConfigFactory* retrieveConfigFactory(std::string location);

// One setting, by precedence: a non-empty command-line value, then the file
// (when a factory is given), then the default. Each logs what the file held
// of the wrong type.
std::string getProperty(std::string argument, std::string name, std::string defaultValue,
                        ConfigFactory* factory);
int getProperty_int(std::string argument, std::string name, int defaultValue,
                    ConfigFactory* factory);
// Command line: "TRUE", "T" or "1" in any case. File: the integer 1; an absent
// key gives false there (the default applies only without a file).
bool getProperty_bool(std::string argument, std::string name, bool defaultValue,
                      ConfigFactory* factory);

#endif
