// SocketServer: the probe listener. Accepts TCP connections on agent_port
// (at agent_bind_address), runs one detached SocketServerClient thread per
// connection on a small stack, and is the one place where complete probe
// messages enter the shared MessageQueue (dataAvailable).
//
// Limits: at most max_connections probe connections are open at once; one
// more is accepted and closed at once and counted as refused. So is a
// connection that arrives while the process is out of descriptors or memory:
// the listener keeps one spare descriptor, which it gives up for a moment to
// take such a connection off the backlog and close it, then pauses briefly
// instead of spinning on the failing accept. Each reader keeps messages of
// at most max_message_bytes, and the unfinished messages of all readers hold
// at most max_pending_bytes (the PendingBudget); a reader whose unfinished
// message gets no byte for partial_message_timeout is closed. Every kind of
// drop (refused connection, message too large, unfinished message, queue
// full) is warned about at most once per send interval, with the count since
// the previous warning; logHeldWarnings logs the counts held back since.
//
// At shutdown, stop() closes the listener; open connections then get a short
// grace to finish the message under way before their readers close them.
//
// Threads: the owner constructs the listener and calls start() (Thread);
// run() then owns the listening socket on the listener thread until stop().
// dataAvailable, messageTooLarge, unfinishedMessageDropped and keepReading
// are called from every connection thread at once; stop() and
// logHeldWarnings from any thread.
#ifndef KELVO_SOCKET_SERVER_H
#define KELVO_SOCKET_SERVER_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/Thread.h"
#include "intake/HeldWarnings.h"
#include "intake/ISocketServer.h"
#include "intake/MessageFramer.h"
#include "intake/PendingBudget.h"
#include "operations/RateLimitedWarning.h"
#include "settings/Configuration.h"

class Clock;
class MessageQueue;
struct AgentCounters;
struct sockaddr_in;

class SocketServer : public Thread, public ISocketServer, public HeldWarnings {
public:
    // Creates the detached thread of one connection; returns 0 or the error
    // number, like pthread_create (which is the default).
    using ThreadStarter = int (*)(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                                  void* args);

    // The stack of a connection thread. A reader needs little: its receive
    // buffer is on the heap.
    static const size_t kConnectionStackBytes = 256 * 1024;

    // Reads agent_port, agent_bind_address, max_connections,
    // max_message_bytes, max_pending_bytes, partial_message_timeout and
    // send_interval (the warning interval). Opens nothing; the socket is
    // created when run() starts. The queue and the clock belong to the
    // caller and must outlive the listener and every connection thread it
    // starts (in the agent: the life of the process); the warnings, the
    // partial timeout and the grace of stop() read the clock's monotonic
    // time. `startThread` lets tests refuse connection threads.
    SocketServer(const Configuration& configuration, MessageQueue& messageQueue, Clock& clock,
                 ThreadStarter startThread = &pthread_create);
    ~SocketServer() override;

    // Appends the message to the queue. Called from every connection thread
    // at once; the queue copies the text into the thread's own block, then
    // takes its mutex itself and holds it only for the append and the log
    // line that reports the new queue length.
    void dataAvailable(std::string_view message) override;
    // Lets the queue take back the idle connection's block once the cycle
    // is done with it.
    void readerIdle() override;
    // Counts the message as received and dropped, and warns (rate-limited).
    void messageTooLarge(uint64_t bytes, const std::string& peer, Bound bound) override;
    // Counts the unfinished message (dropped_unfinished) and warns
    // (rate-limited).
    void unfinishedMessageDropped(uint64_t bytes, const std::string& peer) override;
    // Logs the drops that every warning of the listener held back.
    void logHeldWarnings() override;

    // Called by a connection thread as it ends. Not for other callers.
    void connectionClosed();

    // Before stop(): yes. After it: only while the connection's message is
    // under way and the grace since stop() has not run out.
    bool keepReading(bool messageUnderWay) override;

    // Stops accepting at once (run() closes the listening socket and
    // returns) and starts the grace of the open connections: `graceMillis`
    // to finish their message under way. Any thread, once; also before run().
    void stop(int64_t graceMillis = 1000);

    // A connection reader notices stop() within this time even when its
    // peer sends nothing: the receive time-out of every accepted connection.
    // Each idle connection wakes its thread this often for the life of the
    // agent, so shorter costs CPU with many idle probes; half a second keeps
    // the wait at shutdown within the one-second grace plus a little.
    static const int kReadWakeMillis = 500;

protected:
    // The accept loop; returns after stop(). Ends the whole process, with
    // the errno of the failed call as its exit status, when the socket
    // cannot be created, bound or listened on; the error line is followed
    // by one with the system's reason. Listener thread only.
    void run() override;

private:
    // The steps of run(), on the listener thread. openAndListen returns the
    // listening socket or ends the process; acceptLoop returns after stop().
    int openAndListen();
    void acceptLoop(int listener);
    // Accepts connections until an accept fails or stop() is seen; then
    // acceptLoop logs that it is ready again, or ends.
    void acceptUntilError(int listener, const pthread_attr_t& attributes);
    // One accepted connection: refused when max_connections are open, else
    // handed to a reader thread of its own.
    void serve(int connection, const sockaddr_in& peer, const pthread_attr_t& attributes);
    void startReader(int connection, const sockaddr_in& peer, const pthread_attr_t& attributes);
    void refuse(int connection);
    // accept failed with `error`, a lack of descriptors or memory: takes a
    // waiting connection off the backlog with the spare descriptor and
    // closes it; true when one was refused so.
    bool refuseInShortage(int listener, int error);
    // Opens the spare descriptor, when it is not open.
    void keepSpareDescriptor();

    // The warning lines; `peer` null for the counts that logHeldWarnings
    // logs, which name no probe (nor a message's bytes).
    void warnTooLarge(const char* peer, uint64_t count);
    void warnPendingBound(const char* peer, uint64_t count);
    void warnUnfinished(const char* peer, uint64_t bytes, uint64_t count);
    void warnQueueFull(uint64_t count);
    void warnEvicted(uint64_t count);
    void warnRefused(uint64_t count);
    void warnShortage(uint64_t count);

    int port;                    // as configured; the low 16 bits are bound
    std::string bindAddress;     // IPv4 text
    int maxConnections;
    int64_t maxMessageBytes;
    int partialTimeoutSeconds;
    MessageQueue& messageQueue;  // not owned
    AgentCounters& counters;     // the queue's
    Clock& clock;                // not owned
    ThreadStarter startThread;
    PendingBudget pendingBudget;     // its level is counters.pending_bytes
    MessageFramer::Bounds bounds;    // every reader's
    int connectionCount = 0;     // listener thread only; the id of the last reader
    int spareDescriptor = -1;    // listener thread only; /dev/null, given up to refuse in a shortage
    std::atomic<int> shortageError{0};  // errno of the latest accept that failed for a shortage
    RateLimitedWarning refusedWarning;
    RateLimitedWarning tooLargeWarning;
    RateLimitedWarning pendingBoundWarning;
    RateLimitedWarning unfinishedWarning;
    RateLimitedWarning queueFullWarning;
    RateLimitedWarning evictedWarning;
    RateLimitedWarning shortageWarning;
    std::atomic<bool> stopping{false};
    std::atomic<int> listenerSocket{-1};  // while run() accepts; stop() shuts it down
    std::atomic<int64_t> graceEndMillis{0};  // monotonic; set before `stopping`
};

#endif
