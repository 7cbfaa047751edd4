/*
 * Runs a tinyproxy child for the lifetime of one object. The constructor writes a configuration
 * into the temporary folder, forks, and returns once a loopback connection succeeds, so a test can
 * use the port at once. Requests are counted by rereading the log file, and the destructor stops
 * and reaps the child before that folder is removed.
 */
#include "support/Tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace kelvo_test {

namespace {

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

Tinyproxy::Tinyproxy() : port_(freeTcpPort()) {
    const std::string config = dir_.file("tinyproxy.conf");
    // No ConnectPort line: CONNECT is then allowed to any port, which the
    // HTTPS collector on its random port needs.
    writeFile(config, "Port " + std::to_string(port_) +
                          "\n"
                          "Listen 127.0.0.1\n"
                          "Allow 127.0.0.1\n"
                          "Timeout 30\n"
                          "MaxClients 20\n"
                          "LogLevel Info\n"
                          "LogFile \"" + dir_.file("tinyproxy.log") + "\"\n");
    std::string binary = "/usr/bin/tinyproxy";
    std::string foreground = "-d";
    std::string configFlag = "-c";
    std::string configPath = config;
    char* argv[] = {&binary[0], &foreground[0], &configFlag[0], &configPath[0], nullptr};
    const std::string out = dir_.file("stdout.txt");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Both output streams go to a file, so that a failed start can be reported with the proxy's
    // own words. _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (pid_ == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    if (!waitUntil([&] { return accepts(port_); }, std::chrono::seconds(10)))
        throw std::runtime_error("tinyproxy did not start: " + readFile(out) + log());
}

Tinyproxy::~Tinyproxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs; the call that returns its pid
    // also reaps it.
    if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                   std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

std::string Tinyproxy::log() const { return readFile(dir_.file("tinyproxy.log")); }

size_t Tinyproxy::requestsTo(const std::string& hostAndPort) const {
    size_t count = 0;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Request (") == std::string::npos) continue;
        for (const char* end : {"/", " "})
            if (line.find(hostAndPort + end) != std::string::npos) {
                ++count;
                break;
            }
    }
    return count;
}

}  // namespace kelvo_test
