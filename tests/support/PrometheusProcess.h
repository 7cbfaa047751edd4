// PrometheusProcess: the Prometheus server (Debian's package) as a child
// process on 127.0.0.1, scraping the agents' status endpoints every second
// under the job name "kelvo-agent" with the package's alerting rules
// loaded, and answering instant queries through its HTTP API. For the tests
// that hold the status endpoint to what a real scraper makes of it.
// Not thread safe: one test thread owns each object.
#ifndef KELVO_TEST_PROMETHEUS_PROCESS_H
#define KELVO_TEST_PROMETHEUS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "support/TestSupport.h"

namespace kelvo_test {

// The path of an installed program named `name`; "" when there is none.
std::string installedProgram(const std::string& name);

class PrometheusProcess {
public:
    // Starts the server scraping `targets` ("127.0.0.1:9464") and waits
    // until it is ready; throws std::runtime_error when it does not come up.
    explicit PrometheusProcess(const std::vector<std::string>& targets);
    ~PrometheusProcess();  // stops it
    PrometheusProcess(const PrometheusProcess&) = delete;
    PrometheusProcess& operator=(const PrometheusProcess&) = delete;

    // The result of an instant query (the "result" array of its answer);
    // null when the query failed.
    Json::Value query(const std::string& expression) const;
    // The value of the query's one sample, as Prometheus writes it ("50");
    // "" unless there is exactly one.
    std::string value(const std::string& expression) const;
    // GET of an API path ("/api/v1/rules"), the body; "" on failure.
    std::string get(const std::string& path) const;
    // What the server printed.
    std::string output() const;

private:
    void stop();

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs `promtool check metrics` on `metrics`; returns its exit status and
// puts what it printed in `output`.
int promtoolCheckMetrics(const std::string& metrics, std::string* output);

}  // namespace kelvo_test

#endif
