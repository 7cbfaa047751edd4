#include "intake/SocketServerClient.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/Clock.h"
#include "base/Logger.h"
#include "base/MappedAllocator.h"

namespace {

// The receive buffer, off the stack: connection threads run on small stacks.
// A read asks for one byte less than it may fill and the byte after the
// chunk is set to NUL, so the chunk, or any tail of it, can be logged as C
// text without being copied:
//
//   [ m1 \0 m2 \0 partial | \0 | stale bytes of earlier reads ]
//   ^ buffer               ^ buffer + n (n < kReadBytes, or kBufferSize in batches)
//
// Nothing reads past buffer + n, so the stale bytes are never seen; clearing
// them after every read would be a second pass over every byte received.
// Only a connection read in batches fills more than kReadBytes, so the
// buffer's pages beyond them are touched by busy connections alone, and go
// back to the system when a busy spell ends; the buffer is a mapping of its
// own, which goes back with the connection (freed heap memory would stay
// resident, see HeapPolicy).
const size_t kBufferSize = 160 * 1024;
const size_t kReadBytes = 64 * 1024;

struct BufferUnmapper {
    void operator()(char* bytes) const { mappedDeallocate(bytes, kBufferSize); }
};

// Reading in batches (see the header): a connection that brought kBatchBytes
// within kFillMillis is read kBatchBytes at a time, so that a batch fills in
// about that long while the pace holds (a rate of 6.4 MB/s or more: 1,800
// typical records a second, or 320 heavy ones). Each read of a busy
// connection costs a system call and, as the window opens, an
// acknowledgement sent to the probe, whose processing on the loopback the
// reader pays for as well: reading 128 KiB at a time instead of 32 halved
// the reads and took a quarter off the readers' CPU at 40,000 typical
// records a second. The pace is counted in bytes, not in reads, so that
// large records, which come fewer and further apart, count as much.
const int64_t kFillMillis = 20;
const int kBatchBytes = 128 * 1024;

// Marks a connection ended by an exception rather than by the peer or a read.
const long kDropped = -2;
// Marks a connection ended by the listener's shutdown.
const long kStopped = -3;
// Marks a connection ended because its unfinished message fell silent.
const long kTimedOut = -4;

}  // namespace

SocketServerClient::SocketServerClient(int socket, ISocketServer* server, std::string peer,
                                       const MessageFramer::Bounds& bounds)
    : socket(socket), server(server), clock(bounds.clock), framer(*server, bounds, std::move(peer), socket) {
    getThName(thName);
}

SocketServerClient::~SocketServerClient() {
    if (socket != -1) close(socket);
}

long SocketServerClient::readUntilEnd() {
    Logger* log = Logger::getInstance();
    const std::unique_ptr<char, BufferUnmapper> storage(static_cast<char*>(mappedAllocate(kBufferSize)));
    char* const buffer = storage.get();
    for (;;) {
        const ssize_t n = read(socket, buffer, (batching ? kBufferSize : kReadBytes) - 1);
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A receive time-out: the chance to end a silent connection, at
            // shutdown or in the middle of a message that stopped coming.
            paceReads(0, buffer);
            if (!server->keepReading(framer.messageUnderWay())) return kStopped;
            if (framer.partialTimedOut()) return kTimedOut;
            server->readerIdle();
            continue;
        }
        if (n <= 0) return static_cast<long>(n);
        buffer[n] = '\0';
        log->debug("[%s] Received data on sock %d : %s", thName, socket, buffer);
        framer.take(buffer, static_cast<size_t>(n));
        paceReads(static_cast<size_t>(n), buffer);
        if (!server->keepReading(framer.messageUnderWay())) return kStopped;
    }
}

void SocketServerClient::paceReads(size_t bytes, char* buffer) {
    if (batching) {
        // Less than a batch: the read ended on the time-out, the peer slowed
        // down or stopped.
        if (bytes < static_cast<size_t>(kBatchBytes) && readInBatches(false)) {
            batching = false;
            // Only savings: a refusal leaves the pages where they are.
            madvise(buffer + kReadBytes, kBufferSize - kReadBytes, MADV_DONTNEED);
        }
        return;
    }
    if (bytes == 0 || batchesRefused) return;
    const int64_t now = clock->monotonicMillis();
    if (now - paceStartMillis > kFillMillis) {
        paceStartMillis = now;
        paceBytes = 0;
    }
    paceBytes += bytes;
    if (paceBytes < static_cast<size_t>(kBatchBytes)) return;
    paceBytes = 0;
    // Without a receive time-out the last bytes of a busy spell would wait
    // for the next batch.
    struct timeval wake = {0, 0};
    socklen_t size = sizeof wake;
    const bool wakes = getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wake, &size) == 0 &&
                       (wake.tv_sec != 0 || wake.tv_usec != 0);
    if (wakes && readInBatches(true))
        batching = true;
    else
        batchesRefused = true;
}

bool SocketServerClient::readInBatches(bool batches) {
    const int lowWater = batches ? kBatchBytes : 1;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0) return true;
    Logger::getInstance()->warn("[%s] Cannot set the low-water mark of sock %d to %d bytes: %s", thName, socket,
                                lowWater, std::strerror(errno));
    return false;
}

void SocketServerClient::run() {
    Logger* log = Logger::getInstance();
    long ending = 0;
    try {
        ending = readUntilEnd();
    } catch (const std::exception& failure) {
        // A hand-off that fails must cost this connection only, not the
        // agent.
        log->error("[%s] Dropping the connection on sock %d: %s", thName, socket, failure.what());
        framer.dropPartial();
        ending = kDropped;
    }
    logEnding(ending);
    if (ending == kTimedOut)
        framer.dropTimedOutPartial();
    else
        framer.dropPartial();
    log->debug("[%s] Closing client socket ...", thName);
    close(socket);
    socket = -1;
}

void SocketServerClient::logEnding(long ending) {
    Logger* log = Logger::getInstance();
    const long pending = static_cast<long>(framer.pendingBytes());
    if (ending == 0) {
        log->debug("[%s] Client disconnected ... data size is: %ld", thName, pending);
    } else if (ending == -1) {
        log->error("[%s] Error recv ... ", thName);
    } else if (ending == kStopped) {
        if (pending == 0)
            log->debug("[%s] Closing the connection on sock %d at shutdown", thName, socket);
        else
            log->warn("[%s] Closing the connection on sock %d at shutdown; %ld bytes of an unfinished "
                      "message are dropped",
                      thName, socket, pending);
    } else if (ending == kTimedOut) {
        log->debug("[%s] Closing the connection on sock %d: its unfinished message got no byte for the "
                   "partial_message_timeout; %ld bytes dropped",
                   thName, socket, pending);
    }
}
