#include "cycle/RejectedDump.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/Clock.h"
#include "base/FileDescriptor.h"
#include "base/Logger.h"

RejectedDump::RejectedDump(const std::string& prefix, Clock& clock) : prefix(prefix), clock(clock) {}

std::string RejectedDump::path() {
    const std::tm date = clock.localTime();
    return prefix + "-" + std::to_string(date.tm_mday) + "-" + std::to_string(date.tm_mon + 1) + "-" +
           std::to_string(date.tm_year + 1900) + "-errors.json";
}

void RejectedDump::save_json_to_disk(const std::string& message, const std::string& errorText) {
    Logger* log = Logger::getInstance();
    const std::string file = path();
    // Read and append, created with the umask's permissions, as the dump has
    // always been opened.
    FileDescriptor dump(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (dump.get() < 0) {
        log->error("Failed to open the rejected-message file %s : %s", file.c_str(), std::strerror(errno));
        return;
    }
    // The line and its end in one write, so that no other line comes between
    // them.
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    if (!dump.writeAll(line.data(), line.size())) {
        log->error("Failed to write the rejected-message file %s : %s", file.c_str(), std::strerror(errno));
        return;
    }
    log->error("%s", ("Failed to parse JSON data : " + errorText + "\n" + "Stored message : " + file).c_str());
}
