#include "intake/MessageFramer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Clock.h"
#include "base/Logger.h"
#include "intake/PendingBudget.h"

namespace {

// The least room a message under way is given. Past twice the string's
// inline capacity, reserve() on an empty string allocates exactly what it is
// asked for, so the room charged to the budget is the memory really held.
const size_t kLeastRoom = 256;

}  // namespace

MessageFramer::MessageFramer(ISocketServer& sink, const Bounds& bounds, std::string peer, int socket)
    : sink(sink), bounds(bounds), peer(std::move(peer)), socket(socket) {
    getThName(thName);
}

MessageFramer::~MessageFramer() { release(); }

void MessageFramer::take(const char* data, size_t size) {
    if (size == 0) return;
    const char* start = data;
    const char* const end = data + size;
    while (const char* nul = static_cast<const char*>(std::memchr(start, '\0', static_cast<size_t>(end - start)))) {
        takePart(start, nul, true);
        start = nul + 1;
    }
    if (start < end) takePart(start, end, false);
    // A read that leaves a message under way ended inside it: its tail is
    // the message's newest byte. One clock reading per read, none at all
    // for a read that ends on a NUL.
    if (messageUnderWay()) lastByteMillis = bounds.clock->monotonicMillis();
}

void MessageFramer::takePart(const char* start, const char* end, bool complete) {
    Logger* log = Logger::getInstance();
    const size_t size = static_cast<size_t>(end - start);
    if (discarding) {
        if (complete) discarding = false;
        return;
    }
    if (size > bounds.maxMessageBytes - pending.size()) {
        drop(pending.size() + size, complete, ISocketServer::Bound::MaxMessageBytes);
        return;
    }
    if (complete && pending.empty()) {
        // The whole message is in this read: one copy, straight from the
        // read into the argument.
        log->debug("[%s] Pushing message from sock %d: %s", thName, socket, start);
        sink.dataAvailable(std::string_view(start, size));
        return;
    }
    const size_t needed = pending.size() + size;
    if (needed > static_cast<size_t>(charged) && !grow(needed, complete)) {
        drop(needed, complete, ISocketServer::Bound::MaxPendingBytes);
        return;
    }
    pending.append(start, end);
    if (!complete) {
        log->debug("[%s] Read partial message from current buffer on sock %d: %s", thName, socket, start);
        return;
    }
    log->debug("[%s] Pushing message from sock %d: %s", thName, socket, pending.c_str());
    // From here the message is the queue's to bound, not the budget's.
    PendingText message;
    message.swap(pending);
    release();
    sink.dataAvailable(message);
}

bool MessageFramer::grow(size_t needed, bool last) {
    // Doubling, as append would, keeps a long message to a few copies; never
    // past the longest message kept, so one just under it does not cost twice
    // its size. The last piece needs room for itself alone.
    size_t room = needed;
    if (!last) {
        const size_t doubled = std::max(kLeastRoom, static_cast<size_t>(charged) * 2);
        room = std::max(needed, std::min(bounds.maxMessageBytes, doubled));
    }
    room = std::max(room, kLeastRoom);
    const int64_t extra = static_cast<int64_t>(room) - charged;
    if (!bounds.budget->tryTake(extra)) return false;
    // A fresh string, rather than reserve() on this one: the library may
    // round a growing string's request up to twice its old capacity, which
    // would hold more than the budget was charged.
    PendingText grown;
    grown.reserve(room);
    grown.append(pending);
    pending.swap(grown);
    charged = static_cast<int64_t>(room);
    return true;
}

void MessageFramer::drop(uint64_t seen, bool complete, ISocketServer::Bound bound) {
    // Give the memory back now and skip the rest of the message.
    release();
    discarding = !complete;
    sink.messageTooLarge(seen, peer, bound);
}

void MessageFramer::release() {
    if (charged != 0) bounds.budget->give(charged);
    charged = 0;
    PendingText().swap(pending);
}

bool MessageFramer::partialTimedOut() {
    return messageUnderWay() && bounds.clock->monotonicMillis() - lastByteMillis >= bounds.partialTimeoutMillis;
}

uint64_t MessageFramer::dropPartial() {
    const uint64_t bytes = pending.size();
    release();
    discarding = false;
    return bytes;
}

void MessageFramer::dropTimedOutPartial() {
    // A message already being skipped was reported when it passed its bound.
    const uint64_t bytes = dropPartial();
    if (bytes != 0) sink.unfinishedMessageDropped(bytes, peer);
}
