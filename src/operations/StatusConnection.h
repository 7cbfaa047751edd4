// StatusConnection: one client of the status endpoint, from accept to
// close. It reads the request head, has it answered, writes the one
// response with "Connection: close", reads what the client may still send
// until it closes, and is done. It never blocks: the server's poll loop
// calls ready() when the socket is ready for events(), and drops the
// connection once its deadline has passed, so a client that sends nothing,
// or one byte at a time, holds a slot for a second and nothing else.
//
//   Reading --head complete--> Writing --all sent--> Draining --EOF--> Done
//      \__ head too long or malformed: a 400 answer (Writing)
//
// Server thread only.
#ifndef KELVO_STATUS_CONNECTION_H
#define KELVO_STATUS_CONNECTION_H

#include <cstdint>
#include <functional>
#include <string>

#include "base/FileDescriptor.h"

class StatusConnection {
public:
    struct Response {
        int status;
        std::string contentType;
        std::string body;
    };
    // What to answer to a request for `path` (the target without its query)
    // with `method`.
    using Answer = std::function<Response(const std::string& method, const std::string& path)>;

    // Time a client has to send its whole request head, from accept.
    static const int64_t kReadMillis = 1000;
    // Time it has to take the answer and close, from the end of its head.
    static const int64_t kWriteMillis = 2000;
    // The longest request head taken.
    static const size_t kMaxHeadBytes = 8192;

    // Takes the accepted, non-blocking socket `fd`, accepted at `nowMillis`
    // (monotonic).
    StatusConnection(int fd, int64_t nowMillis);
    StatusConnection(const StatusConnection&) = delete;
    StatusConnection& operator=(const StatusConnection&) = delete;

    int fd() const { return socket.get(); }
    // POLLIN or POLLOUT, for poll().
    short events() const;
    // Monotonic milliseconds after which the connection is dropped.
    int64_t deadline() const { return deadlineMillis; }
    // No complete request yet: what the server drops first when it is full.
    bool reading() const { return state == State::Reading; }
    bool done() const { return state == State::Done; }

    // The socket is ready (or failed): reads, answers, writes as far as it
    // can without blocking.
    void ready(int64_t nowMillis, const Answer& answer);

private:
    enum class State { Reading, Writing, Draining, Done };

    void readHead(int64_t nowMillis, const Answer& answer);
    void respond(int64_t nowMillis, const Response& response);
    void write();
    void drain();

    FileDescriptor socket;
    State state = State::Reading;
    int64_t deadlineMillis;
    std::string head;    // Reading: what came so far
    std::string output;  // Writing: the whole response
    size_t written = 0;  // of output
};

#endif
