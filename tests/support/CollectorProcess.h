// CollectorProcess: the kelvo-collector tool as a child process on
// 127.0.0.1, over HTTP or HTTPS, for tests of the upload against a real
// server. Every batch it decodes is read back as JSON.
// Not thread safe: one test thread owns each object.
#ifndef KELVO_TEST_COLLECTOR_PROCESS_H
#define KELVO_TEST_COLLECTOR_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/TestSupport.h"

namespace kelvo_test {

// True when the tools were built with the tests (KELVO_COLLECTOR_BINARY and
// KELVO_PROBE_BINARY are known).
bool toolsBuilt();

// Skips the test when the tools were not built.
#define REQUIRE_TOOLS()                                                  \
    if (!kelvo_test::toolsBuilt()) GTEST_SKIP() << "tools not built"

class CollectorProcess {
public:
    struct Options {
        std::string cert;  // PEM certificate and key: HTTPS; empty: HTTP
        std::string key;
        int status = 200;        // the answer to every batch
        int port = 0;            // 0: a free port
        std::string location;    // a Location header on every answer, when set
        std::string retryAfter;  // a Retry-After header on every answer, when set
        bool closeEach = false;  // close each connection after its answer
    };

    // Starts the collector on a free port and waits until it listens;
    // throws std::runtime_error when it does not come up.
    CollectorProcess();
    explicit CollectorProcess(const Options& options);
    ~CollectorProcess();  // stops it with SIGTERM
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;

    int port() const { return port_; }
    // The decoded batches received so far, in arrival order: objects with
    // "seq", "path", "appkey", "bytes", "connection" (the client's address
    // and port), "resumed" (whether its TLS session was resumed) and "batch"
    // (the RawData as JSON with the schema's field names).
    std::vector<Json::Value> batches() const;
    bool waitForBatches(size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The client connections that brought the batches so far, and how many
    // of them resumed a TLS session.
    size_t connections() const;
    size_t resumedConnections() const;

    // The probe simulator numbers its records in an X-Kelvo-Probe-Seq
    // header, which the agent carries in each transaction's extendedCodes.
    // Per seq, the application key of the batch of each arrival, in arrival
    // order.
    std::map<long, std::vector<std::string>> sequenceKeys() const;
    // Per seq, how many times it arrived.
    std::map<long, int> sequenceCounts() const;
    // Arrivals of numbered records, repeats included.
    size_t sequencedArrivals() const;
    // Stops the collector and returns what it printed (its summary last).
    std::string stop();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs kelvo-probe with these arguments to the end; returns its exit status
// and puts its standard output in `output` when given.
int runProbe(const std::vector<std::string>& arguments, std::string* output = nullptr);

}  // namespace kelvo_test

#endif
