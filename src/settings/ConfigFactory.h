// ConfigFactory: the agent's one reader of a libconfig file. Reads the file
// once, says why it could not (status()), lists its top-level keys with
// their types and answers lookups of top-level settings as text or integer.
// A file that cannot be read or parsed behaves as an empty file, so the
// command line and the built-in defaults decide.
//
// Built with a path it logs which file it reads and why that failed (the
// start and the offline files); readQuietly logs nothing and leaves the
// telling to the caller (--check). Its lookups log nothing either; the older
// getters log as they always have.
//
// Not thread safe: each user builds its own factory.
#ifndef KELVO_CONFIG_FACTORY_H
#define KELVO_CONFIG_FACTORY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libconfig.h++>

class ConfigFactory {
public:
    // Why the file could not be used.
    struct Status {
        enum Code {
            Ok,
            IoError,     // cannot be opened or read; `detail` is the system's reason
            ParseError,  // `file`:`line`, `detail` the library's text
            BadInclude,  // an @include at `file`:`line` names `detail`, which is not a readable file
        };
        Code code = Ok;
        std::string file;
        int line = 0;
        std::string detail;
    };

    // The type of a value in the file.
    enum class ValueType { Integer, Integer64, Float, Text, Boolean, Group, Array, List, Unknown };
    struct Entry {
        std::string key;
        ValueType type;
    };

    // What a lookup found: the key with the type asked for, no such key (or
    // no usable file), or the key with another type.
    enum class Lookup { Found, Absent, WrongType };

    // Reads the default file, /etc/kelvo/config.cfg, with its log lines.
    ConfigFactory();
    // Reads `path`, or the default file when `path` is empty, with its log lines.
    explicit ConfigFactory(std::string path);
    ~ConfigFactory();

    ConfigFactory(const ConfigFactory&) = delete;
    ConfigFactory& operator=(const ConfigFactory&) = delete;

    // Reads `path` (the default file when empty) without a log line.
    static std::unique_ptr<ConfigFactory> readQuietly(const std::string& path);

    // Logs "Configuration file used : <file>", reads it and logs why that
    // failed, if it did.
    void init(std::string path);

    const Status& status() const { return status_; }

    // The file's top-level keys in the order they are written; none when the
    // file could not be used.
    std::vector<Entry> entries() const;

    // Quiet lookups. A 32-bit integer; a 32- or 64-bit one; a string, the
    // empty one included.
    Lookup lookupInt(const std::string& name, int& value) const;
    Lookup lookupInt64(const std::string& name, int64_t& value) const;
    Lookup lookupString(const std::string& name, std::string& value) const;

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

    // The lines logged about a key: of another type than its reader expects
    // (a warning: libconfig's quiet lookups would otherwise hide the
    // mistake), and absent (debug).
    static std::string wrongTypeText(const std::string& name, const char* typeName);
    static std::string missingText(const std::string& name);

private:
    ConfigFactory(const std::string& path, bool logged);

    // Whether `name` is a key of the usable file with the `expected` type;
    // `setting` is set when it is found.
    Lookup locate(const std::string& name, libconfig::Setting::Type expected,
                  const libconfig::Setting*& setting) const;
    // Logs the warning for a lookup that found another type.
    static void warnOnWrongType(Lookup found, const std::string& name, const char* typeName);

    libconfig::Config config;
    Status status_;
};

#endif
