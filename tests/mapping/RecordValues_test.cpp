// The quick reading of a record's numbers gives what the atol-like rule of
// NumberText gives, for the plain digits it converts itself and for every
// text it hands on.
#include <gtest/gtest.h>

#include <json/value.h>

#include <string>

#include "base/NumberText.h"
#include "mapping/RecordValues.h"

TEST(RecordValues, NumbersReadAsNumberTextReadsThem) {
    const std::string texts[] = {
        "0", "7", "-1", "-0", "0042", "1733990400000", "999999999999999999", "-999999999999999999",
        "9999999999999999999", "-9999999999999999999", "12345678901234567890123", "2147483647", "2147483648",
        "-2147483649", "", "-", "--1", "+5", " 12", "12 ", "1.5", "1e3", "abc", "12abc", "\xd9\xa3", "0x10",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("\"" + text + "\"");
        EXPECT_EQ(NumberText::toInt64(text), RecordValues::decimal(text));
        Json::Value record(Json::objectValue);
        record["n"] = text;
        const JsonView root(&record);
        EXPECT_EQ(NumberText::toInt64(text), RecordValues::int64(root, "n", "0"));
        EXPECT_EQ(NumberText::toInt32(text), RecordValues::int32(root, "n", "0"));
    }
}
