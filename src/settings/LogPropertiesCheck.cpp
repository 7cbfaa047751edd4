#include "settings/LogPropertiesCheck.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <log4cpp/Configurator.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include "base/FileDescriptor.h"

namespace {

using Properties = std::map<std::string, std::string>;

const char* const kAppenderPrefix = "log4cpp.appender.";

std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// "${name}" replaced by the environment's value of name, else by the
// property's, else by nothing: how log4cpp expands a value.
std::string expand(const std::string& value, const Properties& properties) {
    std::string out;
    size_t at = 0;
    for (size_t open = value.find("${"); open != std::string::npos; open = value.find("${", at)) {
        const size_t close = value.find('}', open + 2);
        if (close == std::string::npos) break;
        out += value.substr(at, open - at);
        const std::string name = value.substr(open + 2, close - open - 2);
        if (const char* environment = std::getenv(name.c_str())) {
            out += environment;
        } else {
            const auto found = properties.find(name);
            if (found != properties.end()) out += found->second;
        }
        at = close + 1;
    }
    return out + value.substr(at);
}

// The properties as log4cpp reads them: "key = value" lines, a '#' anywhere
// starting a comment, the first of two equal keys kept.
Properties readProperties(std::istream& in) {
    Properties properties;
    std::string line;
    while (std::getline(in, line)) {
        const std::string command = line.substr(0, line.find('#'));
        const size_t equals = command.find('=');
        if (equals == std::string::npos) continue;
        const std::string value = expand(trim(command.substr(equals + 1)), properties);
        properties.emplace(trim(command.substr(0, equals)), value);
    }
    return properties;
}

// The appender named by a "log4cpp.appender.NAME.fileName" key; "" for any
// other key.
std::string fileAppenderOf(const std::string& key) {
    const std::string suffix = ".fileName";
    const size_t prefix = std::strlen(kAppenderPrefix);
    if (key.size() <= prefix + suffix.size() || key.compare(0, prefix, kAppenderPrefix) != 0 ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    return key.substr(prefix, key.size() - prefix - suffix.size());
}

// The copy log4cpp may safely try: every file is /dev/null, and the
// syslog appender that would open a socket to its host at once is the local
// one, which opens nothing until it logs.
std::string harmless(const Properties& properties) {
    std::string text;
    for (const auto& property : properties) {
        std::string value = property.second;
        if (!fileAppenderOf(property.first).empty()) value = "/dev/null";
        if (property.first.compare(0, std::strlen(kAppenderPrefix), kAppenderPrefix) == 0 &&
            property.first.find('.', std::strlen(kAppenderPrefix)) == std::string::npos && value == "SyslogAppender")
            value = "LocalSyslogAppender";
        text += property.first + "=" + value + "\n";
    }
    return text;
}

// log4cpp's verdict on `text`, read from a file that exists only in memory:
// "" when it takes it.
std::string tryWithLog4cpp(const std::string& text) {
    FileDescriptor memory(memfd_create("kelvo-check-properties", MFD_CLOEXEC));
    if (memory.get() < 0) return std::string("memfd_create: ") + std::strerror(errno);
    if (!memory.writeAll(text.data(), text.size())) return std::string("write: ") + std::strerror(errno);
    try {
        log4cpp::PropertyConfigurator::configure("/proc/self/fd/" + std::to_string(memory.get()));
    } catch (const log4cpp::ConfigureFailure& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// "" when this process could write `file` as an appender does; else why not.
// Rolling appenders rename files in the folder, so they need it writable
// even when the file is.
std::string unwritable(const std::string& file, bool rolls) {
    const size_t slash = file.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    struct stat info {};
    const bool exists = stat(file.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return file + " is a folder";
    if (exists && access(file.c_str(), W_OK) != 0) return file + " cannot be written: " + std::strerror(errno);
    if (exists && !rolls) return "";
    if (stat(folder.c_str(), &info) != 0) return "folder " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "folder " + folder + " cannot be written: " + std::strerror(errno);
    return "";
}

}  // namespace

std::vector<std::string> LogPropertiesCheck::problems(const std::string& path) {
    const std::string about = "logger properties " + path + ": ";
    if (access(path.c_str(), R_OK) != 0) return {about + std::strerror(errno) + " (the agent does not start)"};
    std::ifstream in(path);
    const Properties properties = readProperties(in);

    std::vector<std::string> found;
    const std::string rejected = tryWithLog4cpp(harmless(properties));
    if (!rejected.empty()) found.push_back(about + rejected);
    for (const auto& property : properties) {
        const std::string appender = fileAppenderOf(property.first);
        if (appender.empty()) continue;
        const auto type = properties.find(kAppenderPrefix + appender);
        const bool rolls = type != properties.end() && type->second.find("Rolling") != std::string::npos;
        const std::string why = unwritable(property.second, rolls);
        if (!why.empty()) found.push_back(about + "appender " + appender + ": " + why);
    }
    return found;
}
