#include "base/NumberText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace NumberText {

// strtoll and strtoull report overflow through errno and a saturated result;
// the result is what we want and errno is restored, since callers never look.
int32_t toInt32(const std::string& text) {
    const int64_t value = toInt64(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int64_t toInt64(const std::string& text) {
    const int saved = errno;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    errno = saved;
    return static_cast<int64_t>(value);
}

uint64_t toUint64(const std::string& text) {
    const int saved = errno;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    errno = saved;
    return static_cast<uint64_t>(value);
}

}  // namespace NumberText
