// FastRecordReader: the quick way to read a probe message. Parses it with
// simdjson and accepts it only when the result is provably the record the
// jsoncpp path would read, value for value: every message it declines goes
// through the jsoncpp path instead, which has the final word (and the error
// texts, the dump and the log lines for messages that do not parse).
//
// Each message is looked at in two passes, neither of which is there for
// the checks alone: the scan for escapes that comes with the copy into
// simdjson's padded buffer (surrogate and NUL escapes), and the walk that
// indexes the parsed record for the mapping (FastRecordIndex: numbers,
// booleans, repeated names, depth). simdjson itself refuses raw control
// characters in texts, so a NUL can only come as an escape.
//
// It declines, for one of the reasons of Outcome:
//   - anything simdjson does not parse: comments, text after the document,
//     invalid UTF-8, nesting past simdjson's own limit, bad syntax;
//   - a root that is not an object (null roots included);
//   - numbers and booleans anywhere (jsoncpp renders them as text in ways
//     this reader does not reproduce; probes send every scalar as a string);
//   - a NUL (\u0000) in any text or name;
//   - a name repeated in an object (jsoncpp keeps the last value);
//   - nesting deeper than kMaxDepth (records nest four levels);
//   - a UTF-16 surrogate escape (\uD800 to \uDFFF), where the two parsers'
//     handling of lone halves is not the same;
//   - a byte-order mark before the document.
//
// Not thread safe: one reader per thread (the sender thread's).
#ifndef KELVO_FAST_RECORD_READER_H
#define KELVO_FAST_RECORD_READER_H

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "mapping/FastRecordIndex.h"
#include "mapping/RecordValues.h"

class FastRecordReader {
public:
    enum class Outcome {
        Accepted,
        NotParsed,
        NotAnObject,
        NotText,
        NulInText,
        DuplicateName,
        TooDeep,
        SurrogateEscape,
        ByteOrderMark,
    };
    static constexpr int kMaxDepth = FastRecordIndex::kMaxDepth;

    FastRecordReader() = default;
    FastRecordReader(const FastRecordReader&) = delete;
    FastRecordReader& operator=(const FastRecordReader&) = delete;

    // Parses `message`; when Accepted, `root` views the record's root object
    // until the next read or release.
    Outcome read(std::string_view message, FastView& root);

    // Gives back the parser's buffers when a large message made them grow
    // past what a typical record needs.
    void release();

    static const char* outcomeName(Outcome outcome);

private:
    simdjson::dom::parser parser;
    std::unique_ptr<char[]> padded;  // the message, with simdjson's padding
    size_t paddedSize = 0;
    FastRecordIndex index;  // of the last record accepted
};

#endif
