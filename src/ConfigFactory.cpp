#include "ConfigFactory.h"

#include "AgentConstants.h"
#include "Logger.h"

ConfigFactory::ConfigFactory() { init(""); }

ConfigFactory::ConfigFactory(std::string path) { init(path); }

ConfigFactory::~ConfigFactory() {}

void ConfigFactory::init(std::string path) {
    const std::string file = path.empty() ? agent::CONFIG_FILE : path;
    Logger::getInstance()->info("Configuration file used : %s", file.c_str());
    readable = false;
    try {
        config.readFile(file.c_str());
        readable = true;
    } catch (const libconfig::FileIOException&) {
        Logger::getInstance()->error("Getting Config Files : I/O error while reading file.");
    } catch (const libconfig::ParseException& e) {
        Logger::getInstance()->error("Parse Config Files : Parse error at %s:%d - %s", e.getFile(),
                                     e.getLine(), e.getError());
    }
}

const libconfig::Setting* ConfigFactory::find(const std::string& name,
                                              libconfig::Setting::Type expected,
                                              const char* typeName) {
    // Whatever the parser kept before a syntax error is not trusted.
    if (!readable || !config.exists(name)) return nullptr;
    try {
        const libconfig::Setting& setting = config.lookup(name);
        if (setting.getType() == expected) return &setting;
    } catch (const libconfig::ConfigException&) {
        // Not a plain key (e.g. a malformed path): treated as absent below.
    }
    Logger::getInstance()->warn(
        "Configuration setting %s is not of type %s; it is ignored and the default applies",
        name.c_str(), typeName);
    return nullptr;
}

std::string ConfigFactory::getProperty(std::string name) { return getProperty(name, false); }

std::string ConfigFactory::getProperty(std::string name, bool logMissing) {
    const libconfig::Setting* setting = find(name, libconfig::Setting::TypeString, "string");
    if (setting == nullptr) {
        if (logMissing)
            Logger::getInstance()->debug("No %s setting in configuration file.", name.c_str());
        return std::string();
    }
    return static_cast<const char*>(*setting);
}

std::string ConfigFactory::getProperty(std::string name, std::string defaultValue) {
    std::string value = getProperty(name);
    return value.empty() ? defaultValue : value;
}

int ConfigFactory::getProperty_int(std::string name) {
    const libconfig::Setting* setting = find(name, libconfig::Setting::TypeInt, "integer");
    if (setting == nullptr) {
        Logger::getInstance()->debug("No %s setting in configuration file.", name.c_str());
        return 0;
    }
    return static_cast<int>(*setting);
}

int ConfigFactory::getProperty_int(std::string name, int defaultValue) {
    const libconfig::Setting* setting = find(name, libconfig::Setting::TypeInt, "integer");
    return setting == nullptr ? defaultValue : static_cast<int>(*setting);
}

bool ConfigFactory::lookupInt64(const std::string& name, int64_t& value) {
    if (!readable || !config.exists(name)) return false;
    const libconfig::Setting& setting = config.lookup(name);
    if (setting.getType() == libconfig::Setting::TypeInt64) {
        value = static_cast<long long>(setting);
        return true;
    }
    if (find(name, libconfig::Setting::TypeInt, "integer") == nullptr) return false;
    value = static_cast<int>(setting);
    return true;
}

bool ConfigFactory::lookupString(const std::string& name, std::string& value) {
    const libconfig::Setting* setting = find(name, libconfig::Setting::TypeString, "string");
    if (setting == nullptr) return false;
    value = static_cast<const char*>(*setting);
    return true;
}
