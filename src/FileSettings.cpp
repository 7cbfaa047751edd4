/*
 * Drives every operation on the file-only settings from one table, whose rows each know their key,
 * their kind, how to read themselves into the record and how to show themselves. read() and
 * check() walk the same rows and differ only in the Reject they pass: one logs a warning, the
 * other collects texts. The record must hold the defaults before either runs, because a row writes
 * its field only when the file gives an acceptable value.
 */
#include "FileSettings.h"

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "ConfigFactory.h"
#include "Logger.h"

namespace {

// Told of a value that breaks its setting's rule: the key, the value as
// written, the rule and the default that applies instead.
using Reject = std::function<void(const char* key, const std::string& value, const char* rule,
                                  const std::string& fallback)>;

// One file-only setting: how to read it into the record and show it.
struct Setting {
    // Kept as a pointer, not copied, so it must live as long as the table; the rows use string
    // literals.
    const char* key;
    bool integer;  // an integer setting; else a string
    // Leaves the field alone when the lookup fails or the value breaks the rule; in the second
    // case it also calls the Reject.
    std::function<void(ConfigFactory&, Configuration&, const Reject&)> read;
    // Strings come back in double quotes, so that an empty one is still visible in the log.
    std::function<std::string(const Configuration&)> text;
};

void rejected(const char* key, const std::string& value, const char* rule, const std::string& fallback) {
    Logger::getInstance()->warn("Configuration setting %s = %s is not %s; the default %s applies", key,
                                value.c_str(), rule, fallback.c_str());
}

// An integer setting within [minimum, maximum].
template <typename Field>
Setting integer(const char* key, Field Configuration::*field, int64_t minimum, int64_t maximum, const char* rule) {
    // Both lambdas outlive this call inside the table, so they capture the key, the field pointer
    // and the limits by value.
    return Setting{key, true,
                   [=](ConfigFactory& file, Configuration& c, const Reject& reject) {
                       int64_t value = 0;
                       if (!file.lookupInt64(key, value)) return;
                       if (value < minimum || value > maximum) {
                           // The fallback reported is what the field holds now, which is the
                           // default as long as nothing has assigned the field before.
                           reject(key, std::to_string(value), rule, std::to_string(c.*field));
                           return;
                       }
                       // The range was checked on the 64-bit value, so this narrowing loses
                       // nothing provided that the row's maximum fits the field's type. That is
                       // why the rows for counts stop at kIntMax.
                       c.*field = static_cast<Field>(value);
                   },
                   [=](const Configuration& c) { return std::to_string(c.*field); }};
}

// A text setting; `valid` says whether a value may be used.
Setting text(const char* key, std::string Configuration::*field, std::function<bool(const std::string&)> valid,
             const char* rule) {
    return Setting{key, false,
                   [=](ConfigFactory& file, Configuration& c, const Reject& reject) {
                       std::string value;
                       if (!file.lookupString(key, value)) return;
                       // A row without a `valid` function, such as spool_dir, accepts every text,
                       // the empty one included, and its rule is never shown.
                       if (valid && !valid(value)) {
                           reject(key, "\"" + value + "\"", rule, "\"" + c.*field + "\"");
                           return;
                       }
                       c.*field = value;
                   },
                   [=](const Configuration& c) { return "\"" + c.*field + "\""; }};
}

bool isIpv4Address(const std::string& value) {
    in_addr address;
    return inet_pton(AF_INET, value.c_str(), &address) == 1;
}

const int64_t kIntMax = std::numeric_limits<int>::max();
const int64_t kInt64Max = std::numeric_limits<int64_t>::max();

const std::vector<Setting>& settings() {
    // Built on the first call and shared from then on. The order of the rows is the order of
    // keys(), of the problems from check() and of the logged lines, and a row added here reaches
    // all of them without further code.
    static const std::vector<Setting> all = {
        integer("max_queue_bytes", &Configuration::max_queue_bytes, 1, kInt64Max, "a positive number of bytes"),
        integer("max_message_bytes", &Configuration::max_message_bytes, 1, kInt64Max, "a positive number of bytes"),
        integer("max_connections", &Configuration::max_connections, 1, kIntMax, "a positive number"),
        integer("max_request_uuids", &Configuration::max_request_uuids, 1, kIntMax, "a positive number"),
        integer("shutdown_timeout", &Configuration::shutdown_timeout, 0, 86400, "a number of seconds from 0 to 86400"),
        text("agent_bind_address", &Configuration::agent_bind_address, isIpv4Address, "an IPv4 address"),
        integer("retry_buffer_bytes", &Configuration::retry_buffer_bytes, 0, kInt64Max,
                "a number of bytes, 0 or more"),
        integer("retry_max_interval", &Configuration::retry_max_interval, 1, 86400,
                "a number of seconds from 1 to 86400"),
        text("spool_dir", &Configuration::spool_dir, nullptr, ""),
        integer("spool_max_bytes", &Configuration::spool_max_bytes, 1, kInt64Max, "a positive number of bytes"),
        text("dictionary_copy", &Configuration::dictionary_copy,
             [](const std::string& value) { return value == "per_batch" || value == "per_record"; },
             "\"per_batch\" or \"per_record\""),
        integer("status_port", &Configuration::status_port, 0, 65535, "a port from 0 (off) to 65535"),
        text("status_bind_address", &Configuration::status_bind_address, isIpv4Address, "an IPv4 address"),
    };
    return all;
}

}  // namespace

const std::vector<std::string>& FileSettings::keys() {
    // Built once from the table, so the returned reference stays valid for later callers.
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (const Setting& setting : settings()) out.push_back(setting.key);
        return out;
    }();
    return all;
}

void FileSettings::read(ConfigFactory* file, Configuration& configuration) {
    // Without a file the record keeps the values it came with.
    if (file == nullptr) return;
    for (const Setting& setting : settings()) setting.read(*file, configuration, rejected);
}

std::vector<std::string> FileSettings::check(ConfigFactory& file, Configuration& configuration) {
    std::vector<std::string> problems;
    // Ignores the fallback, as the text names only the broken rule: status_port set to 70000 gives
    // "status_port = 70000 is not a port from 0 (off) to 65535". The lambda refers to the local
    // list, so it must not be kept beyond this call.
    const Reject collect = [&problems](const char* key, const std::string& value, const char* rule,
                                       const std::string&) {
        problems.push_back(std::string(key) + " = " + value + " is not " + rule);
    };
    for (const Setting& setting : settings()) setting.read(file, configuration, collect);
    return problems;
}

bool FileSettings::isInteger(const std::string& key) {
    for (const Setting& setting : settings())
        if (key == setting.key) return setting.integer;
    // A key that is not in the table also ends here, so false alone does not prove that the key is
    // a string setting.
    return false;
}

std::vector<std::pair<std::string, std::string>> FileSettings::describe(const Configuration& configuration) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Setting& setting : settings()) out.emplace_back(setting.key, setting.text(configuration));
    return out;
}

void FileSettings::log(const Configuration& configuration) {
    for (const auto& entry : describe(configuration))
        Logger::getInstance()->info("Setting %s = %s", entry.first.c_str(), entry.second.c_str());
}
