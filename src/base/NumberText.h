// Decimal text to integers the way the C library's atoi/atol/atoll/strtoull
// read it: leading white space, an optional sign, the digits up to the first
// other character (or the first NUL), 0 without digits. Out-of-range values
// saturate at the type's limits instead of being undefined, so hostile
// numbers from probes or the command line are harmless.
#ifndef KELVO_NUMBER_TEXT_H
#define KELVO_NUMBER_TEXT_H

#include <cstdint>
#include <string>

namespace NumberText {

int32_t toInt32(const std::string& text);   // atoi
int64_t toInt64(const std::string& text);   // atol / atoll on 64-bit Linux
// strtoull with base 10: a leading minus negates in unsigned arithmetic, as
// the C library does; overflow gives the largest value.
uint64_t toUint64(const std::string& text);

}  // namespace NumberText

#endif
