// RecordReader: reads one probe message as a record, the one rule for it
// that the batch cycle, the mapping tests and the benchmarks share. The fast
// reader (FastRecordReader) goes first; whatever it declines goes through
// jsoncpp in its permissive mode (comments allowed, any root), which has the
// final word: its formatted error texts are what the error line and the dump
// carry for a message that is no record. A message whose root is neither an
// object nor null parses, but is no record either.
//
// The mapping is written over a view of the root (RecordValues.h), so the
// caller maps `fast` or `json`, whichever the path says.
//
// Not thread safe: one reader per thread (the sender thread's).
#ifndef KELVO_RECORD_READER_H
#define KELVO_RECORD_READER_H

#include <json/reader.h>
#include <json/value.h>

#include <string>
#include <string_view>

#include "mapping/FastRecordReader.h"
#include "mapping/RecordValues.h"

class RecordReader {
public:
    // The error text of a message whose root is not a record.
    static const char* const kNotAnObject;

    enum class Path {
        Fast,      // read by the fast reader: the root is `fast`
        Jsoncpp,   // read by jsoncpp: the root is `json` (a null root: every key absent)
        Rejected,  // no record: `errorText` says why
    };

    // One message as read. The views point into the reader, so they are
    // valid until its next read, clear() or release().
    struct Record {
        Path path = Path::Rejected;
        FastView fast;
        JsonView json;
        std::string errorText;
    };

    RecordReader() = default;
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // The fast reader first, jsoncpp for whatever it declines.
    Record read(std::string_view message);
    // jsoncpp alone: the way every message can be read, and the one the fast
    // reader is held to. A parser that throws (nesting past its stack limit)
    // is a parse failure like any other, with a debug line naming the
    // exception.
    Record readWithJsoncpp(std::string_view message);

    // Frees the tree of the last message jsoncpp read.
    void clear();
    // The same, and gives back the fast reader's buffers when a large
    // message made them grow.
    void release();

private:
    FastRecordReader fastReader;
    Json::Reader jsonReader;  // permissive: comments allowed, any root
    Json::Value jsonRoot;     // the last tree jsoncpp read; `json` views it
};

#endif
