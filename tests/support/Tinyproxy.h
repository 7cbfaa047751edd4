// Tinyproxy: a real HTTP proxy (Debian's tinyproxy) as a child process in
// the foreground, on a free port of 127.0.0.1, allowing 127.0.0.1 and
// CONNECT to any port, with its log in a file the test reads to see whether
// a request went through it. Not thread safe: one test thread owns it.
#ifndef KELVO_TEST_TINYPROXY_H
#define KELVO_TEST_TINYPROXY_H

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace kelvo_test {

class Tinyproxy {
public:
    // Starts the proxy and waits until it accepts connections; throws
    // std::runtime_error when it does not come up.
    Tinyproxy();
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    int port() const { return port_; }
    std::string log() const;
    // Number of requests the proxy logged whose target names `hostAndPort`
    // ("127.0.0.1:8080"): forwarded PUTs and CONNECT tunnels alike.
    size_t requestsTo(const std::string& hostAndPort) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kelvo_test

#endif
