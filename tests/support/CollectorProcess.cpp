/*
 * Runs the collector and probe tools as child processes and turns what they leave in a temporary
 * directory into data for the tests. The constructor starts the collector and waits for its port
 * file before it reads the port. batches() reads the collector's output file afresh at each call,
 * and the counting methods build on it, so their results grow as uploads arrive. stop() ends the
 * child, and the destructor calls it too. runProbe() shares spawn() but waits for its process to
 * finish by itself.
 */
#include "support/CollectorProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kelvo_test {

namespace {

#ifdef KELVO_COLLECTOR_BINARY
// Both paths come from the same #ifdef, so toolsBuilt() can test one pointer and answer for the
// two tools.
const char* const kCollectorBinary = KELVO_COLLECTOR_BINARY;
const char* const kProbeBinary = KELVO_PROBE_BINARY;
#else
const char* const kCollectorBinary = nullptr;
const char* const kProbeBinary = nullptr;
#endif

// Forks and execs `command` with its output in `outFile`; returns the pid.
pid_t spawn(const std::vector<std::string>& command, const std::string& outFile) {
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], argv.data());
        // Reached only if execv fails; runProbe() then returns 127. _exit skips the exit handlers
        // and the stdio buffers that the child copied from the test process.
        _exit(127);
    }
    return pid;
}

}  // namespace

bool toolsBuilt() { return kCollectorBinary != nullptr; }

CollectorProcess::CollectorProcess() : CollectorProcess(Options()) {}

CollectorProcess::CollectorProcess(const Options& options) {
    if (!toolsBuilt()) throw std::runtime_error("kelvo-collector was not built");
    std::vector<std::string> command = {kCollectorBinary,   "--port", std::to_string(options.port),
                                        "--port-file",      dir_.file("port"),
                                        "--out",            dir_.file("batches.jsonl"),
                                        "--status",         std::to_string(options.status),
                                        "--quiet"};
    if (!options.cert.empty()) {
        command.insert(command.end(), {"--cert", options.cert, "--key", options.key});
    }
    if (!options.location.empty()) command.insert(command.end(), {"--location", options.location});
    if (!options.retryAfter.empty()) command.insert(command.end(), {"--retry-after", options.retryAfter});
    if (options.closeEach) command.push_back("--close");
    pid_ = spawn(command, dir_.file("output.txt"));
    const bool up = waitUntil([&] { return fileExists(dir_.file("port")); },
                              std::chrono::seconds(10));
    if (!up) {
        // A constructor that throws gets no destructor call, so the child has to be stopped here.
        // stop() also waits for its end, before the output is read for the message.
        stop();
        throw std::runtime_error("kelvo-collector did not start: " +
                                 readFile(dir_.file("output.txt")));
    }
    port_ = std::atoi(readFile(dir_.file("port")).c_str());
}

CollectorProcess::~CollectorProcess() { stop(); }

std::vector<Json::Value> CollectorProcess::batches() const {
    std::vector<Json::Value> result;
    std::istringstream lines(readFile(dir_.file("batches.jsonl")));
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(lines, line);) {
        Json::Value entry;
        std::string errors;
        std::istringstream in(line);
        // A line still being written is read again on the next call.
        if (Json::parseFromStream(builder, in, &entry, &errors)) result.push_back(entry);
    }
    return result;
}

bool CollectorProcess::waitForBatches(size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return batches().size() >= count; }, timeout);
}

size_t CollectorProcess::connections() const {
    std::set<std::string> seen;
    for (const Json::Value& entry : batches()) seen.insert(entry["connection"].asString());
    return seen.size();
}

size_t CollectorProcess::resumedConnections() const {
    std::set<std::string> seen;
    for (const Json::Value& entry : batches())
        if (entry["resumed"].asBool()) seen.insert(entry["connection"].asString());
    return seen.size();
}

std::map<long, std::vector<std::string>> CollectorProcess::sequenceKeys() const {
    // A batch without transactions or codes adds nothing, because a missing member of a const
    // Json::Value reads as null and has no elements. A header value that does not start with a
    // number makes std::stol throw.
    std::map<long, std::vector<std::string>> found;
    for (const Json::Value& entry : batches())
        for (const Json::Value& transaction : entry["batch"]["transactions"])
            for (const Json::Value& code : transaction["extendedCodes"])
                if (code["key"].asString() == "X-Kelvo-Probe-Seq")
                    found[std::stol(code["value"].asString())].push_back(entry["appkey"].asString());
    return found;
}

std::map<long, int> CollectorProcess::sequenceCounts() const {
    std::map<long, int> counts;
    // A number that has not arrived has no entry, rather than a count of 0. With keys {1: [a, a],
    // 2: [a]} the counts are {1: 2, 2: 1} and sequencedArrivals() gives 3.
    for (const auto& seq : sequenceKeys()) counts[seq.first] = static_cast<int>(seq.second.size());
    return counts;
}

size_t CollectorProcess::sequencedArrivals() const {
    size_t arrivals = 0;
    for (const auto& seq : sequenceKeys()) arrivals += seq.second.size();
    return arrivals;
}

std::string CollectorProcess::stop() {
    // After the first call pid_ is -1, so a second one goes straight to the output. Without this
    // check kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended,
        // which also reaps it. SIGKILL cannot be ignored, so the later wait can block.
        const bool done = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                    std::chrono::seconds(10));
        if (!done) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    return readFile(dir_.file("output.txt"));
}

int runProbe(const std::vector<std::string>& arguments, std::string* output) {
    if (!toolsBuilt()) throw std::runtime_error("kelvo-probe was not built");
    TempDir dir;
    std::vector<std::string> command = {kProbeBinary};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawn(command, dir.file("output.txt"));
    int status = 0;
    waitpid(pid, &status, 0);
    if (output != nullptr) *output = readFile(dir.file("output.txt"));
    // A probe ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo_test
