/*
 * Runs a real Prometheus server as a child process, and promtool as a one-shot checker. The
 * constructor writes a configuration into a temporary folder, forks the server with its output
 * going to a file there, and polls its HTTP port until it reports ready. Later queries open a new
 * connection to that port each time, and value() builds on the JSON that query() has parsed. Both
 * the destructor and a failed start end the child through stop().
 */
#include "support/PrometheusProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace kelvo_test {

// Tries the folders of PATH in their order and returns the first executable match. With PATH unset
// it looks in /usr/bin, then /bin.
std::string installedProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

PrometheusProcess::PrometheusProcess(const std::vector<std::string>& targets) {
    const std::string binary = installedProgram("prometheus");
    if (binary.empty()) throw std::runtime_error("prometheus is not installed");
    port_ = freeTcpPort();
    std::string list;
    // The first target gets only an opening quote and later ones a comma as well, so a:1 and b:2
    // become "a:1", "b:2", ready for the YAML brackets below.
    for (const std::string& target : targets) list += (list.empty() ? "\"" : ", \"") + target + "\"";
    writeFile(dir_.file("prometheus.yml"),
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "rule_files:\n"
              "  - " KELVO_SOURCE_DIR "/packaging/prometheus/kelvo-agent.rules.yml\n"
              "scrape_configs:\n"
              "  - job_name: kelvo-agent\n"
              "    static_configs:\n"
              "      - targets: [" + list + "]\n");
    std::vector<std::string> words = {binary,
                                      "--config.file=" + dir_.file("prometheus.yml"),
                                      "--storage.tsdb.path=" + dir_.file("data"),
                                      "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                      "--log.level=warn"};
    // The pointers lead into the strings of `words`, which must stay unchanged until the exec;
    // execv needs the null at the end.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const std::string out = dir_.file("output.txt");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers and stream
        // flushes copied from the test process.
        _exit(127);
    }
    const bool ready = waitUntil([&] { return get("/-/ready").find("Ready") != std::string::npos; },
                                 std::chrono::seconds(30));
    if (!ready) {
        // The destructor does not run for an object whose constructor throws, so the child must be
        // stopped here.
        stop();
        throw std::runtime_error("prometheus did not become ready: " + output());
    }
}

PrometheusProcess::~PrometheusProcess() { stop(); }

void PrometheusProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the server still runs and its pid once it is reaped.
    // If ten seconds of SIGTERM do not suffice, SIGKILL cannot be ignored, so the blocking wait
    // that follows ends.
    if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Makes a second stop() return at once instead of signalling a pid the system may have given
    // to another process.
    pid_ = -1;
}

std::string PrometheusProcess::get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    httplib::Result result = client.Get(path.c_str());
    return result && result->status == 200 ? result->body : "";
}

Json::Value PrometheusProcess::query(const std::string& expression) const {
    httplib::Params params = {{"query", expression}};
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    httplib::Result result = client.Get("/api/v1/query", params, httplib::Headers());
    if (!result || result->status != 200) return Json::Value();
    Json::Value answer;
    std::string errors;
    std::istringstream in(result->body);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, &errors)) return Json::Value();
    if (answer["status"].asString() != "success") return Json::Value();
    return answer["data"]["result"];
}

std::string PrometheusProcess::value(const std::string& expression) const {
    const Json::Value result = query(expression);
    if (!result.isArray() || result.size() != 1) return "";
    // A sample's value is a pair of time and text: [1700000000, "50"] gives "50".
    return result[0]["value"][1].asString();
}

std::string PrometheusProcess::output() const { return readFile(dir_.file("output.txt")); }

int promtoolCheckMetrics(const std::string& metrics, std::string* output) {
    TempDir dir;
    const std::string program = installedProgram("promtool");
    if (program.empty()) throw std::runtime_error("promtool is not installed");
    // popen opens a pipe in one direction only, so the metrics go in through standard input while
    // both output streams go to a file.
    const std::string command = program + " check metrics > " + dir.file("output.txt") + " 2>&1";
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return -1;
    std::fwrite(metrics.data(), 1, metrics.size(), pipe);
    // pclose closes the input, which lets promtool see its end, and waits for the exit; only then
    // is the output file complete.
    const int status = pclose(pipe);
    *output = readFile(dir.file("output.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo_test
