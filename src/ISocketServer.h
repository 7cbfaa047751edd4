// ISocketServer: how a connection reader hands over each complete probe
// message. The listener implements it; tests and tools capture messages
// through it instead.
#ifndef KELVO_ISOCKET_SERVER_H
#define KELVO_ISOCKET_SERVER_H

#include <string>

class ISocketServer {
public:
    virtual ~ISocketServer() {}
    // One complete message, without its NUL. Called on the connection's own
    // thread, from many connections at once; the callee does its own locking.
    virtual void dataAvailable(std::string message) = 0;
    // Whether the reader should go on reading its connection; asked after
    // every chunk and whenever a read times out. `messageUnderWay`: bytes of
    // an unfinished message are waiting for the rest. A reader told no
    // closes its connection and drops the unfinished message. Called on the
    // connection's own thread.
    virtual bool keepReading(bool messageUnderWay) {
        (void)messageUnderWay;
        return true;
    }
};

// Writes the calling thread's label into buffer, which must hold at least
// one byte; returns buffer. The label is always empty, so the connection
// path's log lines begin with "[]". Any thread.
inline char* getThName(char* buffer) {
    buffer[0] = '\0';
    return buffer;
}

#endif
