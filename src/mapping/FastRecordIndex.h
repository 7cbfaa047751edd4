// FastRecordIndex: one walk over a record that simdjson has parsed. In the
// same pass it finds what makes a record one the fast path may not take (a
// number or a boolean anywhere, a name repeated in an object, nesting past
// kMaxDepth) and indexes the members of every object by their RecordKeys
// number, so that the mapping finds a member with a bit test and a count,
// not by comparing names. FastView reads the record through it.
//
// The walk reads simdjson's tape, its documented layout of a parsed
// document: one 64-bit word per value, the type in the top byte; an object
// or array word holds the position after its closing word; a string word
// holds the offset of its length and bytes in the string buffer. The index
// of each object:
//
//   objectAt[position of '{'] = n, the object's ordinal in the record
//   known[n]: bit k set when the member numbered k is there
//   slots[n * RecordKeys::kCount + k] = position of the value of member k
//                                  (read only when bit k is set)
//
// Not thread safe: one index per reader (the sender thread's). Positions
// stay valid until the next build or release.
#ifndef KELVO_FAST_RECORD_INDEX_H
#define KELVO_FAST_RECORD_INDEX_H

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class FastRecordIndex {
public:
    // What the walk found.
    enum class Walk {
        Accepted,
        NotText,        // a number or a boolean
        DuplicateName,  // a name twice in one object
        TooDeep,        // an object or array nested deeper than kMaxDepth
    };
    static constexpr int kMaxDepth = 64;

    FastRecordIndex() = default;
    FastRecordIndex(const FastRecordIndex&) = delete;
    FastRecordIndex& operator=(const FastRecordIndex&) = delete;

    // Walks `document`, whose root must be an object, and indexes it when
    // Accepted. The document must stay unchanged while the index is read.
    Walk build(const simdjson::dom::document& document);
    // Gives back the buffers a large record made grow.
    void release();

    // The position of the root object.
    static constexpr uint32_t kRoot = 1;
    // Never a value's position: stands for an absent value.
    static constexpr uint32_t kAbsent = 0;

    // The tape type of the value at `at`: '{', '[', '"' or 'n'.
    char typeAt(uint32_t at) const { return static_cast<char>(tape[at] >> 56); }
    // The text of the string at `at`.
    std::string_view textAt(uint32_t at) const;
    // The position after the value at `at`.
    uint32_t after(uint32_t at) const;
    // The position of the closing word of the object or array at `at`.
    uint32_t closing(uint32_t at) const { return static_cast<uint32_t>(tape[at]) - 1; }

    // The value of the member numbered `key` (RecordKeys) of the object at
    // `at`, or kAbsent.
    uint32_t member(uint32_t at, int key) const;
    // The value of the member called `name` of the object at `at`, or
    // kAbsent, comparing the names one by one: for names outside RecordKeys.
    uint32_t memberByName(uint32_t at, std::string_view name) const;

private:
    // The walk of the object or array at `at`, the depth-th container from
    // the root (which is the first).
    Walk walkObject(uint32_t at, int depth);
    Walk walkArray(uint32_t at, int depth);
    // The value at `value`, inside the depth-th container: `next` becomes
    // the position after it.
    Walk walkValue(uint32_t value, int depth, uint32_t& next);

    const uint64_t* tape = nullptr;
    const uint8_t* strings = nullptr;
    std::vector<uint32_t> objectAt;  // by tape position; written at each '{' before it is read
    std::vector<uint64_t> known;     // by ordinal
    std::vector<uint32_t> slots;     // kCount by ordinal; never cleared, read only where `known` says
    // Scratch of the walk: the names outside RecordKeys of the objects it
    // is inside, the innermost last.
    std::vector<std::string_view> otherNames;
};

#endif
