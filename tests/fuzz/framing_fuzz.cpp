// Fuzzes the probe connection reader (SocketServerClient) over a real
// socketpair: the slow, end-to-end target of the framing (framer_fuzz drives
// the rules themselves thousands of times faster). The input is the byte stream a probe sends; it is written in
// chunks whose sizes come from the input itself, one chunk at a time, each
// drained by the reader before the next is written, so that the reader's
// reads end at varied places: inside a message, on a NUL, across the 64 KiB
// buffer.
//
// Invariant: the delivered messages, each followed by one NUL and put end
// to end, are exactly the input up to and including its last NUL; the bytes
// after the last NUL yield nothing.
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "base/SystemClock.h"
#include "intake/PendingBudget.h"
#include "intake/SocketServerClient.h"
#include "settings/Configuration.h"

namespace {

class CapturingServer : public ISocketServer {
public:
    // Called on the reader thread only; read after that thread is joined.
    void dataAvailable(std::string_view message) override { messages.emplace_back(message); }
    std::vector<std::string> messages;
};

// Chunk sizes from a hash of the input (FNV-1a, then xorshift), so a given
// input is always cut the same way and every mutation cuts it anew. Sizes
// are mostly a few bytes or a few hundred, sometimes mid-size, sometimes
// around the reader's 65535-byte read.
class ChunkSizes {
public:
    ChunkSizes(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 1099511628211ULL;
        if (state == 0) state = 1;
    }
    size_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const size_t r = static_cast<size_t>(state >> 8);
        switch (state & 7) {
            case 0: case 1: case 2: return 1 + r % 8;
            case 3: case 4: case 5: return 1 + r % 512;
            case 6: return 1 + r % 16384;
            default: return 65535 - 16 + r % 33;
        }
    }

private:
    uint64_t state = 14695981039346656037ULL;
};

// Past this many chunks the rest goes in one write: every chunk costs a
// round trip between the two threads.
const int kMaxChunks = 48;

bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL: a reader that dropped the connection must not kill
        // the fuzzer with SIGPIPE.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Waits until the reader has taken every byte written so far.
void waitUntilDrained(int fd) {
    int unread = 0;
    while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) sched_yield();
}

void checkMessages(const std::vector<std::string>& messages, const uint8_t* data, size_t size) {
    // The input up to and including its last NUL; 0 without one.
    size_t framed = size;
    while (framed > 0 && data[framed - 1] != 0) --framed;

    size_t offset = 0;
    for (const std::string& message : messages) {
        if (offset + message.size() + 1 > framed) kelvo_fuzz::fail("a message runs past the last NUL");
        if (std::memcmp(data + offset, message.data(), message.size()) != 0)
            kelvo_fuzz::fail("a message differs from the bytes sent");
        if (data[offset + message.size()] != 0) kelvo_fuzz::fail("a message does not end at a NUL");
        offset += message.size() + 1;
    }
    if (offset != framed) kelvo_fuzz::fail("the messages do not cover the input up to its last NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo_fuzz::configureQuietLogger();

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) kelvo_fuzz::fail("socketpair");
    const int probe = ends[0];

    CapturingServer server;
    // The reader owns and closes its end.
    // The agent's bounds, with a budget of this input alone.
    std::atomic<int64_t> pending{0};
    PendingBudget budget(pending, Configuration().max_pending_bytes);
    SystemClock clock;
    MessageFramer::Bounds bounds;
    bounds.maxMessageBytes = static_cast<size_t>(Configuration().max_message_bytes);
    bounds.partialTimeoutMillis = static_cast<int64_t>(Configuration().partial_message_timeout) * 1000;
    bounds.budget = &budget;
    bounds.clock = &clock;
    std::thread reader([agent = ends[1], &server, &bounds] { SocketServerClient(agent, &server, "", bounds).run(); });

    ChunkSizes sizes(data, size);
    size_t offset = 0;
    for (int chunk = 0; offset < size; ++chunk) {
        const size_t length = chunk + 1 < kMaxChunks ? std::min(sizes.next(), size - offset) : size - offset;
        if (!sendAll(probe, data + offset, length)) break;
        offset += length;
        waitUntilDrained(probe);
    }
    close(probe);
    reader.join();
    if (pending.load() != 0) kelvo_fuzz::fail("room left charged after the connection ended");

    if (offset != size) kelvo_fuzz::fail("the reader stopped taking bytes before the end");
    checkMessages(server.messages, data, size);
    return 0;
}
