// FileSettings: the settings that only the configuration file gives (limits,
// shutdown, retry and spool, the status endpoint...), as opposed to the
// older settings that the command line can override too. Each has a built-in
// default that applies without a file, when the key is absent, and when its
// value is of the wrong type or out of range (with a warning naming the key,
// the value and the rule).
//
// Main thread, at start-up.
#ifndef KELVO_FILE_SETTINGS_H
#define KELVO_FILE_SETTINGS_H

#include <string>
#include <utility>
#include <vector>

#include "Configuration.h"

class ConfigFactory;

namespace FileSettings {

// The keys, in the order they are logged and listed.
const std::vector<std::string>& keys();

// Fills the file-only fields of `configuration` from `file` (null: no file,
// every default applies).
void read(ConfigFactory* file, Configuration& configuration);

// The same without a log line: fills the fields like read() and returns one
// text per value that breaks its rule ("<key> = <value> is not <rule>"), in
// the order of keys(). A key of the wrong type is not among them (the file's
// reader reports those).
std::vector<std::string> check(ConfigFactory& file, Configuration& configuration);

// True for the settings whose value is an integer, false for the strings.
bool isInteger(const std::string& key);

// Each file-only setting as (key, value as text), in the order of keys().
std::vector<std::pair<std::string, std::string>> describe(const Configuration& configuration);

// Logs one info line per file-only setting: "Setting <key> = <value>".
void log(const Configuration& configuration);

}  // namespace FileSettings

#endif
