#include "base/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iostream>
#include <string>

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include "base/AgentConstants.h"

namespace {
const char* const kCategoryName = "kelvo-agent";

// log4cpp keeps a file appender's descriptor and file name to itself; a
// failed open leaves the descriptor at -1 and every write silently lost.
struct FileAppenderView : log4cpp::FileAppender {
    static int descriptor(const log4cpp::FileAppender& appender) { return appender.*(&FileAppenderView::_fd); }
    static const std::string& fileName(const log4cpp::FileAppender& appender) {
        return appender.*(&FileAppenderView::_fileName);
    }
};

// Why the lines of `category` would go nowhere, or empty when they reach at
// least one appender and every file appender on the way has its file open.
std::string unusableLogReason(const log4cpp::Category& category) {
    bool reached = false;
    for (const log4cpp::Category* at = &category; at != nullptr; at = at->getParent()) {
        for (log4cpp::Appender* appender : at->getAllAppenders()) {
            reached = true;
            const auto* file = dynamic_cast<const log4cpp::FileAppender*>(appender);
            if (file == nullptr || FileAppenderView::descriptor(*file) >= 0) continue;
            const std::string& name = FileAppenderView::fileName(*file);
            // The appender kept no errno: try the open again for the reason.
            const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            const std::string reason = fd >= 0 ? "it could not be opened" : std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return "appender " + appender->getName() + " cannot open " + name + ": " + reason;
        }
        if (!at->getAdditivity()) break;
    }
    if (!reached) return std::string("no appender for the ") + kCategoryName + " category or the root";
    return std::string();
}

// Every line at INFO and above to standard error (a duplicate of fd 2, which
// the appender owns and closes).
void logToStandardError(log4cpp::Category& root, log4cpp::Category& agent) {
    root.removeAllAppenders();
    agent.removeAllAppenders();
    agent.setAdditivity(true);
    agent.setPriority(log4cpp::Priority::NOTSET);
    root.setPriority(log4cpp::Priority::INFO);
    const int fd = ::dup(2);
    if (fd < 0) {
        std::cerr << "kelvo-agent: dup standard error: " << std::strerror(errno) << std::endl;
        return;
    }
    auto* appender = new log4cpp::FileAppender("stderr", fd);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%d{%Y-%m-%d %H:%M:%S} %p %c: %m%n");
    appender->setLayout(layout);
    root.addAppender(appender);
}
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
    std::string problem;
    try {
        log4cpp::PropertyConfigurator::configure(propertiesFile);
    } catch (const log4cpp::ConfigureFailure& failure) {
        // Logging is not usable yet, so this one goes to standard output.
        std::cout << "Getting log properties file : I/O error while reading file." << std::endl;
        problem = failure.what();
    }
    root_log = &log4cpp::Category::getRoot();
    log_agent = &log4cpp::Category::getInstance(kCategoryName);
    if (problem.empty()) problem = unusableLogReason(*log_agent);
    if (!problem.empty()) {
        // An agent that runs for months without a word of log cannot be
        // looked after: say why on standard error and log there instead.
        std::cerr << "kelvo-agent: cannot use the log properties file " << propertiesFile << " (" << problem
                  << "); logging to standard error" << std::endl;
        logToStandardError(*root_log, *log_agent);
    }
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
