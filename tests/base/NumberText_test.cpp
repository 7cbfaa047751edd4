/*
 * Pins how the NumberText conversions treat leading blanks, signs, trailing characters, text
 * without digits and values beyond the target type.
 */
#include <gtest/gtest.h>

#include <climits>

#include "base/NumberText.h"

TEST(NumberText, ReadsLikeTheCLibraryAndSaturates) {
    struct Case {
        std::string text;
        int32_t as32;
        int64_t as64;
    };
    // 4294968321 is 2^32 + 1025: toInt32 has to clamp it to INT32_MAX, where keeping the low 32
    // bits would give 1025, while toInt64 returns it unchanged.
    const std::vector<Case> cases = {
        {"42", 42, 42},
        {"  \t-17xyz", -17, -17},
        {"+8", 8, 8},
        {"abc", 0, 0},
        {"", 0, 0},
        {"15s", 15, 15},
        {"1.9", 1, 1},
        {"4294968321", INT32_MAX, 4294968321LL},
        {"-99999999999999999999", INT32_MIN, LLONG_MIN},
        {"99999999999999999999", INT32_MAX, LLONG_MAX},
        {std::string("12\0" "34", 5), 12, 12},  // a NUL ends the text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.as32, NumberText::toInt32(c.text)) << c.text;
        EXPECT_EQ(c.as64, NumberText::toInt64(c.text)) << c.text;
    }
    EXPECT_EQ(1733990400000ULL, NumberText::toUint64("1733990400000"));
    EXPECT_EQ(ULLONG_MAX, NumberText::toUint64("99999999999999999999999"));
    EXPECT_EQ(ULLONG_MAX, NumberText::toUint64("-1"));  // negated in unsigned arithmetic
}
