// The configuration of the sender's tests and of the batch-cycle fuzz target:
// the agent's built-in defaults, online, with a collector that is never
// reached. Needs no test framework.
#ifndef KELVO_TEST_CONFIGURATION_H
#define KELVO_TEST_CONFIGURATION_H

#include "settings/Configuration.h"

namespace kelvo_test {

inline Configuration testConfiguration() {
    Configuration configuration;
    configuration.agent_port = 0;
    configuration.protocol = "http";
    configuration.url = "127.0.0.1";
    configuration.port = "9";
    configuration.service = "/collect/";
    configuration.proxy_host = "null";
    configuration.proxy_user = "null";
    configuration.proxy_password = "null";
    return configuration;
}

}  // namespace kelvo_test

#endif
