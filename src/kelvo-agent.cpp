// Entry of the agent: checks its two files, configures logging, builds the
// effective settings, wires the units of the road together
//
//   SocketServer -> SocketServerClient -> MessageQueue -> DataSender
//     -> BatchAssembler (RecordMapper) -> DeliveryThread -> RetryingUpload (Spool) -> CollectorUpload
//                                       | OfflineMod
//   System (sampler) -> MessageQueue
//
// then starts the listener, the status endpoint (when configured), the
// delivery thread, the sender and the sampler and waits for SIGTERM or
// SIGINT. Then it shuts down in order: the listener stops accepting, open
// connections get a second to finish their message, the sender runs a last
// cycle with everything queued, whose delivery ends within shutdown_timeout
// seconds with what is undelivered in the spool, one line says what was
// delivered, kept and lost, and the process exits with 0. A second signal
// meanwhile ends it at once. `--version`, `--help` and `--check` answer and end before any of
// that. A required file that is missing or unreadable ends the start with
// EX_CONFIG (78), which a service manager reports as a configuration error.
#include <signal.h>
#include <sysexits.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/AgentConstants.h"
#include "base/Logger.h"
#include "base/SystemClock.h"
#include "cycle/BatchAssembler.h"
#include "cycle/DataSender.h"
#include "cycle/HeapPolicy.h"
#include "delivery/BatchLedger.h"
#include "delivery/CollectorUpload.h"
#include "delivery/DeliveryThread.h"
#include "delivery/OfflineMod.h"
#include "delivery/RetryingUpload.h"
#include "delivery/Spool.h"
#include "host/System.h"
#include "intake/DescriptorLimit.h"
#include "intake/MessageQueue.h"
#include "intake/SocketServer.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordMapper.h"
#include "operations/AgentCounters.h"
#include "operations/SenderStats.h"
#include "operations/ShutdownSignals.h"
#include "operations/StatusServer.h"
#include "settings/ConfigCheck.h"
#include "settings/ConfigProperty.h"
#include "settings/SettingsTable.h"
#include "settings/Usage.h"

