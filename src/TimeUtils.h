// TimeUtils: wall-clock milliseconds.
#ifndef KELVO_TIME_UTILS_H
#define KELVO_TIME_UTILS_H

#include <cstdint>

namespace TimeUtils {
// gettimeofday as seconds * 1000 + microseconds / 1000.
int64_t currentTimeMillis();
// currentTimeMillis() of the first call, returned unchanged ever after.
// Sender thread only.
int64_t startTimeMillis();
}  // namespace TimeUtils

#endif
