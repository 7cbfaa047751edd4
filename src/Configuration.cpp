#include "Configuration.h"

Configuration::Configuration()
    : agent_port(0),
      offline(0),
      proxy_port(0),
      ssl_tls_insecure(0),
      system_sample_enable(false),
      system_sample_interval(0),
      send_interval(0) {}
