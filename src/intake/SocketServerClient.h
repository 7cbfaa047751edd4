// SocketServerClient: the reader of one probe connection. Reads the socket
// and hands every read to its MessageFramer, which cuts the stream into
// NUL-terminated messages for the listener's dataAvailable and applies the
// bounds (max_message_bytes, max_pending_bytes). The reader ends the
// connection when the peer does, when a read fails, at shutdown (the
// listener's keepReading) and when its unfinished message has had no new
// byte for partial_message_timeout; a connection that is silent between two
// messages is kept.
//
// Threads: one reader per connection, constructed and run on that
// connection's own thread (SocketServer starts it); readers share only the
// pending budget (atomic) and hold no lock while they read.
#ifndef KELVO_SOCKET_SERVER_CLIENT_H
#define KELVO_SOCKET_SERVER_CLIENT_H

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

    int socket;               // the accepted connection; -1 once closed
    ISocketServer* server;    // not owned
    char thName[16];          // label of the log lines; always empty
    MessageFramer framer;
};

#endif
