#include "settings/ConfigFactory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/AgentConstants.h"
#include "base/FileDescriptor.h"
#include "base/Logger.h"

namespace {

using Status = ConfigFactory::Status;

// Includes nested deeper than this are taken for a loop.
const int kMaxIncludeDepth = 10;

// libconfig ends the whole process (its scanner calls exit) when an
// @include directive names something it cannot read as a file, such as a
// folder. Each @include line of the file, and of the files it includes, is
// checked before the library sees it; the first that names no regular file
// is described in `status`. Relative paths are taken from the working
// folder, as the library takes them.
bool includesAreFiles(const std::string& path, int depth, Status& status) {
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 8, "@include") != 0) continue;
        const size_t open = line.find('"', start + 8);
        const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos) continue;  // the parser reports the syntax error
        const std::string included = line.substr(open + 1, close - open - 1);
        struct stat info;
        const bool file = stat(included.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        if (!file || depth >= kMaxIncludeDepth) {
            status = Status{Status::BadInclude, path, number, included};
            return false;
        }
        if (!includesAreFiles(included, depth + 1, status)) return false;
    }
    return true;
}

// Empty when `path` is a file this process may read; else the system's
// reason, which libconfig's exception does not keep.
std::string unreadable(const std::string& path) {
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::strerror(errno);
    struct stat info;
    if (fstat(file.get(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    return "";
}

// libconfig has counted the line end of the last line by the time it meets
// the end of the file, so an error it finds only there (a value missing at
// the end, an unclosed string, group or list) comes on a line after the
// last: it is the last line's.
int errorLine(const std::string& file, int line) {
    std::ifstream in(file);
    std::string text;
    int lines = 0;
    while (std::getline(in, text)) ++lines;
    return lines > 0 && line > lines ? lines : line;
}

Status readInto(libconfig::Config& config, const std::string& path) {
    const std::string why = unreadable(path);
    if (!why.empty()) return Status{Status::IoError, path, 0, why};
    Status status;
    if (!includesAreFiles(path, 0, status)) return status;
    try {
        config.readFile(path.c_str());
    } catch (const libconfig::FileIOException&) {
        const int error = errno;
        return Status{Status::IoError, path, 0, std::strerror(error)};
    } catch (const libconfig::ParseException& e) {
        const std::string file = e.getFile() != nullptr ? e.getFile() : path;
        return Status{Status::ParseError, file, errorLine(file, e.getLine()), e.getError()};
    }
    return status;
}

ConfigFactory::ValueType typeOf(const libconfig::Setting& setting) {
    using T = ConfigFactory::ValueType;
    switch (setting.getType()) {
        case libconfig::Setting::TypeInt: return T::Integer;
        case libconfig::Setting::TypeInt64: return T::Integer64;
        case libconfig::Setting::TypeFloat: return T::Float;
        case libconfig::Setting::TypeString: return T::Text;
        case libconfig::Setting::TypeBoolean: return T::Boolean;
        case libconfig::Setting::TypeGroup: return T::Group;
        case libconfig::Setting::TypeArray: return T::Array;
        case libconfig::Setting::TypeList: return T::List;
        default: return T::Unknown;
    }
}

}  // namespace

ConfigFactory::ConfigFactory() : ConfigFactory("", true) {}

ConfigFactory::ConfigFactory(std::string path) : ConfigFactory(path, true) {}

ConfigFactory::ConfigFactory(const std::string& path, bool logged) {
    if (logged)
        init(path);
    else
        status_ = readInto(config, path.empty() ? agent::CONFIG_FILE : path);
}

ConfigFactory::~ConfigFactory() {}

std::unique_ptr<ConfigFactory> ConfigFactory::readQuietly(const std::string& path) {
    return std::unique_ptr<ConfigFactory>(new ConfigFactory(path, false));
}

void ConfigFactory::init(std::string path) {
    const std::string file = path.empty() ? agent::CONFIG_FILE : path;
    Logger* log = Logger::getInstance();
    log->info("Configuration file used : %s", file.c_str());
    status_ = readInto(config, file);
    switch (status_.code) {
        case Status::Ok: break;
        case Status::IoError: log->error("Getting Config Files : I/O error while reading file."); break;
        case Status::ParseError:
            log->error("Parse Config Files : Parse error at %s:%d - %s", status_.file.c_str(), status_.line,
                       status_.detail.c_str());
            break;
        case Status::BadInclude:
            log->error("Parse Config Files : @include of %s, which is not a readable file; the file is ignored",
                       status_.detail.c_str());
            break;
    }
}

std::vector<ConfigFactory::Entry> ConfigFactory::entries() const {
    std::vector<Entry> out;
    if (status_.code != Status::Ok) return out;
    const libconfig::Setting& root = config.getRoot();
    for (int i = 0; i < root.getLength(); ++i) {
        const libconfig::Setting& entry = root[i];
        out.push_back(Entry{entry.getName() != nullptr ? entry.getName() : "", typeOf(entry)});
    }
    return out;
}

ConfigFactory::Lookup ConfigFactory::locate(const std::string& name, libconfig::Setting::Type expected,
                                            const libconfig::Setting*& setting) const {
    // Whatever the parser kept before a syntax error is not trusted.
    if (status_.code != Status::Ok || !config.exists(name)) return Lookup::Absent;
    try {
        setting = &config.lookup(name);
        if (setting->getType() == expected) return Lookup::Found;
    } catch (const libconfig::ConfigException&) {
        // Not a plain key (e.g. a malformed path): of no type a reader expects.
    }
    return Lookup::WrongType;
}

ConfigFactory::Lookup ConfigFactory::lookupInt(const std::string& name, int& value) const {
    const libconfig::Setting* setting = nullptr;
    const Lookup found = locate(name, libconfig::Setting::TypeInt, setting);
    if (found == Lookup::Found) value = static_cast<int>(*setting);
    return found;
}

ConfigFactory::Lookup ConfigFactory::lookupInt64(const std::string& name, int64_t& value) const {
    const libconfig::Setting* setting = nullptr;
    if (locate(name, libconfig::Setting::TypeInt64, setting) == Lookup::Found) {
        value = static_cast<long long>(*setting);
        return Lookup::Found;
    }
    int narrow = 0;
    const Lookup found = lookupInt(name, narrow);
    if (found == Lookup::Found) value = narrow;
    return found;
}

ConfigFactory::Lookup ConfigFactory::lookupString(const std::string& name, std::string& value) const {
    const libconfig::Setting* setting = nullptr;
    const Lookup found = locate(name, libconfig::Setting::TypeString, setting);
    if (found == Lookup::Found) value = static_cast<const char*>(*setting);
    return found;
}

std::string ConfigFactory::wrongTypeText(const std::string& name, const char* typeName) {
    return "Configuration setting " + name + " is not of type " + typeName +
           "; it is ignored and the default applies";
}

std::string ConfigFactory::missingText(const std::string& name) {
    return "No " + name + " setting in configuration file.";
}

void ConfigFactory::warnOnWrongType(Lookup found, const std::string& name, const char* typeName) {
    if (found == Lookup::WrongType) Logger::getInstance()->warn("%s", wrongTypeText(name, typeName).c_str());
}

std::string ConfigFactory::getProperty(std::string name) { return getProperty(name, false); }

std::string ConfigFactory::getProperty(std::string name, bool logMissing) {
    std::string value;
    const Lookup found = lookupString(name, value);
    warnOnWrongType(found, name, "string");
    if (found != Lookup::Found && logMissing) Logger::getInstance()->debug("%s", missingText(name).c_str());
    return value;
}

std::string ConfigFactory::getProperty(std::string name, std::string defaultValue) {
    std::string value = getProperty(name);
    return value.empty() ? defaultValue : value;
}

int ConfigFactory::getProperty_int(std::string name) {
    int value = 0;
    const Lookup found = lookupInt(name, value);
    warnOnWrongType(found, name, "integer");
    if (found != Lookup::Found) Logger::getInstance()->debug("%s", missingText(name).c_str());
    return found == Lookup::Found ? value : 0;
}

int ConfigFactory::getProperty_int(std::string name, int defaultValue) {
    int value = 0;
    const Lookup found = lookupInt(name, value);
    warnOnWrongType(found, name, "integer");
    return found == Lookup::Found ? value : defaultValue;
}
