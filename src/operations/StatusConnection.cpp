/*
 * Carries one non-blocking socket through an HTTP exchange as a state machine. Each ready() call
 * runs the step of the current state until the socket would block, and a finished step calls the
 * next one directly, so a single call may go from reading the head to Done. The request gathers in
 * one string and the answer leaves from another, with a count of the bytes sent, so a step can
 * resume after a partial transfer.
 */
#include "operations/StatusConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <sstream>

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 503: return "Service Unavailable";
    }
    return "Unknown";
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The end of the request head: the empty line after the headers.
size_t headEnd(const std::string& head) {
    // npos means the end has not come yet. Bare newlines count only when no CRLF pair is found.
    const size_t crlf = head.find("\r\n\r\n");
    return crlf != std::string::npos ? crlf : head.find("\n\n");
}

}  // namespace

StatusConnection::StatusConnection(int fd, int64_t nowMillis)
    : socket(fd), deadlineMillis(nowMillis + kReadMillis) {}

short StatusConnection::events() const { return state == State::Writing ? POLLOUT : POLLIN; }

void StatusConnection::ready(int64_t nowMillis, const Answer& answer) {
    switch (state) {
        case State::Reading: readHead(nowMillis, answer); break;
        case State::Writing: write(); break;
        case State::Draining: drain(); break;
        case State::Done: break;
    }
}

void StatusConnection::readHead(int64_t nowMillis, const Answer& answer) {
    char buffer[2048];
    for (;;) {
        const ssize_t got = recv(socket.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) return;
        if (got <= 0) {
            state = State::Done;
            return;
        }
        head.append(buffer, static_cast<size_t>(got));
        // The whole head is searched again because the blank line may be split between two reads.
        // This test precedes the size limit, so a head of 8192 bytes whose next 2048 bring the end
        // is still answered.
        if (headEnd(head) != std::string::npos) break;
        if (head.size() > kMaxHeadBytes) {
            respond(nowMillis, Response{400, "text/plain", "request head too long\n"});
            return;
        }
    }
    // "GET /metrics HTTP/1.1": method, target, version.
    std::istringstream line(head.substr(0, head.find('\n')));
    std::string method, target, version;
    // Extraction skips whitespace, the trailing "\r" included; a missing word stays empty and
    // leads to the 400 below.
    line >> method >> target >> version;
    if (method.empty() || target.empty() || version.compare(0, 5, "HTTP/") != 0) {
        respond(nowMillis, Response{400, "text/plain", "bad request\n"});
        return;
    }
    respond(nowMillis, answer(method, target.substr(0, target.find('?'))));
}

void StatusConnection::respond(int64_t nowMillis, const Response& response) {
    head.clear();
    output = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) +
             "\r\nContent-Type: " + response.contentType + "\r\nContent-Length: " +
             std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
    // Set before write(), which may itself move the state on to Draining or Done.
    state = State::Writing;
    deadlineMillis = nowMillis + kWriteMillis;
    write();
}

void StatusConnection::write() {
    while (written < output.size()) {
        // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE, which by default ends
        // the process.
        const ssize_t sent = send(socket.get(), output.data() + written, output.size() - written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && wouldBlock(errno)) return;
        if (sent <= 0) {
            state = State::Done;
            return;
        }
        written += static_cast<size_t>(sent);
    }
    // Closing while the client's bytes are unread would reset the
    // connection, and a reset may destroy the answer before the client has
    // read it: say the answer is whole, and read until the client closes.
    shutdown(socket.get(), SHUT_WR);
    output.clear();
    state = State::Draining;
    drain();
}

void StatusConnection::drain() {
    char buffer[2048];
    for (;;) {
        const ssize_t got = recv(socket.get(), buffer, sizeof buffer, 0);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) return;
        // End of input and a hard error end alike: the answer has already been handed to the
        // socket.
        state = State::Done;
        return;
    }
}
