// Logger: the agent's one logging facade over log4cpp. Every component writes
// through Logger::getInstance(); layout, levels and destinations belong to the
// deployment's logger.properties, the facade adds nothing to a message.
#ifndef KELVO_LOGGER_H
#define KELVO_LOGGER_H

namespace log4cpp {
class Category;
}

class Logger {
public:
    // The one instance, created on first use (thread-safely). Any thread.
    static Logger* getInstance();

    // Configures log4cpp from the fixed properties file and fetches the
    // categories. Called once by main before anything is logged. A file that
    // cannot be used (unreadable, garbled, no appender reaching the agent's
    // lines, or a file appender whose file cannot be opened) is reported on
    // standard error with the reason, and the agent then logs to standard
    // error at INFO.
    void configureLogger();
    // Same, from another properties file (tests and tools).
    void configureLogger(const char* propertiesFile);

    // printf-style level methods; safe to call from any thread. Text that comes
    // from outside the agent must be passed as an argument of "%s", never as
    // the format.
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The priority set on the "kelvo-agent" category itself (NOTSET, 800, when
    // the properties file gives it none), not the one inherited from the root.
    int priority();
    // True exactly when the category itself is set to DEBUG.
    bool isDebug();

private:
    Logger() = default;

    static log4cpp::Category* log_agent;
    static log4cpp::Category* root_log;
};

#endif
