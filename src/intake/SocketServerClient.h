// SocketServerClient: the reader of one probe connection. Reads the socket
// and hands every read to its MessageFramer, which cuts the stream into
// NUL-terminated messages for the listener's dataAvailable and applies the
// bounds (max_message_bytes, max_pending_bytes). The reader ends the
// connection when the peer does, when a read fails, at shutdown (the
// listener's keepReading) and when its unfinished message has had no new
// byte for partial_message_timeout; a connection that is silent between two
// messages is kept.
//
// A busy connection is read in batches. While its bytes come fast enough to
// fill a batch within a few tens of milliseconds, the socket's low-water
// mark asks the kernel to wake the reader only once a batch of bytes has
// arrived (or the receive time-out has passed, when the read returns what
// there is) instead of for every message; the first read that returns less
// than a batch, or nothing, goes back to waking on every byte. A quiet
// connection's messages are thus read as soon as they come, and the last
// messages of a busy spell at most one receive time-out late. A socket
// without a receive time-out is never read in batches.
//
// Threads: one reader per connection, constructed and run on that
// connection's own thread (SocketServer starts it); readers share only the
// pending budget (atomic) and hold no lock while they read.
#ifndef KELVO_SOCKET_SERVER_CLIENT_H
#define KELVO_SOCKET_SERVER_CLIENT_H

#include <cstdint>
#include <string>

#include "intake/ISocketServer.h"
#include "intake/MessageFramer.h"

class SocketServerClient {
public:
    // Takes ownership of the connected socket. `server` receives the messages
    // and must outlive the reader. `peer` ("address:port") names the probe in
    // warnings; `bounds` are the listener's (see MessageFramer).
    SocketServerClient(int socket, ISocketServer* server, std::string peer, const MessageFramer::Bounds& bounds);
    // Closes the socket only if run() never did.
    ~SocketServerClient();

    SocketServerClient(const SocketServerClient&) = delete;
    SocketServerClient& operator=(const SocketServerClient&) = delete;

    // Reads until the connection ends (see above), delivering every complete
    // message on the way, then closes the socket. Bytes after the last NUL
    // belong to no message and are dropped. Call once.
    void run();

private:
    // Reads and frames until the connection ends; returns what the last read
    // returned, or one of the reader's own endings.
    long readUntilEnd();
    // Logs how the connection ended.
    void logEnding(long ending);
    // After a read of `bytes` (0 for a receive time-out) into `buffer`:
    // starts or ends reading in batches (see above).
    void paceReads(size_t bytes, char* buffer);
    // Sets the socket's low-water mark for batches or for every byte; false
    // (logged) if the socket refused.
    bool readInBatches(bool batches);

    int socket;               // the accepted connection; -1 once closed
    ISocketServer* server;    // not owned
    Clock* clock;             // the bounds' clock; not owned
    char thName[16];          // label of the log lines; always empty
    MessageFramer framer;
    bool batching = false;    // the low-water mark is a batch
    bool batchesRefused = false;  // the socket refused the mark or has no time-out: never tried again
    int64_t paceStartMillis = 0;  // when the bytes of paceBytes began to come
    size_t paceBytes = 0;         // read since then
};

#endif
