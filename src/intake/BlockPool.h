// BlockPool: mappings of message blocks that were given back, kept for the
// next blocks of the same size instead of going back to the system. A
// mapping the system gives is zeroed and faulted in page by page as the
// connection threads first write it; a kept one is written at once. Under
// a steady load the fresh mappings' faults were a sixth of the agent's CPU.
//
// The pool keeps at most its bound, which follows the work: the send cycle
// sets it after each cycle to what the last two cycles needed (see
// cycleEnded; max_queue_bytes bounds the messages, kMostBytes is a guard),
// and what is kept beyond a lower bound goes back to the system at once.
// So a steady load writes into the same memory cycle after cycle, no more
// than it held anyway (the blocks of one cycle are given back while the
// next one's are written), and the memory of a burst goes back once the
// work has shrunk.
// The bound starts at 0: nothing is kept before the first cycle has ended.
//
// Threads: any; one lock, taken once per block (64 KiB to 4 MiB).
#ifndef KELVO_BLOCK_POOL_H
#define KELVO_BLOCK_POOL_H

#include <cstddef>
#include <utility>
#include <vector>

#include "base/Mutex.h"

class BlockPool {
public:
    // The most the pool keeps, whatever the cycles map.
    static constexpr size_t kMostBytes = size_t{4} << 30;

    // The pool of the process's message blocks.
    static BlockPool& shared();

    BlockPool() = default;
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A kept mapping of exactly `bytes`, now the caller's, or null.
    void* take(size_t bytes);
    // `mapping`, of `bytes`, is no longer used: kept when it fits the bound,
    // else unmapped.
    void giveBack(void* mapping, size_t bytes);
    // The bound becomes `bytes` (at most kMostBytes); what is kept beyond it
    // is unmapped.
    void setBound(size_t bytes);
    // A send cycle that mapped `messageBytes` of messages has ended: the
    // bound becomes what the next cycle's blocks may take. A cycle needed
    // the larger of those bytes and the mappings given back since the last
    // cycle ended (which hold the messages and the room their writers
    // left); the bound is the larger need of the last two cycles, since a
    // steady load comes in cycles of uneven length (a long one takes more
    // messages, and the next one has fewer to take).
    void cycleEnded(size_t messageBytes);
    size_t keptBytes() const;

private:
    void trimTo(size_t bytes) REQUIRES(mutex);

    mutable Mutex mutex;
    std::vector<std::pair<void*, size_t>> kept GUARDED_BY(mutex);  // newest last
    size_t keptTotal GUARDED_BY(mutex) = 0;
    size_t bound GUARDED_BY(mutex) = 0;
    size_t givenBack GUARDED_BY(mutex) = 0;  // bytes, since the last cycle ended
    size_t lastNeed GUARDED_BY(mutex) = 0;   // of the last cycle, see cycleEnded
};

#endif
