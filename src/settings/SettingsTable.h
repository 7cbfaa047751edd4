// SettingsTable: every setting of the agent, one row each: its key in the
// configuration file, its command-line option, its type, default, rule
// (range or choices), what the start does with a value that breaks the rule,
// how the start-up log shows it, and what it means. The record's defaults,
// the command-line parsing, the reading of the file, the start-up banner,
// `--check`, `--help` and the README's table of settings all come from these
// rows, so that a new setting is one row here, beside its field in
// Configuration (and its row in the README, which a test holds to these).
//
// Two families of settings keep the rules they have always had:
//   - settings with a command-line option: the file gives them as 32-bit
//     integers or strings, an empty string there counts as absent, and a
//     value that breaks the rule is judged once command line, file and
//     defaults are merged;
//   - settings of the file only: integers may be 64-bit, an empty string is
//     a value, and a value that breaks the rule is judged as it is read.
//
// The rows never change; any thread may read them.
#ifndef KELVO_SETTINGS_TABLE_H
#define KELVO_SETTINGS_TABLE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "settings/Configuration.h"

// The settings that the command line may give, by the number that names
// them; the text of each is the key of its row.
enum ConfigProperty {
    AGENT_PORT = 0,
    PROTOCOL = 1,
    URL = 2,
    PORT = 3,
    SERVICE = 4,
    OFFLINE = 5,
    OFFLINE_LOG_DIR = 6,
    PROXY_HOST = 7,
    PROXY_PORT = 8,
    PROXY_USER = 9,
    PROXY_PASSWORD = 10,
    SSL_TLS_CA_BUNDLE = 11,
    SSL_TLS_CA_PATH = 12,
    SSL_TLS_INSECURE = 13,
    SEND_INTERVAL = 14,
    SYSTEM_SAMPLE_ENABLE = 15,
    SYSTEM_SAMPLE_INTERVAL = 16,
    CONFIGURATION_LOCATION = 17,
};
const int kConfigPropertyCount = CONFIGURATION_LOCATION + 1;
// The property of a row that has no command-line option.
const int kNoProperty = -1;

enum class SettingType {
    Integer,  // an integer in the file and a whole number on the command line
    Text,     // a string in the file
    Flag,     // the integer 1 (on) or another in the file; true/t/1 on the command line
};

// One value of a setting: `number` for integers and flags (0 or 1), `text`
// for texts.
struct SettingValue {
    int64_t number = 0;
    std::string text;

    SettingValue() = default;
    SettingValue(int value) : number(value) {}
    SettingValue(int64_t value) : number(value) {}
    SettingValue(bool value) : number(value ? 1 : 0) {}
    SettingValue(const char* value) : text(value) {}
    SettingValue(std::string value) : text(std::move(value)) {}
};

// What a valid value is, and the words for a value that is not one.
struct SettingRule {
    int64_t minimum = INT64_MIN;  // integers
    int64_t maximum = INT64_MAX;
    std::vector<std::string> choices;             // texts: one of these, when any are given
    bool (*valid)(const std::string&) = nullptr;  // texts: a test of their own
    std::string broken;        // "is not a port from 1 to 65535"; empty: no rule
    std::string belowMinimum;  // "1 second", for the warning of a value raised to the minimum

    bool allows(SettingType type, const SettingValue& value) const;
};

// Any value goes.
SettingRule anyValue();
// An integer from `minimum` to `maximum`; a value outside "is not " `what`.
SettingRule between(int64_t minimum, int64_t maximum, const std::string& what);
// A number of seconds of at least `minimum`.
SettingRule atLeastSeconds(int64_t minimum);
// One of these texts.
SettingRule oneOf(std::vector<std::string> choices);
// A text that `valid` accepts; a text it refuses `broken` ("does not ...").
SettingRule textWhere(bool (*valid)(const std::string&), const std::string& broken);

// What the start does with a value that breaks the rule: keep it (only
// --check reports it), or put the default or the rule's minimum in its
// place, with a warning. A setting of the file only is mended as the file is
// read; one with a command-line option once the sources are merged.
enum class SettingFix { Keep, Default, Minimum };

// How the start-up log shows a setting's value.
struct SettingLog {
    enum Kind {
        Hidden,       // not at all
        Banner,       // on its line of the settings banner
        SettingLine,  // as "Setting <key> = <value>" after the banner
    };
    Kind kind = Hidden;
    int bannerLine = 0;            // Banner: its line, 4 to 11 of the twelve
    const char* format = nullptr;  // Banner: the line, "%i" or "%s" standing for the value
};

SettingLog hidden();
SettingLog banner(int line, const char* format);
SettingLog settingLine();

// Where a setting's value lives in the record, as a pointer to one of its
// members; none for configuration_location, which only chooses the file.
class SettingField {
public:
    SettingField() = default;
    SettingField(int Configuration::*field) : integer(field) {}
    SettingField(int64_t Configuration::*field) : wide(field) {}
    SettingField(bool Configuration::*field) : flag(field) {}
    SettingField(std::string Configuration::*field) : text(field) {}

    bool exists() const { return integer || wide || flag || text; }
    SettingType type() const;
    SettingValue get(const Configuration& configuration) const;
    void set(Configuration& configuration, const SettingValue& value) const;

private:
    int Configuration::*integer = nullptr;
    int64_t Configuration::*wide = nullptr;
    bool Configuration::*flag = nullptr;
    std::string Configuration::*text = nullptr;
};

// One row of the table.
struct Setting {
    const char* key;        // the setting's name and its key in the file
    const char* option;     // the command-line prefix, "-kelvo.port="; null: file only
    int property;           // its ConfigProperty; kNoProperty without an option
    SettingField field;     // none: never read from the file (configuration_location)
    SettingValue fallback;  // the built-in default
    SettingRule rule;
    SettingFix fix;
    SettingLog log;
    bool secret;            // masked wherever it is shown
    const char* meaning;    // one line; the README's text for it begins with it

    SettingType type() const { return field.exists() ? field.type() : SettingType::Text; }
    bool fileOnly() const { return option == nullptr; }
    bool inFile() const { return field.exists(); }
    // The file may give the value as a 64-bit integer (libconfig's L suffix).
    bool takesWideIntegers() const { return fileOnly() && type() == SettingType::Integer; }
    // The value as the log and --check show it: numbers as they are, texts
    // in double quotes, a secret as "********" unless empty.
    std::string shown(const SettingValue& value) const;
    // The value as the banner puts it: texts without quotes.
    std::string plain(const SettingValue& value) const;
};

// A decimal integer with an optional sign and nothing else around it.
bool isWholeNumber(const std::string& text);

namespace SettingsTable {

// Every row, in the record's order of fields, configuration_location after
// the other settings with an option.
const std::vector<Setting>& all();
// The rows with an option, in the order of their ConfigProperty (the order
// of --help and --check).
const std::vector<const Setting*>& byProperty();
// The row of `property`; null for a number outside the enumeration.
const Setting* ofProperty(int property);
// The row whose values the file gives under `key`; null when it is none.
const Setting* inFile(const std::string& key);

// Every setting at its built-in default (the record's constructor).
void applyDefaults(Configuration& configuration);

// Lines 4 to 11 of the start-up banner, in order, with their values.
std::vector<std::string> bannerLines(const Configuration& configuration);
// "Setting <key> = <value>", one per setting the start logs so.
std::vector<std::string> settingLines(const Configuration& configuration);

}  // namespace SettingsTable

#endif
