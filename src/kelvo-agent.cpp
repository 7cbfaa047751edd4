// Entry of the agent: checks its two files, configures logging, builds the
// effective settings, wires the units of the road together
//
//   SocketServer -> SocketServerClient -> MessageQueue -> DataSender
//     -> BatchAssembler -> RecordMapper -> CollectorUpload | OfflineMod
//   System (sampler) -> MessageQueue
//
// then starts the listener, the sender and the sampler and waits for the
// listener, which runs for the life of the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "AgentConstants.h"
#include "BatchAssembler.h"
#include "CollectorUpload.h"
#include "ConfigProperty.h"
#include "DataSender.h"
#include "FileSettings.h"
#include "Logger.h"
#include "MessageQueue.h"
#include "NameDictionary.h"
#include "OfflineMod.h"
#include "RecordMapper.h"
#include "SocketServer.h"
#include "System.h"
#include "SystemClock.h"

namespace {

// A worker that cannot start leaves the agent unable to do its job: say so
// and end, rather than run on without it.
[[noreturn]] void failedToStart(const char* worker) {
    Logger::getInstance()->error("Cannot start the %s thread; the agent stops", worker);
    std::cout.flush();
    std::fflush(nullptr);
    _exit(1);
}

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
    if (!exists_file(agent::LOGGER_PROPERTIES)) {
        std::cout << "log properties file not found at " << agent::LOGGER_PROPERTIES << std::endl;
        return 0;
    }
    Logger* log = Logger::getInstance();
    log->configureLogger();
    log->info("Agent version : %s", agent::VERSION);
    log->info("Process running with PID : %ld", static_cast<long>(getpid()));

    if (!exists_file(agent::CONFIG_FILE)) {
        log->error("config.cfg file not found at %s ", agent::CONFIG_FILE);
        return 0;
    }

    // A write to a connection the peer has closed must fail with EPIPE, not
    // kill the agent.
    signal(SIGPIPE, SIG_IGN);

    BatchAssembler::tuneAllocator();
    Configuration configuration = init(argc, argv);
    print_config_params(configuration);
    FileSettings::log(configuration);

    // Shared for the life of the process; never destroyed, since detached
    // connection threads may use the queue until the process ends.
    auto* clock = new SystemClock();
    auto* queue = new MessageQueue();
    auto* classIds = new NameDictionary();
    auto* methodIds = new NameDictionary();

    // The sender's own collaborators, used by the sender thread alone.
    auto* mapper = new RecordMapper(*classIds, *methodIds, dictionaryCopyNamed(configuration.dictionary_copy));
    auto* upload = new CollectorUpload(configuration);
    auto* assembler = new BatchAssembler(configuration, *mapper, *upload, *clock, queue->counters());
    auto* offlineStore = new OfflineMod(*clock);
    auto* sender = new DataSender(configuration, *queue, *assembler, *offlineStore, *clock);
    auto* server = new SocketServer(configuration.agent_port, *queue);

    log->info("Launching Server ...");
    if (!server->start()) failedToStart("listener");
    log->debug("Launching DataSender ...");
    if (!sender->start()) failedToStart("sender");
    log->debug("Launching Capture system monitoring ...");
    auto* sampler = new System(configuration, *queue, *clock);
    if (!sampler->start()) failedToStart("sampler");

    log->debug("Waiting for Server ...");
    server->join();
    return 0;
}
