#include "ConfigFactory.h"

#include <sys/stat.h>

#include <fstream>

#include "AgentConstants.h"
#include "Logger.h"

namespace {

// libconfig ends the whole process (its scanner calls exit) when an
// @include directive names something it cannot read as a file, such as a
// folder. Each @include line of the file, and of the files it includes, is
// checked before the library sees it; `bad` receives the first path that is
// not a regular file. Relative paths are taken from the working folder, as
// the library takes them.
bool includesAreFiles(const std::string& path, int depth, std::string& bad) {
    if (depth > 10) {
        bad = path;  // includes nested this deep are a loop
        return false;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 8, "@include") != 0) continue;
        const size_t open = line.find('"', start + 8);
        const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos) continue;  // the parser reports the syntax error
        const std::string included = line.substr(open + 1, close - open - 1);
        struct stat status;
        if (stat(included.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            !includesAreFiles(included, depth + 1, bad)) {
            if (bad.empty()) bad = included;
            return false;
        }
    }
    return true;
}

}  // namespace

ConfigFactory::ConfigFactory() { init(""); }

ConfigFactory::ConfigFactory(std::string path) { init(path); }

ConfigFactory::~ConfigFactory() {}

void ConfigFactory::init(std::string path) {
    const std::string file = path.empty() ? agent::CONFIG_FILE : path;
    Logger::getInstance()->info("Configuration file used : %s", file.c_str());
    readable = false;
    std::string badInclude;
    if (!includesAreFiles(file, 0, badInclude)) {
        Logger::getInstance()->error("Parse Config Files : @include of %s, which is not a readable file; the file is ignored",
                                     badInclude.c_str());
        return;
    }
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
