#include "Logger.h"

#include <cstdarg>
#include <iostream>

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include "AgentConstants.h"

namespace {
const char* const kCategoryName = "kelvo-agent";
}  // namespace

log4cpp::Category* Logger::log_agent = nullptr;
log4cpp::Category* Logger::root_log = nullptr;

Logger* Logger::getInstance() {
    // Never destroyed: threads may log until the process ends.
    static Logger* const instance = new Logger();
    return instance;
}

void Logger::configureLogger() { configureLogger(agent::LOGGER_PROPERTIES); }

void Logger::configureLogger(const char* propertiesFile) {
    try {
        log4cpp::PropertyConfigurator::configure(propertiesFile);
    } catch (const log4cpp::ConfigureFailure&) {
        // Logging is not usable yet, so this one goes to standard output.
        std::cout << "Getting log properties file : I/O error while reading file." << std::endl;
    }
    root_log = &log4cpp::Category::getRoot();
    log_agent = &log4cpp::Category::getInstance(kCategoryName);
}

// Before configureLogger has run there is no category; the level methods are
// then silent instead of crashing.
#define KELVO_LOG_AT(PRIORITY)                                  \
    do {                                                        \
        if (log_agent == nullptr) return;                       \
        va_list args;                                           \
        va_start(args, format);                                 \
        log_agent->logva(log4cpp::Priority::PRIORITY, format, args); \
        va_end(args);                                           \
    } while (0)

void Logger::debug(const char* format, ...) { KELVO_LOG_AT(DEBUG); }
void Logger::info(const char* format, ...) { KELVO_LOG_AT(INFO); }
void Logger::warn(const char* format, ...) { KELVO_LOG_AT(WARN); }
void Logger::error(const char* format, ...) { KELVO_LOG_AT(ERROR); }

int Logger::priority() {
    if (log_agent == nullptr) return log4cpp::Priority::NOTSET;
    return log_agent->getPriority();
}

bool Logger::isDebug() { return priority() == log4cpp::Priority::DEBUG; }
