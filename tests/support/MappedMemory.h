// Whether an address lies in memory the process has mapped, as the kernel
// sees it (mincore fails with ENOMEM on an unmapped page): how the tests see
// a message block go back to the system; whether its page is in memory;
// and whether the mapping there was
// asked to be made of transparent huge pages (the "hg" flag in smaps, set
// whatever the kernel's own setting).
#ifndef KELVO_MAPPED_MEMORY_H
#define KELVO_MAPPED_MEMORY_H

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo_test {

inline bool isMapped(const void* address) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / page * page);
    unsigned char resident = 0;
    return mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

// Whether the page of `address` is in memory (mapped, and faulted in).
inline bool isResident(const void* address) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / page * page);
    unsigned char resident = 0;
    return mincore(start, 1, &resident) == 0 && (resident & 1) != 0;
}

inline bool hugePagesAdvised(const void* address) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(' ') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.compare(0, 8, "VmFlags:") == 0) return line.find(" hg") != std::string::npos;
    }
    return false;
}

}  // namespace kelvo_test

#endif
