// Entry of the agent: checks its two files, configures logging, builds the
// effective settings, then starts the listener, the sender and the sampler
// and waits for the listener, which runs for the life of the process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "ConfigProperty.h"
#include "DataSender.h"
#include "Logger.h"
#include "SocketServer.h"
#include "System.h"

namespace {
const char* const kLoggerProperties = "/etc/kelvo/logger.properties";
const char* const kConfigFile = "/etc/kelvo/config.cfg";
const char* const kAgentVersion = "4.0.2";
}  // namespace

bool exists_file(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

Configuration init(int /*argc*/, char** argv) {
    ProgramArguments arguments = ConfigPropertyUtil::parseProgramArgs(argv);
    return ConfigPropertyUtil::getConfiguration(arguments);
}

void print_config_params(Configuration configuration) {
    Logger* log = Logger::getInstance();
    log->info("******************************************");
    log->info("*********** Configuration used ***********");
    log->info("******************************************");
    log->info("*** Kelvo Agent Port : %i ", configuration.agent_port);
    log->info("*** Kelvo Platform URL (url) : %s ", configuration.url.c_str());
    log->info("*** Kelvo Platform Port (port) : %s ", configuration.port.c_str());
    log->info("*** Protocol use (protocol) : %s ", configuration.protocol.c_str());
    log->info("*** Offline mode (offline) : %i ", configuration.offline);
    log->info("*** Offline directory storage (offline_log_dir) : %s ",
              configuration.offline_log_dir.c_str());
    log->info("*** CA Bundle path (ssl_tls_ca_bundle) : %s ", configuration.ssl_tls_ca_bundle.c_str());
    log->info("*** SSL/TLS insecure (ssl_tls_insecure) : %i", configuration.ssl_tls_insecure);
    log->info("*****************************************");
}

int main(int argc, char** argv) {
    if (!exists_file(kLoggerProperties)) {
        std::cout << "log properties file not found at " << kLoggerProperties << std::endl;
        return 0;
    }
    Logger* log = Logger::getInstance();
    log->configureLogger();
    log->info("Agent version : %s", kAgentVersion);
    log->info("Process running with PID : %ld", static_cast<long>(getpid()));

    if (!exists_file(kConfigFile)) {
        log->error("config.cfg file not found at %s ", kConfigFile);
        return 0;
    }

    // A write to a connection the peer has closed must fail with EPIPE, not
    // kill the agent.
    signal(SIGPIPE, SIG_IGN);

    Configuration configuration = init(argc, argv);
    print_config_params(configuration);

    // Shared for the life of the process; never destroyed.
    auto* messageQueue = new std::vector<std::string>();
    auto* systemSampleQueue = new std::vector<SystemBean>();
    auto* classIds = new std::vector<std::pair<std::string, int>>();
    auto* methodIds = new std::vector<std::pair<std::string, int>>();
    auto* queueMutex = new pthread_mutex_t;
    pthread_mutex_init(queueMutex, nullptr);

    auto* sender = new DataSender(configuration, messageQueue, systemSampleQueue, classIds,
                                  methodIds, queueMutex);
    auto* server = new SocketServer(configuration.agent_port, messageQueue, queueMutex);

    log->info("Launching Server ...");
    server->start();
    log->debug("Launching DataSender ...");
    sender->start();
    log->debug("Launching Capture system monitoring ...");
    auto* sampler = new System(configuration, systemSampleQueue, queueMutex);
    sampler->start();

    log->debug("Waiting for Server ...");
    server->join();
    return 0;
}
