// Whether an address lies in memory the process has mapped, as the kernel
// sees it (mincore fails with ENOMEM on an unmapped page): how the tests see
// a message block go back to the system.
#ifndef KELVO_MAPPED_MEMORY_H
#define KELVO_MAPPED_MEMORY_H

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvo_test {

inline bool isMapped(const void* address) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / page * page);
    unsigned char resident = 0;
    return mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

}  // namespace kelvo_test

#endif
