#include "mapping/FastRecordIndex.h"

#include <algorithm>
#include <cstring>

#include "mapping/RecordKeys.h"

namespace {

// What a large record may grow the buffers to before they are given back.
const size_t kKeptEntries = 1 << 16;

// Whether a name occurs twice among `count` names. Objects have a few dozen
// names at most, where comparing every pair (most pairs differ in length)
// is cheaper than sorting; larger ones are sorted in place.
bool hasDuplicate(std::string_view* names, size_t count) {
    if (count <= 32) {
        for (size_t i = 1; i < count; ++i)
            for (size_t j = 0; j < i; ++j)
                if (names[i] == names[j]) return true;
        return false;
    }
    std::sort(names, names + count);
    return std::adjacent_find(names, names + count) != names + count;
}

template <typename T>
void shrink(std::vector<T>& entries) {
    if (entries.capacity() > kKeptEntries) std::vector<T>().swap(entries);
}

}  // namespace

FastRecordIndex::Walk FastRecordIndex::build(const simdjson::dom::document& document) {
    tape = document.tape.get();
    strings = document.string_buf.get();
    known.clear();
    otherNames.clear();
    const uint32_t end = after(kRoot);
    if (objectAt.size() < end) objectAt.resize(end);
    Frame frames[kMaxDepth];
    int depth = 0;
    uint32_t at = kRoot;
    while (at < end) {
        const char type = typeAt(at);
        Frame* inner = depth > 0 ? &frames[depth - 1] : nullptr;
        if (inner != nullptr && inner->expectName) {
            if (type == '}') {
                if (!closeObject(*inner)) return Walk::DuplicateName;
                --depth;
            } else {
                if (!takeName(*inner, at)) return Walk::DuplicateName;
                inner->expectName = false;
            }
            ++at;
            continue;
        }
        // A value: in an object, a name or the end comes next.
        if (inner != nullptr && inner->object) inner->expectName = true;
        switch (type) {
            case '"':
            case 'n':
                break;
            case '{':
            case '[':
                if (depth == kMaxDepth) return Walk::TooDeep;
                frames[depth++] = open(type, at);
                break;
            case ']':
                --depth;
                break;
            default:  // numbers and booleans
                return Walk::NotText;
        }
        ++at;
    }
    return Walk::Accepted;
}

FastRecordIndex::Frame FastRecordIndex::open(char type, uint32_t at) {
    Frame frame;
    if (type != '{') return frame;
    frame.object = true;
    frame.expectName = true;
    frame.ordinal = static_cast<uint32_t>(known.size());
    frame.otherStart = otherNames.size();
    known.push_back(0);
    // Grown, never shrunk from record to record: a slot is read only after
    // this record wrote it, so the rest need no clearing.
    if (slots.size() < known.size() * RecordKeys::kCount)
        slots.resize(std::max<size_t>(64, known.size() * 2) * RecordKeys::kCount);
    objectAt[at] = frame.ordinal;
    return frame;
}

bool FastRecordIndex::takeName(Frame& frame, uint32_t at) {
    const std::string_view name = textAt(at);
    const int key = RecordKeys::find(name.data(), name.size());
    if (key < 0) {
        otherNames.push_back(name);
        return true;
    }
    const uint64_t bit = uint64_t{1} << key;
    if ((frame.known & bit) != 0) return false;
    frame.known |= bit;
    slots[static_cast<size_t>(frame.ordinal) * RecordKeys::kCount + static_cast<size_t>(key)] = at + 1;
    return true;
}

bool FastRecordIndex::closeObject(const Frame& frame) {
    known[frame.ordinal] = frame.known;
    const size_t others = otherNames.size() - frame.otherStart;
    if (others > 1 && hasDuplicate(otherNames.data() + frame.otherStart, others)) return false;
    otherNames.resize(frame.otherStart);
    return true;
}

std::string_view FastRecordIndex::textAt(uint32_t at) const {
    const uint64_t offset = tape[at] & simdjson::internal::JSON_VALUE_MASK;
    uint32_t length = 0;
    std::memcpy(&length, strings + offset, sizeof length);
    return std::string_view(reinterpret_cast<const char*>(strings + offset + sizeof length), length);
}

uint32_t FastRecordIndex::after(uint32_t at) const {
    switch (typeAt(at)) {
        case '{':
        case '[':
            return static_cast<uint32_t>(tape[at]);
        case 'l':
        case 'u':
        case 'd':
            return at + 2;  // the number's own word follows
        default:
            return at + 1;
    }
}

uint32_t FastRecordIndex::member(uint32_t at, int key) const {
    const uint32_t ordinal = objectAt[at];
    if (((known[ordinal] >> key) & 1) == 0) return kAbsent;
    return slots[static_cast<size_t>(ordinal) * RecordKeys::kCount + static_cast<size_t>(key)];
}

uint32_t FastRecordIndex::memberByName(uint32_t at, std::string_view name) const {
    const uint32_t end = closing(at);
    for (uint32_t field = at + 1; field < end; field = after(field + 1))
        if (textAt(field) == name) return field + 1;
    return kAbsent;
}

void FastRecordIndex::release() {
    shrink(objectAt);
    shrink(known);
    shrink(otherNames);
    shrink(slots);
}
