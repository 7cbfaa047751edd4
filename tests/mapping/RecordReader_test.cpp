// Reading a message as a record: which reader reads it, and the error text
// of a message that is no record, the same text the error line and the dump
// carry.
#include <gtest/gtest.h>

#include <string>

#include "mapping/RecordReader.h"
#include "support/TestSupport.h"

using Path = RecordReader::Path;

namespace {

const char* pathName(Path path) {
    switch (path) {
        case Path::Fast:
            return "fast";
        case Path::Jsoncpp:
            return "jsoncpp";
        case Path::Rejected:
            return "rejected";
    }
    return "?";
}

}  // namespace

TEST(RecordReader, EachMessageTakesItsPathWithItsErrorText) {
    struct Case {
        std::string message;
        Path path;
        std::string error;  // the start of the error text
    } cases[] = {
        {R"({"appkey":"k","script_name":"/i.php"})", Path::Fast, ""},
        // What the fast reader declines, jsoncpp reads.
        {R"({"appkey":"k" /* a comment */})", Path::Jsoncpp, ""},
        {R"({"appkey":"k","status_code":500})", Path::Jsoncpp, ""},
        {"null", Path::Jsoncpp, ""},
        // No record.
        {"{\"appkey\":", Path::Rejected, "* Line 1, Column "},
        {"[1,2]", Path::Rejected, RecordReader::kNotAnObject},
        {"\"text\"", Path::Rejected, RecordReader::kNotAnObject},
        // The parser throws past its stack limit; its text stands for the error.
        {std::string(5000, '[') + std::string(5000, ']'), Path::Rejected, "Exceeded stackLimit"},
    };
    RecordReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        const size_t mark = kelvo_test::TestLog::instance().mark();
        const RecordReader::Record record = reader.read(c.message);
        EXPECT_STREQ(pathName(c.path), pathName(record.path));
        EXPECT_EQ(0u, record.errorText.find(c.error)) << record.errorText;
        EXPECT_EQ(c.path == Path::Rejected, !record.errorText.empty());
        if (c.path == Path::Jsoncpp) {
            EXPECT_TRUE(static_cast<bool>(record.json));
        }
        // A parser that throws says so at debug, and only then.
        const bool threw = c.error == "Exceeded stackLimit";
        EXPECT_EQ(threw ? 1u : 0u, kelvo_test::countOccurrences(kelvo_test::TestLog::instance().since(mark),
                                                               "DEBUG Exception while parsing json : "));
    }
}

TEST(RecordReader, JsoncppAloneReadsWhatTheFastReaderWouldTake) {
    RecordReader reader;
    const RecordReader::Record record = reader.readWithJsoncpp(R"({"appkey":"k","script_name":"/i.php"})");
    ASSERT_EQ(Path::Jsoncpp, record.path);
    std::string appKey;
    ASSERT_TRUE(RecordValues::scalarText(record.json.member("appkey"), appKey));
    EXPECT_EQ("k", appKey);
}
