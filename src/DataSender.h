// DataSender: the sender thread. Every send_interval seconds, on a fixed
// grid, it takes everything queued (probe messages and host samples) out of
// the MessageQueue and hands it to the BatchAssembler, which builds and
// uploads the cycle's batches; in offline mode it has the OfflineStore write
// the queued raw messages instead.
//
// Threads: constructed on the main thread; run() and everything it calls
// belong to the sender thread; stop() may be called from any thread.
#ifndef KELVO_DATA_SENDER_H
#define KELVO_DATA_SENDER_H

#include <atomic>
#include <cstdint>

#include "Configuration.h"
#include "Thread.h"

class BatchAssembler;
class Clock;
class MessageQueue;
class OfflineStore;

class DataSender : public Thread {
public:
    // Reads `offline` and `send_interval` from the configuration. The other
    // four belong to the caller and must outlive the sender.
    DataSender(const Configuration& configuration, MessageQueue& queue, BatchAssembler& assembler,
               OfflineStore& offlineStore, Clock& clock);

    // Asks run() to end. Any thread. A wait under way is not cut short and
    // the cycle after it still runs; a stop before run() starts is forgotten.
    void stop();

    // Blocks until the planned start of the next cycle. Cycles start on the
    // grid first call + k * send_interval while each one ends in time; a
    // cycle that overruns is followed at once and the grid restarts there.
    // Sender thread only.
    void waitForNextIteration();

protected:
    void run() override;

private:
    std::atomic<bool> stopRequested;
    Configuration configuration;  // own copy, never changed
    MessageQueue& queue;          // shared with the connection threads and the sampler
    BatchAssembler& assembler;    // sender thread only
    OfflineStore& offlineStore;   // sender thread only
    Clock& clock;
    // Planned start of the next cycle, seconds since the epoch; set by the
    // first call of waitForNextIteration.
    int64_t nextStartTime = 0;
    bool scheduleStarted = false;
};

#endif
