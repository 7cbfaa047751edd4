/*
 * Recycles block mappings through a vector ordered by age: giveBack appends what fits the bound,
 * take searches from the newest end for an exact size, and trimming unmaps from the oldest end.
 * The end of each cycle moves the bound.
 */
#include "intake/BlockPool.h"

#include <sys/mman.h>

#include <algorithm>

BlockPool& BlockPool::shared() {
    // Never destroyed: blocks may be given back by threads that outlive
    // the static objects' destruction at exit.
    static BlockPool* const pool = new BlockPool();
    return *pool;
}

BlockPool::~BlockPool() {
    MutexLock lock(mutex);
    trimTo(0);
}

void* BlockPool::take(size_t bytes) {
    MutexLock lock(mutex);
    // The newest first: its pages are the likeliest still in the caches.
    for (size_t i = kept.size(); i-- > 0;) {
        if (kept[i].second != bytes) continue;
        void* mapping = kept[i].first;
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
        keptTotal -= bytes;
        return mapping;
    }
    return nullptr;
}

void BlockPool::giveBack(void* mapping, size_t bytes) {
    {
        MutexLock lock(mutex);
        // Counted before the bound is checked, so mappings the pool turns away still raise the
        // next bound.
        givenBack += bytes;
        if (keptTotal + bytes <= bound) {
            kept.emplace_back(mapping, bytes);
            keptTotal += bytes;
            return;
        }
    }
    // Unmapped after the lock is released, so the system call holds up no other thread.
    munmap(mapping, bytes);
}

void BlockPool::setBound(size_t bytes) {
    MutexLock lock(mutex);
    bound = std::min(bytes, kMostBytes);
    trimTo(bound);
}

void BlockPool::cycleEnded(size_t messageBytes) {
    MutexLock lock(mutex);
    const size_t need = std::max(messageBytes, givenBack);
    // Needs of 10, 30, 5 and 5 MiB in turn give bounds of 10, 30, 30 and 5 MiB.
    bound = std::min(std::max(need, lastNeed), kMostBytes);
    lastNeed = need;
    givenBack = 0;
    trimTo(bound);
}

size_t BlockPool::keptBytes() const {
    MutexLock lock(mutex);
    return keptTotal;
}

void BlockPool::trimTo(size_t bytes) {
    // The oldest go first.
    size_t dropped = 0;
    while (dropped < kept.size() && keptTotal > bytes) {
        munmap(kept[dropped].first, kept[dropped].second);
        keptTotal -= kept[dropped].second;
        ++dropped;
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(dropped));
}
