/*
 * Supplies tests with temporary folders, files, loopback sockets, log reading and an agent run as
 * a child process. AgentProcess keeps its configuration in a temporary folder, which start()
 * mounts over /etc/kelvo in a private namespace before the agent is executed; tests then follow
 * the agent by polling its log file. The child is reaped in waitForExit() alone, which saves the
 * status that running() and kill() depend on. TestLog serves code running inside the test process,
 * returning what was logged after a mark.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/Logger.h"

// POSIX leaves this declaration to the program; start() copies the variables from here for the
// agent.
extern char** environ;

namespace kelvo_test {

// An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, hence the writable,
// null-terminated copy of the pattern.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
    // The agent may run as another user in a user namespace; let it write.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports file system errors without throwing, as an exception
    // leaving a destructor would end the test program.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as "", just like an empty one, so a log can be polled before
// it exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string sharedRecord(const std::string& name) {
    const std::string text = readFile(std::string(KELVO_SOURCE_DIR) + "/bench/records/" + name);
    if (text.empty()) throw std::runtime_error("no shared record " + name);
    return text;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open also leaves the stream in a failed state, so this one check covers it too.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// True for folders as well; stat follows symbolic links, so a link to nothing counts as absent.
bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Each log line is the priority and the message, with no time, so tests can match the text
// exactly. An empty `level` leaves the kelvo-agent category to inherit DEBUG from the root.
std::string loggerProperties(const std::string& logFile, const std::string& level) {
    std::string text =
        "log4cpp.rootCategory=DEBUG, file\n"
        "log4cpp.appender.file=FileAppender\n"
        "log4cpp.appender.file.fileName=" + logFile + "\n"
        "log4cpp.appender.file.layout=PatternLayout\n"
        "log4cpp.appender.file.layout.ConversionPattern=%p %m%n\n";
    if (!level.empty()) text += "log4cpp.category.kelvo-agent=" + level + "\n";
    return text;
}

TestLog& TestLog::instance() {
    // Built at the first call and once per process, so the logger is configured when a test first
    // asks for the log.
    static TestLog log;
    return log;
}

// `path_` is computed from `dir_`, so `dir_` must be declared before it in the class.
TestLog::TestLog() : path_(dir_.file("test.log")) {
    const std::string properties = dir_.file("logger.properties");
    writeFile(properties, loggerProperties(path_));
    Logger::getInstance()->configureLogger(properties.c_str());
}

size_t TestLog::mark() const { return readFile(path_).size(); }

// A mark is a byte offset into the file: with mark 100 and 150 bytes logged, the last 50 are
// returned. No growth since the mark gives "".
std::string TestLog::since(size_t mark) const {
    const std::string all = readFile(path_);
    return mark < all.size() ? all.substr(mark) : std::string();
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so the number is not reserved for the caller.
int freeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Nothing holds a port that freeTcpPort() returned earlier, so the kernel may offer the same one
// again.
int otherFreePort(int taken) {
    int port = freeTcpPort();
    while (port == taken) port = freeTcpPort();
    return port;
}

// Never calls accept: the kernel completes connections into the backlog by itself, so a client
// connects and then waits for an answer that does not come. SOCK_CLOEXEC keeps programs started by
// the test from inheriting the socket and holding the port open.
SilentListener::SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { close(fd_); }

// `extra` goes in last and unchanged, so it must bring its own semicolons. A `sampleInterval` of 0
// leaves that setting out of the text altogether.
std::string agentConfig(int collectorPort, int agentPort, int sendInterval, const std::string& extra,
                        int sampleInterval) {
    const std::string samples =
        sampleInterval != 0 ? "system_sample_interval = " + std::to_string(sampleInterval) + ";\n" : "";
    return "protocol = \"http\";\nurl = \"127.0.0.1\";\nport = \"" + std::to_string(collectorPort) +
           "\";\nagent_port = " + std::to_string(agentPort) + ";\nsend_interval = " + std::to_string(sendInterval) +
           ";\n" + samples + extra;
}

// Makes a single attempt, for tests where a refusal is itself an answer. The caller closes the
// returned descriptor.
int connectLoopbackOnce(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

int connectLoopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // An agent logs that its listener thread started a moment before the
    // thread listens; on a loaded machine (or under a sanitizer) a test can
    // get there first, so a refused connection is tried again for a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Each attempt takes a new socket, since POSIX leaves the state of one whose connect
        // failed unspecified.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        // Saved before close, which may change errno.
        const int error = errno;
        close(fd);
        // Only a refusal is worth another try; other errors return at once.
        if (error != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) return -1;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may accept only part of the bytes: if 4 of 10 are taken, the next round starts at
        // offset 4. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
        // that would end the test.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads the last accounting line only. One ending in "| totals received=5 mapped=5" gives received
// 5 and mapped 5; no such line, or one without totals, gives an empty map.
std::map<std::string, long long> lastAccountingTotals(const std::string& log) {
    std::map<std::string, long long> totals;
    const size_t line = log.rfind("Accounting: cycle=");
    if (line == std::string::npos) return totals;
    const size_t end = log.find('\n', line);
    const std::string text = log.substr(line, end == std::string::npos ? std::string::npos : end - line);
    const size_t start = text.find("| totals ");
    if (start == std::string::npos) return totals;
    // 9 is the length of "| totals ", so reading starts at the first pair.
    std::istringstream pairs(text.substr(start + 9));
    std::string pair;
    while (pairs >> pair) {
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) totals[pair.substr(0, equals)] = std::stoll(pair.substr(equals + 1));
    }
    return totals;
}

// Each received message must be counted under exactly one of these outcomes: received 10 balances
// with mapped 7, skipped 1, queued 2 and the others 0. A missing key gives false rather than
// counting as zero.
bool accountingBalanced(const std::map<std::string, long long>& totals) {
    if (totals.count("received") == 0) return false;
    long long accounted = 0;
    for (const char* key : {"mapped", "skipped", "rejected", "dropped_too_large", "dropped_queue_full",
                            "stored_offline", "queued"}) {
        const auto found = totals.find(key);
        if (found == totals.end()) return false;
        accounted += found->second;
    }
    return accounted == totals.at("received");
}

size_t countOccurrences(const std::string& haystack, const std::string& needle) {
    // An empty needle matches everywhere without moving the search on, so the loop would not end.
    if (needle.empty()) return 0;
    size_t count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa".
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

AgentProcess::AgentProcess() {
    writeLoggerProperties(loggerProperties(logPath()));
    writeConfig("");
}

AgentProcess::~AgentProcess() { kill(); }

void AgentProcess::writeConfig(const std::string& text) {
    // The agent's own spool folder belongs to the host; each test agent keeps
    // its batches in its work folder, so that no test ever sends another's.
    const bool namesSpool = text.find("spool_dir") != std::string::npos;
    // Any mention of spool_dir in `text`, even in a comment, keeps the default from being added.
    // The newline in front separates it from a last line that has none.
    writeFile(etc_.file("config.cfg"),
              namesSpool ? text : text + "\nspool_dir = \"" + work_.file("spool") + "\";\n");
}
void AgentProcess::removeConfig() { unlink(etc_.file("config.cfg").c_str()); }
void AgentProcess::writeLoggerProperties(const std::string& text) {
    writeFile(etc_.file("logger.properties"), text);
}
void AgentProcess::removeLoggerProperties() { unlink(etc_.file("logger.properties").c_str()); }

void AgentProcess::start(const std::vector<std::string>& options,
                         const std::vector<std::string>& environment) {
    // unshare gives the agent a private mount namespace; the shell mounts the
    // test's folder over /etc/kelvo there and then becomes the agent, so the
    // pid, the exit status and the signals are the agent's own.
    std::string extraMounts;
    // The exit codes tell which mount failed: 112 for one of the extra commands, 111 for the one
    // over /etc/kelvo.
    for (const std::string& line : mountCommands_) extraMounts += line + " || exit 112; ";
    std::vector<std::string> command = {"unshare"};
    // Mounting needs root's rights; an ordinary user gets them inside a user namespace of its own.
    if (geteuid() != 0) {
        command.push_back("--user");
        command.push_back("--map-root-user");
    }
    // The word after the script becomes $0 and the folder $1. Once shift drops the folder, "$@" is
    // the prefix, the agent's binary and its options, which exec runs in place of the shell.
    command.insert(command.end(),
                   {"--mount", "/bin/sh", "-c",
                    "mount --bind \"$1\" /etc/kelvo || exit 111; " + extraMounts + "shift; exec \"$@\"", "sh",
                    etc_.path()});
    command.insert(command.end(), commandPrefix_.begin(), commandPrefix_.end());
    command.push_back(KELVO_AGENT_BINARY);
    command.insert(command.end(), options.begin(), options.end());

    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    env.insert(env.end(), environment.begin(), environment.end());

    // These arrays point into `command` and `env`, so neither may change from here to the exec.
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    const std::string out = work_.file("stdout.txt");
    const std::string err = work_.file("stderr.txt");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Set by both parent and child, so the group exists whichever runs first; kill() signals the
    // whole group.
    setpgid(pid_, pid_);
    exited_ = false;
}

std::string AgentProcess::log() const { return readFile(logPath()); }
std::string AgentProcess::stdoutText() const { return readFile(work_.file("stdout.txt")); }
std::string AgentProcess::stderrText() const { return readFile(work_.file("stderr.txt")); }

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitForLogCount(text, 1, timeout);
}

// Counts over the whole log file, so to wait for a repeat of a line already there, ask for one
// more than its present count.
bool AgentProcess::waitForLogCount(const std::string& text, size_t count,
                                   std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return countOccurrences(log(), text) >= count; }, timeout);
}

// Exit status 3 returns 3, death by SIGKILL returns -9, and -1 stands for not started or not ended
// in time. A child can be reaped only once, so the status is kept and later calls answer from it.
int AgentProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return -1;
    if (!exited_) {
        const bool done = waitUntil(
            [&] {
                int status = 0;
                pid_t result = waitpid(pid_, &status, WNOHANG);
                if (result == pid_) {
                    status_ = status;
                    exited_ = true;
                }
                return exited_;
            },
            timeout);
        if (!done) return -1;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
    return -1;
}

bool AgentProcess::running() {
    if (pid_ < 0 || exited_) return false;
    // A zero timeout makes this a poll. -1 could also mean death by signal 1, so `exited_` is
    // checked after the call.
    return waitForExit(std::chrono::milliseconds(0)) == -1 && !exited_;
}

void AgentProcess::signal(int signal) {
    // Goes to the agent alone, not its group, and not after it was reaped, when the pid may belong
    // to another process.
    if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

void AgentProcess::kill() {
    if (pid_ < 0 || exited_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Reaps the child, so that no zombie stays behind and `exited_` makes a later kill() do
    // nothing.
    waitForExit(std::chrono::seconds(10));
}

}  // namespace kelvo_test
