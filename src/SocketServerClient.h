// SocketServerClient: the reader of one probe connection. Cuts the byte
// stream into NUL-terminated messages and hands each one, without its NUL and
// otherwise unchanged, to the listener's dataAvailable.
//
// Threads: one reader per connection, constructed and run on that
// connection's own thread (SocketServer starts it); readers share nothing
// with each other and hold no lock while they read.
#ifndef KELVO_SOCKET_SERVER_CLIENT_H
#define KELVO_SOCKET_SERVER_CLIENT_H

#include "ISocketServer.h"

class SocketServerClient {
public:
    // Takes ownership of the connected socket. `server` receives the messages
    // and must outlive the reader.
    SocketServerClient(int socket, ISocketServer* server);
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
    int socket;             // the accepted connection; -1 once closed
    ISocketServer* server;  // not owned
    char thName[16];        // label of the log lines; always empty
};

#endif
