// ConfigFactory: reads one libconfig file and answers lookups of top-level
// settings as text or integer. A file that cannot be read or parsed is logged
// and then behaves as an empty file, so the command line and the built-in
// defaults decide. Not thread safe: each user builds its own factory.
#ifndef KELVO_CONFIG_FACTORY_H
#define KELVO_CONFIG_FACTORY_H

#include <cstdint>
#include <string>

#include <libconfig.h++>

class ConfigFactory {
public:
    // Reads the default file, /etc/kelvo/config.cfg.
    ConfigFactory();
    // Reads `path`, or the default file when `path` is empty.
    explicit ConfigFactory(std::string path);
    ~ConfigFactory();

    ConfigFactory(const ConfigFactory&) = delete;
    ConfigFactory& operator=(const ConfigFactory&) = delete;

    void init(std::string path);

    // String value of the key; empty when absent. With logMissing, an absent
    // key is logged at debug level.
    std::string getProperty(std::string name);
    std::string getProperty(std::string name, bool logMissing);
    // The key's string, or defaultValue when that is absent or empty.
    std::string getProperty(std::string name, std::string defaultValue);
    // Integer value of the key; 0 and a debug line when absent.
    int getProperty_int(std::string name);
    // Integer value of the key; defaultValue, silently, when absent.
    int getProperty_int(std::string name, int defaultValue);
    // The key's value when it is present as a 32- or 64-bit integer.
    bool lookupInt64(const std::string& name, int64_t& value);
    // The key's value when it is present as a string, the empty one included.
    bool lookupString(const std::string& name, std::string& value);

private:
    // The setting under `name` when it exists with the expected type. A key of
    // another type is logged once per lookup as a warning and counts as absent:
    // libconfig's quiet lookups would otherwise hide the mistake.
    const libconfig::Setting* find(const std::string& name, libconfig::Setting::Type expected,
                                   const char* typeName);

    libconfig::Config config;
    bool readable = false;  // the last readFile succeeded
};

#endif
