// ISocketServer: how a connection reader hands over each complete probe
// message, and reports the ones it had to drop. The listener implements it;
// tests and tools capture messages through it instead.
#ifndef KELVO_ISOCKET_SERVER_H
#define KELVO_ISOCKET_SERVER_H

#include <cstdint>
#include <string>
#include <string_view>

class ISocketServer {
public:
    virtual ~ISocketServer() {}
    // One complete message, without its NUL; the text is the caller's and
    // valid only during the call. Called on the connection's own thread,
    // from many connections at once; the callee does its own locking.
    virtual void dataAvailable(std::string_view message) = 0;
    // Which bound a dropped message would have passed.
    enum class Bound {
        MaxMessageBytes,  // the message itself is too long
        MaxPendingBytes,  // the unfinished messages of all connections would be
    };
    // A message that passed a bound and is being discarded, once per
    // message, as soon as it passes it. `bytes`: what the reader had read of
    // it by then; `peer`: "address:port" of the probe. Same threads as
    // dataAvailable.
    virtual void messageTooLarge(uint64_t bytes, const std::string& peer, Bound bound) {
        (void)bytes;
        (void)peer;
        (void)bound;
    }
    // An unfinished message dropped because no byte of it came for
    // partial_message_timeout; its connection is being closed. `bytes`: what
    // the reader held of it. Same threads as dataAvailable.
    virtual void unfinishedMessageDropped(uint64_t bytes, const std::string& peer) {
        (void)bytes;
        (void)peer;
    }
    // Whether the reader should go on reading its connection; asked after
    // every chunk and whenever a read times out. `messageUnderWay`: bytes of
    // an unfinished message are waiting for the rest. A reader told no
    // closes its connection and drops the unfinished message. Called on the
    // connection's own thread.
    virtual bool keepReading(bool messageUnderWay) {
        (void)messageUnderWay;
        return true;
    }
    // The connection was silent for a whole read time-out: a chance to let
    // go of what the reader holds for the messages it delivers. Called on
    // the connection's own thread.
    virtual void readerIdle() {}
};

// Writes the calling thread's label into buffer, which must hold at least
// one byte; returns buffer. The label is always empty, so the connection
// path's log lines begin with "[]". Any thread.
inline char* getThName(char* buffer) {
    buffer[0] = '\0';
    return buffer;
}

#endif