namespace {

// How long open probe connections may take to finish the message under way
// once the listener has stopped.
const int64_t kConnectionGraceMillis = 1000;

// A worker that cannot start leaves the agent unable to do its job: say so
// and end, rather than run on without it.
[[noreturn]] void failedToStart(const char* worker) {
    Logger::getInstance()->error("Cannot start the %s thread; the agent stops", worker);
    std::cout.flush();
    std::fflush(nullptr);
    _exit(1);
}

// Waits, polling, until no probe connection is open or `millis` have passed;
// returns the number still open.
int64_t waitForConnections(const AgentCounters& counters, int64_t millis) {
    for (int64_t waited = 0;; waited += 10) {
        const int64_t open = counters.open_connections.load();
        if (open <= 0 || waited >= millis) return open;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void logShutdownOutcome(bool lastCycleEnded, const DataSender::LastCycle& last, const DeliveryThread::Summary& delivery,
                        int timeoutSeconds, long leftQueued) {
    Logger* log = Logger::getInstance();
    if (!lastCycleEnded) {
        log->error("Shutdown incomplete: the last cycle did not end within %d s; its batches not yet sent "
                   "are not delivered; left_queued=%ld",
                   timeoutSeconds, leftQueued);
    } else if (last.offline) {
        log->info("Shutdown complete: stored_offline=%ld left_queued=%ld", static_cast<long>(last.storedOffline),
                  leftQueued);
    } else if (delivery.lostBatches == 0) {
        // Whatever was not delivered is in the spool, for the next start.
        log->info("Shutdown complete: delivered_batches=%ld delivered_records=%ld spooled_batches=%ld "
                  "spooled_records=%ld left_queued=%ld",
                  delivery.deliveredBatches, delivery.deliveredRecords, delivery.spooledBatches,
                  delivery.spooledRecords, leftQueued);
    } else {
        log->error("Shutdown incomplete: delivered_batches=%ld delivered_records=%ld spooled_batches=%ld "
                   "spooled_records=%ld left_queued=%ld lost_batches=%ld lost_records=%ld (%s)",
                   delivery.deliveredBatches, delivery.deliveredRecords, delivery.spooledBatches,
                   delivery.spooledRecords, leftQueued, delivery.lostBatches, delivery.lostRecords,
                   delivery.reason.c_str());
    }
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
    for (const std::string& line : SettingsTable::bannerLines(configuration)) log->info("%s", line.c_str());
    log->info("*****************************************");
}

int main(int argc, char** argv) {
    // The commands answer before the files are looked at, so that they work
    // on a host without them. Only as the first argument: anywhere else they
    // are ignored like any other unknown argument, as they always were.
    const std::string command = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    if (command == "--version") {
        std::cout << "kelvo-agent " << agent::VERSION << std::endl;
        return 0;
    }
    if (command == "--help") {
        std::cout << Usage::text() << std::flush;
        return 0;
    }
    if (command == "--check") {
        // "--check" stands where the program name stands for a run, so the
        // options after it are read exactly as a start would read them.
        // "--check --quiet" (the service's check before each start) prints
        // only the problems, and "--quiet" takes the program name's place.
        const bool quiet = argc > 2 && argv[2] != nullptr && std::string(argv[2]) == "--quiet";
        const int status = ConfigCheck::run(argv + (quiet ? 2 : 1), std::cout, quiet);
        std::cout.flush();
        return status;
    }

    // exists_file leaves the reason of a failed open in errno: a file that
    // is there but cannot be read gets a line saying why.
    if (!exists_file(agent::LOGGER_PROPERTIES)) {
        const int error = errno;
        std::cout << "log properties file not found at " << agent::LOGGER_PROPERTIES << std::endl;
        if (error != ENOENT)
            std::cout << "log properties file " << agent::LOGGER_PROPERTIES
                      << " cannot be read: " << std::strerror(error) << std::endl;
        return EX_CONFIG;
    }
    Logger* log = Logger::getInstance();
    log->configureLogger();
    log->info("Agent version : %s", agent::VERSION);
    log->info("Process running with PID : %ld", static_cast<long>(getpid()));

    if (!exists_file(agent::CONFIG_FILE)) {
        const int error = errno;
        log->error("config.cfg file not found at %s ", agent::CONFIG_FILE);
        if (error != ENOENT)
            log->error("config.cfg file %s cannot be read: %s", agent::CONFIG_FILE, std::strerror(error));
        return EX_CONFIG;
    }

    // A write to a connection the peer has closed must fail with EPIPE, not
    // kill the agent.
    signal(SIGPIPE, SIG_IGN);

    HeapPolicy::tuneAllocator();
    Configuration configuration = init(argc, argv);
    print_config_params(configuration);
    for (const std::string& line : SettingsTable::settingLines(configuration)) log->info("%s", line.c_str());

    // Shared for the life of the process; never destroyed, since detached
    // connection threads may use the queue until the process ends.
    auto* clock = new SystemClock();
    auto* queue = new MessageQueue(configuration.max_queue_bytes);
    auto* classIds = new NameDictionary();
    auto* methodIds = new NameDictionary();
    // How long cycles and uploads take, for the status endpoint.
    auto* senderStats = new SenderStats(*clock);

    // The sender's own collaborators, used by the sender thread alone.
    auto* mapper = new RecordMapper(*classIds, *methodIds, static_cast<size_t>(configuration.max_request_uuids),
                                    dictionaryCopyNamed(configuration.dictionary_copy));
    CollectorUpload::setUpLibrary();
    auto* collectorUpload =
        new CollectorUpload(ConfigPropertyUtil::getCompleteUrl(configuration, ""), configuration, *clock, *senderStats);
    Spool* spool = configuration.spool_dir.empty() ? nullptr
                                                   : new Spool(configuration.spool_dir, configuration.spool_max_bytes);
    // Every batch's outcome, in the counters the Accounting line and the
    // status endpoint show; read in step with the queue's.
    auto* ledger = new BatchLedger(queue->counters(), queue);
    auto* upload = new RetryingUpload(configuration, *collectorUpload, spool, *ledger, *clock, queue->counters());
    // What an earlier run could not deliver goes first; offline mode
    // uploads nothing and leaves the spool alone.
    const bool online = configuration.offline == 0;
    if (online) upload->recover();
    auto* delivery = new DeliveryThread(configuration, *upload, *ledger, *clock, queue->counters());
    auto* assembler = new BatchAssembler(configuration, *mapper, *delivery, *ledger, *clock, queue->counters());
    auto* offlineStore = new OfflineMod(*clock);
    auto* server = new SocketServer(configuration, *queue, *clock);
    // The sender logs the listener's held-back drop counts after each cycle.
    auto* sender = new DataSender(configuration, *queue, *assembler, *offlineStore, *clock, *ledger, *senderStats, server);

    // Before any thread starts, so that every thread inherits the mask and
    // the signals reach only the sigwait below.
    ShutdownSignals::block();

    // Every probe connection is a descriptor.
    DescriptorLimit::prepare(configuration.max_connections);
    log->info("Launching Server ...");
    if (!server->start()) failedToStart("listener");
    // Off unless status_port is set; an endpoint that cannot start is
    // logged and the agent does its work without it.
    StatusServer* status = nullptr;
    if (configuration.status_port != 0) {
        status = new StatusServer(configuration.status_bind_address, configuration.status_port, queue->counters(),
                                  *senderStats);
        if (!status->start()) {
            delete status;
            status = nullptr;
        }
    }
    // Only the delivery thread uploads, so the sender never waits on the
    // collector.
    if (online && !delivery->start()) failedToStart("delivery");
    log->debug("Launching DataSender ...");
    if (!sender->start()) failedToStart("sender");
    log->debug("Launching Capture system monitoring ...");
    auto* sampler = new System(configuration, *queue, *clock);
    if (!sampler->start()) failedToStart("sampler");

    log->debug("Waiting for Server ...");
    const int signal = ShutdownSignals::waitForSignal();
    ShutdownSignals::armForcedStop();
    if (status != nullptr) status->setStopping();
    // What the shutdown line reports counts from here.
    if (online) delivery->markStop();
    const int timeout = configuration.shutdown_timeout;
    log->info("%s received; the agent stops accepting connections and sends what it queued within %d s",
              ShutdownSignals::name(signal), timeout);

    server->stop(kConnectionGraceMillis);
    server->join();
    // A reader notices the stop within one read wake-up; a message under
    // way has until the end of the grace.
    const int64_t stillOpen = waitForConnections(
        queue->counters(), kConnectionGraceMillis + SocketServer::kReadWakeMillis + 100);
    if (stillOpen > 0)
        log->warn("%ld probe connections still open after the grace; what they queue now is not sent",
                  static_cast<long>(stillOpen));

    // The last cycle's one deadline: kept batches and the last cycle's are
    // tried only while time is left; what is not delivered by then is
    // written to the spool for the next start. The transfer under way is
    // cut at the deadline.
    const int64_t deadline = clock->monotonicMillis() + static_cast<int64_t>(timeout) * 1000;
    if (online) upload->abortAt(deadline);
    sender->finish(deadline);
    // The delivery ends by the deadline, or is given up a margin after it;
    // the rest of the margin covers the accounting and a cycle's last steps.
    const long margin = static_cast<long>(DeliveryThread::kEndMarginMillis) + 800;
    const bool ended = sender->joinWithin(static_cast<long>(timeout) * 1000 + margin);
    if (!ended) sender->detach();
    // Done, or given up when its transfer did not end in time: either way
    // nobody waits for it any more.
    if (online) delivery->detach();
    // The sampler may be in its pause of system_sample_interval seconds; its
    // samples from now on would go nowhere, so it is not waited for.
    sampler->stop();
    sampler->detach();
    // The sender thread may still write its record when it did not end.
    logShutdownOutcome(ended, ended ? sender->lastCycle() : DataSender::LastCycle(),
                       ended ? delivery->summary() : DeliveryThread::Summary(), timeout,
                       static_cast<long>(queue->messageCount()));
    // What the warnings held back since the last cycle's line.
    server->logHeldWarnings();

    // Connection threads that outlived the grace, and the sampler, may still
    // be running: skip static destructors. The log's file appender writes
    // unbuffered; the standard streams are flushed here.
    std::cout.flush();
    std::fflush(nullptr);
    _exit(0);
}
