// HeapPolicy: how the agent's heap follows the work of the batch cycle. The
// allocator is set once, at start, for a cycle's way of using memory; the
// memory freed after a large cycle goes back once the work has shrunk by
// far. The probe messages' text is not in the heap (MessageBlock): it goes
// back to the system block by block as the cycle maps it; and a batch's
// bytes leave with the batch (BatchBytes).
//
// tuneAllocator: main thread, before any other thread starts. The rest:
// sender thread only.
#ifndef KELVO_HEAP_POLICY_H
#define KELVO_HEAP_POLICY_H

#include <cstddef>

class HeapPolicy {
public:
    // Freed memory is given back to the system when a cycle maps less than
    // an eighth of the bytes of the largest cycle since the last time, if
    // that one mapped at least this many. Not during a cycle: a trim walks every
    // malloc arena with each one locked in turn, so its cost grows with the
    // heap and it holds up the connection threads meanwhile.
    static constexpr size_t kTrimAfterBytes = 16 << 20;

    // Sets the process's allocator for the cycle's way of using memory: a
    // cycle builds and frees tens of megabytes at once, and glibc's own
    // policy would give the top of the heap back after every cycle and take
    // it again, one page fault at a time, in the next (this tripled the CPU
    // of a cycle). Memory is given back when the work shrinks instead (see
    // kTrimAfterBytes), from one heap shared by all threads.
    static void tuneAllocator();

    HeapPolicy() = default;
    HeapPolicy(const HeapPolicy&) = delete;
    HeapPolicy& operator=(const HeapPolicy&) = delete;

    // The cycle, which mapped `cycleBytes`, has ended. True when the work has
    // shrunk by far (see kTrimAfterBytes): the caller then frees what it
    // keeps for the next cycle and calls giveBack().
    bool cycleEnded(size_t cycleBytes);
    // Gives the heap's free memory back.
    void giveBack();

private:
    size_t largeCycleBytes = 0;  // the largest cycle's bytes since memory was last given back
};

#endif
