// What the fuzz targets share: in-memory files for the inputs that the agent
// reads by path, and a logger that formats every line, debug included, into
// /dev/null.
//
// libFuzzer runs every input on one thread, one after another, and ends the
// process without running atexit handlers, so nothing here is put on disk:
// a run leaves no file behind, finished or crashed.
#ifndef KELVO_FUZZ_SUPPORT_H
#define KELVO_FUZZ_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Logger.h"

namespace kelvo_fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "FUZZ INVARIANT FAILED: %s\n", what);
    std::abort();
}

// An anonymous file in memory (memfd), opened by path as /proc/self/fd/N for
// as long as the object lives. Not copyable.
class MemoryFile {
public:
    explicit MemoryFile(const char* name) : fd(memfd_create(name, MFD_CLOEXEC)) {
        if (fd < 0) fail("memfd_create");
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemoryFile() { close(fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the whole content.
    void rewrite(const char* data, size_t size) {
        if (ftruncate(fd, 0) != 0) fail("ftruncate of a memory file");
        for (size_t done = 0; done < size;) {
            const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) fail("pwrite of a memory file");
            done += static_cast<size_t>(n);
        }
    }

    const std::string& getPath() const { return path; }

private:
    int fd;
    std::string path;
};

// Configures log4cpp through the agent's own Logger with one appender on
// /dev/null. The level is set on the root category only: every line is then
// formatted (the %s arguments carry fuzzed text), while the agent's category
// keeps no priority of its own, so Logger::isDebug() stays false and the
// sender never dumps rejected messages to disk. Once per process.
inline void configureQuietLogger() {
    static bool configured = false;
    if (configured) return;
    configured = true;
    const char properties[] =
        "log4cpp.rootCategory=DEBUG, quiet\n"
        "log4cpp.appender.quiet=FileAppender\n"
        "log4cpp.appender.quiet.fileName=/dev/null\n"
        "log4cpp.appender.quiet.layout=BasicLayout\n";
    MemoryFile file("kelvo-fuzz-logger");
    file.rewrite(properties, std::strlen(properties));
    Logger::getInstance()->configureLogger(file.getPath().c_str());
    if (Logger::getInstance()->isDebug()) fail("the agent's category must not be at DEBUG");
}

}  // namespace kelvo_fuzz

#endif
