// MessageFramer: the framing rules of one probe connection, without the
// socket. Bytes go in one read at a time; complete messages (NUL-terminated,
// handed over without their NUL and otherwise unchanged) and drops come out
// through the ISocketServer the framer was given. A message may span any
// number of reads, and one read may end one message, hold several and begin
// another.
//
// Bounds:
//   - a message longer than max_message_bytes is reported once, as soon as
//     it passes the limit (not at its NUL, which may never come); the rest of
//     it up to its NUL is skipped and the next message is read as usual;
//   - the memory that the message under way holds (the capacity of its
//     buffer, not only its bytes) is taken from the PendingBudget that all
//     connections share before the buffer grows; growth the budget refuses
//     drops the message the same way, reported against max_pending_bytes;
//   - a message under way that got no new byte for the partial timeout (on
//     the clock's monotonic reading) is reported by partialTimedOut; the
//     owner then closes the connection and calls dropPartial. Between two
//     messages a connection may stay silent for ever.
//
// The message under way:
//
//   read n:   [ ... m1 \0 | m2 \0 | head of m3 ]
//   pending:                       [ head of m3 | room taken from the budget ]
//
// A message that arrives whole in one read is handed over straight from
// the read, and copied once, by the sink; only a message cut by the end of
// a read is kept in `pending`.
//
// Threads: a framer belongs to the one thread that reads its connection
// (tests and the fuzzer: the thread that made it). The budget and the sink
// are shared and do their own locking.
#ifndef KELVO_MESSAGE_FRAMER_H
#define KELVO_MESSAGE_FRAMER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/MappedAllocator.h"
#include "intake/ISocketServer.h"

class Clock;
class PendingBudget;

class MessageFramer {
public:
    // What every connection of a listener shares. The budget and the clock
    // are not owned and must outlive every framer.
    struct Bounds {
        size_t maxMessageBytes = 1;        // longest message kept (at least 1)
        int64_t partialTimeoutMillis = 0;  // silence allowed inside a message
        PendingBudget* budget = nullptr;
        Clock* clock = nullptr;
    };

    // `sink` receives messages and drops and must outlive the framer; `peer`
    // ("address:port") names the probe in the drop reports; `socket` only
    // names the connection in the debug lines.
    MessageFramer(ISocketServer& sink, const Bounds& bounds, std::string peer, int socket);
    // Gives the room of a message under way back to the budget.
    ~MessageFramer();
    MessageFramer(const MessageFramer&) = delete;
    MessageFramer& operator=(const MessageFramer&) = delete;

    // Takes the `size` bytes of one read at `data`. data[size] must be
    // readable and NUL: the debug lines log the read's tail as C text
    // without copying it. What the sink throws passes through; the framer
    // stays usable (dropPartial cleans up).
    void take(const char* data, size_t size);

    // Bytes of a message under way came in: kept, or being skipped.
    bool messageUnderWay() const { return !pending.empty() || discarding; }
    // Bytes of the message under way that are kept.
    size_t pendingBytes() const { return pending.size(); }
    // A message is under way and its last byte came partialTimeoutMillis or
    // more ago.
    bool partialTimedOut();
    // Forgets the message under way and gives its room back; returns the
    // bytes that were kept of it. For a connection that ends.
    uint64_t dropPartial();
    // The same for a message that timed out, reported to the sink
    // (unfinishedMessageDropped) when bytes of it were kept.
    void dropTimedOutPartial();

private:
    // A long message under way grows by doubling, and each buffer it grew
    // out of would stay in the heap, which keeps freed memory for the next
    // cycle (HeapPolicy): the budget would bound the room charged but not the
    // memory held. From 64 KiB its buffers are mappings of their own, which
    // go back to the system as soon as they are let go of.
    using PendingText = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

    // Takes the bytes [start, end) of one message; `complete` when a NUL
    // ended them.
    void takePart(const char* start, const char* end, bool complete);
    // Makes room in `pending` for `needed` bytes, taking it from the budget
    // first; false, with nothing changed, when the budget refuses. `last`:
    // no more bytes will follow, so no room is kept for them.
    bool grow(size_t needed, bool last);
    // Reports the message under way as dropped and skips the rest of it.
    void drop(uint64_t seen, bool complete, ISocketServer::Bound bound);
    // Frees `pending` and gives its room back.
    void release();

    ISocketServer& sink;
    const Bounds bounds;
    const std::string peer;
    const int socket;
    char thName[16];             // label of the log lines; always empty
    PendingText pending;         // bytes of the message under way from earlier reads
    int64_t charged = 0;         // room taken from the budget for `pending`
    bool discarding = false;     // the message under way passed a bound
    int64_t lastByteMillis = 0;  // monotonic time of the latest byte of the message under way
};

#endif
