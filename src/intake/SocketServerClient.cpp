#include "intake/SocketServerClient.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/Logger.h"

namespace {

// The receive buffer, on the heap: connection threads run on small stacks.
// A read asks for one byte less than it holds and the byte after the chunk
// is set to NUL, so the chunk, or any tail of it, can be logged as C text
// without being copied:
//
//   [ m1 \0 m2 \0 partial | \0 | stale bytes of earlier reads ]
//   ^ buffer               ^ buffer + n (n <= 65535)
//
// Nothing reads past buffer + n, so the stale bytes are never seen; clearing
// them after every read would be a second pass over every byte received.
const size_t kBufferSize = 65536;

// Marks a connection ended by an exception rather than by the peer or a read.
const ssize_t kDropped = -2;
// Marks a connection ended by the listener's shutdown.
const ssize_t kStopped = -3;

}  // namespace

SocketServerClient::SocketServerClient(int socket, ISocketServer* server, std::string peer, size_t maxMessageBytes)
    : socket(socket), server(server), peer(std::move(peer)), maxMessageBytes(maxMessageBytes < 1 ? 1 : maxMessageBytes) {
    getThName(thName);
}

SocketServerClient::~SocketServerClient() {
    if (socket != -1) close(socket);
}

void SocketServerClient::take(const char* start, const char* end, bool complete) {
    Logger* log = Logger::getInstance();
    const size_t size = static_cast<size_t>(end - start);
    if (discarding) {
        if (complete) discarding = false;
        return;
    }
    if (size > maxMessageBytes - pending.size()) {
        // Past the limit: report it now, not at its NUL, which may never
        // come; give the memory back and skip the rest of it.
        const uint64_t seen = pending.size() + size;
        std::string().swap(pending);
        discarding = !complete;
        server->messageTooLarge(seen, peer);
        return;
    }
    if ((!complete || !pending.empty()) && pending.size() + size > pending.capacity()) {
        // Grow as append would, but never past the limit: a message just
        // under it must not cost twice its size.
        const size_t doubled = pending.capacity() * 2;
        const size_t needed = pending.size() + size;
        pending.reserve(std::min(maxMessageBytes, doubled > needed ? doubled : needed));
    }
    if (!complete) {
        pending.append(start, end);
        log->debug("[%s] Read partial message from current buffer on sock %d: %s", thName, socket, start);
    } else if (pending.empty()) {
        // The whole message is in this chunk: one copy, straight from the
        // buffer into the argument.
        log->debug("[%s] Pushing message from sock %d: %s", thName, socket, start);
        server->dataAvailable(std::string(start, end));
    } else {
        pending.append(start, end);
        log->debug("[%s] Pushing message from sock %d: %s", thName, socket, pending.c_str());
        server->dataAvailable(std::move(pending));
        pending.clear();  // a moved-from string is valid but unspecified
    }
}

void SocketServerClient::run() {
    Logger* log = Logger::getInstance();
    ssize_t n = 0;
    try {
        std::unique_ptr<char[]> storage(new char[kBufferSize]);
        char* const buffer = storage.get();
        for (;;) {
            n = read(socket, buffer, kBufferSize - 1);
            if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // A receive time-out: the listener's chance to end a silent
                // connection at shutdown.
                if (server->keepReading(!pending.empty())) continue;
                n = kStopped;
                break;
            }
            if (n <= 0) break;
            buffer[n] = '\0';
            log->debug("[%s] Received data on sock %d : %s", thName, socket, buffer);

            const char* start = buffer;
            const char* const end = buffer + n;
            while (const char* nul = static_cast<const char*>(std::memchr(start, '\0', end - start))) {
                take(start, nul, true);
                start = nul + 1;
            }
            if (start < end) take(start, end, false);
            if (!server->keepReading(!pending.empty() || discarding)) {
                n = kStopped;
                break;
            }
        }
    } catch (const std::exception& failure) {
        // A hand-off that fails must cost this connection only, not the
        // agent.
        log->error("[%s] Dropping the connection on sock %d: %s", thName, socket, failure.what());
        std::string().swap(pending);
        n = kDropped;
    }

    if (n == 0) {
        log->debug("[%s] Client disconnected ... data size is: %ld", thName,
                   static_cast<long>(pending.size()));
    } else if (n == -1) {
        log->error("[%s] Error recv ... ", thName);
    } else if (n == kStopped) {
        if (pending.empty())
            log->debug("[%s] Closing the connection on sock %d at shutdown", thName, socket);
        else
            log->warn("[%s] Closing the connection on sock %d at shutdown; %ld bytes of an unfinished "
                      "message are dropped",
                      thName, socket, static_cast<long>(pending.size()));
    }
    log->debug("[%s] Closing client socket ...", thName);
    close(socket);
    socket = -1;
}
