#include "cycle/HeapPolicy.h"

#include <malloc.h>

#include "base/Logger.h"

void HeapPolicy::tuneAllocator() {
    Logger* log = Logger::getInstance();
    // Free memory at the top of the heap is kept up to this size (a cycle of
    // 200,000 typical records encodes 350 MB of batches, freed once they are
    // delivered and needed again by the next cycle)...
    // Only a tuning: an allocator that takes no such hints (the sanitizers'
    // replace malloc) is no fault.
    if (mallopt(M_TRIM_THRESHOLD, 1 << 30) == 0) log->debug("mallopt M_TRIM_THRESHOLD not taken");
    // ...and buffers up to this size come from the heap, not from mmap, so
    // an encoded batch does not fault in fresh pages every cycle.
    if (mallopt(M_MMAP_THRESHOLD, 4 << 20) == 0) log->debug("mallopt M_MMAP_THRESHOLD not taken");
    // One heap for every thread: in per-thread heaps, freed memory at their
    // tops is never given back (malloc_trim returns only the main heap's
    // top). The connection threads hardly use the heap (their messages go
    // into blocks of their own; only a message cut by the end of a read is
    // put together there), so they hardly wait for its lock.
    if (mallopt(M_ARENA_MAX, 1) == 0) log->debug("mallopt M_ARENA_MAX not taken");
}

bool HeapPolicy::cycleEnded(size_t cycleBytes) {
    if (cycleBytes > largeCycleBytes) largeCycleBytes = cycleBytes;
    if (largeCycleBytes < kTrimAfterBytes || cycleBytes >= largeCycleBytes / 8) return false;
    // A burst leaves the heap as large as its peak: the free part goes back
    // to the system once the work has shrunk by far, so that the agent's
    // size follows its work. A load that only varies from cycle to cycle
    // keeps its memory instead of faulting it in again every cycle.
    largeCycleBytes = cycleBytes;
    return true;
}

void HeapPolicy::giveBack() { malloc_trim(0); }
