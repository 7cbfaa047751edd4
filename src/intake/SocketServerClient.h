// SocketServerClient: the reader of one probe connection. Cuts the byte
// stream into NUL-terminated messages and hands each one, without its NUL and
// otherwise unchanged, to the listener's dataAvailable. A message longer than
// the limit is not kept: the reader reports it once (messageTooLarge),
// skips the rest of it up to its NUL and goes on with the next one, so one
// connection never holds more than the limit plus one read buffer.
//
// Threads: one reader per connection, constructed and run on that
// connection's own thread (SocketServer starts it); readers share nothing
// with each other and hold no lock while they read.
#ifndef KELVO_SOCKET_SERVER_CLIENT_H
#define KELVO_SOCKET_SERVER_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "intake/ISocketServer.h"

class SocketServerClient {
public:
    // Takes ownership of the connected socket. `server` receives the messages
    // and must outlive the reader. `peer` ("address:port") names the probe in
    // warnings; `maxMessageBytes` is the longest message kept (at least 1,
    // max_message_bytes).
    SocketServerClient(int socket, ISocketServer* server, std::string peer, size_t maxMessageBytes);
    // Closes the socket only if run() never did.
    ~SocketServerClient();

    SocketServerClient(const SocketServerClient&) = delete;
    SocketServerClient& operator=(const SocketServerClient&) = delete;

    // Reads until the peer closes the connection, a read fails or the
    // server's keepReading says no (shutdown), delivering every complete
    // message on the way, then closes the socket. Bytes after the last NUL
    // belong to no message and are dropped. Call once.
    void run();

private:
    // Takes the message bytes [start, end) of one read; `complete` when a
    // NUL ended them.
    void take(const char* start, const char* end, bool complete);

    int socket;               // the accepted connection; -1 once closed
    ISocketServer* server;    // not owned
    const std::string peer;
    const size_t maxMessageBytes;
    char thName[16];          // label of the log lines; always empty
    std::string pending;      // bytes of the message under way from earlier reads
    bool discarding = false;  // the message under way passed the limit
};

#endif
