// Shared helpers for the agent's tests: temporary folders, a log captured in
// a real log4cpp file appender, and AgentProcess, which runs the real
// kelvo-agent binary with a private folder mounted over /etc/kelvo.
#ifndef KELVO_TEST_SUPPORT_H
#define KELVO_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kelvo_test {

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
// One of the probe records the benchmarks share (bench/records/: small.json,
// typical.json, heavy.json); throws when it cannot be read.
std::string sharedRecord(const std::string& name);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// A logger.properties that sends every line of the agent to `logFile` as
// "PRIORITY message", with the "kelvo-agent" category at `level` (DEBUG, INFO,
// ...; an empty level leaves the category without a priority of its own).
std::string loggerProperties(const std::string& logFile, const std::string& level = "DEBUG");

// In-process log capture for unit tests: configures the agent's Logger once
// per test program, at DEBUG, into a temporary file. Take a mark before the
// code under test and read what was logged since.
class TestLog {
public:
    static TestLog& instance();
    size_t mark() const;
    std::string since(size_t mark) const;
    const std::string& path() const { return path_; }

private:
    TestLog();
    TempDir dir_;
    std::string path_;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeTcpPort();
// The same, other than `taken`.
int otherFreePort(int taken);

// A port on 127.0.0.1 whose connections complete (the kernel's backlog) but
// that nobody reads or answers: a collector that never answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_;
};

// The configuration file of an agent on `agentPort` that uploads over HTTP
// to 127.0.0.1:`collectorPort` every `sendInterval` seconds, with host
// samples every `sampleInterval` seconds (0: no such line, so the default
// interval), and the lines of `extra` (a status port, say).
std::string agentConfig(int collectorPort, int agentPort, int sendInterval, const std::string& extra = "",
                        int sampleInterval = 1);

// A TCP connection to 127.0.0.1:port, or -1 when none could be made; a
// refused connection is tried again for up to 5 s (a listener starting).
int connectLoopback(int port);
// The same, tried once: for tests that expect a refusal.
int connectLoopbackOnce(int port);

// Writes all of `bytes` to the socket; false when the peer went away.
bool sendAll(int fd, const std::string& bytes);

// The real agent binary as a child process. The folder etcDir() is mounted
// over /etc/kelvo in a private mount namespace, so the agent reads its fixed
// paths from there; by default it holds a logger.properties logging at DEBUG
// into logPath() and a config.cfg that only moves the spool into workDir().
class AgentProcess {
public:
    AgentProcess();
    ~AgentProcess();  // kills the agent if it still runs
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    const std::string& etcDir() const { return etc_.path(); }
    // A scratch folder of the test, outside /etc/kelvo (offline files, certificates...).
    const std::string& workDir() const { return work_.path(); }
    std::string logPath() const { return work_.file("agent.log"); }

    // /etc/kelvo/config.cfg; a text that does not set spool_dir gets
    // spool_dir = workDir()/spool added.
    void writeConfig(const std::string& text);
    void removeConfig();
    void writeLoggerProperties(const std::string& text);  // /etc/kelvo/logger.properties
    void removeLoggerProperties();

    // A shell command run in the agent's mount namespace after /etc/kelvo is
    // mounted and before the agent starts (a small tmpfs for the offline
    // folder, say); the agent does not start when it fails. Before start().
    void addMountCommand(const std::string& command) { mountCommands_.push_back(command); }
    // Words put before the agent's path in its command line, so that the
    // agent runs under them (setpriv to drop privileges, say). Before start().
    void setCommandPrefix(const std::vector<std::string>& words) { commandPrefix_ = words; }

    // Runs the agent as the user and group nobody (65534), without
    // supplementary groups, so that file modes apply to it. Root only (the
    // test is skipped otherwise); before start().
    void runAsNobody() { setCommandPrefix({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}); }

    // Starts the agent with these options after the program name. Extra
    // environment entries ("NAME=value") are added to the test's own.
    void start(const std::vector<std::string>& options = {},
               const std::vector<std::string>& environment = {});

    std::string log() const;
    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until the log holds `text`; false on time-out.
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the log holds `text` at least `count` times.
    bool waitForLogCount(const std::string& text, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Exit status of the process, or -1 on time-out (-signal when killed).
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    void kill();
    // Sends `signal` to the agent alone.
    void signal(int signal);
    pid_t pid() const { return pid_; }

private:
    TempDir etc_;
    TempDir work_;
    std::vector<std::string> mountCommands_;
    std::vector<std::string> commandPrefix_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// The totals of the last "Accounting:" line of `log` (key -> value); empty
// when there is none.
std::map<std::string, long long> lastAccountingTotals(const std::string& log);
// Whether the totals say where every received message went.
bool accountingBalanced(const std::map<std::string, long long>& totals);

// Whether this test, and so the agent built with it, runs under a
// sanitizer: its runtime keeps freed memory in quarantine and maps shadow
// memory (the agent's resident size says nothing about its own bounds
// there), needs descriptors of its own, and must come first among the
// preloaded libraries.
inline bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Number of non-overlapping occurrences of `needle` in `haystack`.
size_t countOccurrences(const std::string& haystack, const std::string& needle);

}  // namespace kelvo_test

#endif
