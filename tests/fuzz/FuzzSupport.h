// What the fuzz targets share: a private scratch folder for the process and
// a logger that formats every line, debug included, into /dev/null.
//
// Each target calls these once, from its first run; libFuzzer runs every
// input on the same thread, one after another.
#ifndef KELVO_FUZZ_SUPPORT_H
#define KELVO_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Logger.h"

namespace kelvo_fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "FUZZ INVARIANT FAILED: %s\n", what);
    std::abort();
}

// A folder of this process alone under $TMPDIR (or /tmp), made on first use;
// removed at exit when it is empty again. Never the agent's own /tmp/kelvo.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-fuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) fail("mkdtemp of the scratch folder");
        std::atexit([] { rmdir(scratchDir().c_str()); });
        return pattern;
    }();
    return dir;
}

// Configures log4cpp through the agent's own Logger with one appender on
// /dev/null. The level is set on the root category only: every line is then
// formatted (the %s arguments carry fuzzed text), while the agent's category
// keeps no priority of its own, so Logger::isDebug() stays false and the
// sender never dumps rejected messages to disk.
inline void configureQuietLogger() {
    static bool configured = false;
    if (configured) return;
    configured = true;
    const std::string properties = scratchDir() + "/logger.properties";
    FILE* file = std::fopen(properties.c_str(), "w");
    if (file == nullptr) fail("cannot write the logger properties");
    std::fputs(
        "log4cpp.rootCategory=DEBUG, quiet\n"
        "log4cpp.appender.quiet=FileAppender\n"
        "log4cpp.appender.quiet.fileName=/dev/null\n"
        "log4cpp.appender.quiet.layout=BasicLayout\n",
        file);
    std::fclose(file);
    Logger::getInstance()->configureLogger(properties.c_str());
    std::remove(properties.c_str());
    if (Logger::getInstance()->isDebug()) fail("the agent's category must not be at DEBUG");
}

}  // namespace kelvo_fuzz

#endif
