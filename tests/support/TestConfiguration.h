// The configuration of the sender's tests and of the batch-cycle fuzz target:
// an online agent whose collector is never reached. Needs no test framework.
#ifndef KELVO_TEST_CONFIGURATION_H
#define KELVO_TEST_CONFIGURATION_H

#include "Configuration.h"

namespace kelvo_test {

inline Configuration testConfiguration() {
    Configuration configuration;
    configuration.agent_port = 0;
    configuration.protocol = "http";
    configuration.url = "127.0.0.1";
    configuration.port = "9";
    configuration.service = "/collect/";
    configuration.offline = 0;
    configuration.offline_log_dir = "/tmp/kelvo/offline/";
    configuration.proxy_host = "null";
    configuration.proxy_port = 0;
    configuration.proxy_user = "null";
    configuration.proxy_password = "null";
    configuration.ssl_tls_insecure = 0;
    configuration.system_sample_enable = true;
    configuration.system_sample_interval = 60;
    configuration.send_interval = 30;
    return configuration;
}

}  // namespace kelvo_test

#endif
