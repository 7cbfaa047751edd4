// TimeUtils: wall-clock milliseconds for sample timestamps and batch start
// times. Both operations may be called from any thread.
#ifndef KELVO_TIME_UTILS_H
#define KELVO_TIME_UTILS_H

#include <cstdint>

namespace TimeUtils {
// gettimeofday as seconds * 1000 + microseconds / 1000 (truncated).
int64_t currentTimeMillis();
// currentTimeMillis() of the first call, returned unchanged ever after: the
// time the first batch was filled, not the start of the process.
int64_t startTimeMillis();
}  // namespace TimeUtils

#endif
