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
    return walkObject(kRoot, 1);
}

// The tape is walked as the document nests, container by container: an
// object's words alternate name and value up to its closing word, an
// array's are values; a nested container's word says where it ends, so
// neither closing word is ever looked at.
inline FastRecordIndex::Walk FastRecordIndex::walkValue(uint32_t value, int depth, uint32_t& next) {
    const uint64_t word = tape[value];
    switch (static_cast<char>(word >> 56)) {
        case '"':
        case 'n':
            next = value + 1;
            return Walk::Accepted;
        case '{':
            if (depth == kMaxDepth) return Walk::TooDeep;
            next = static_cast<uint32_t>(word);
            return walkObject(value, depth + 1);
        case '[':
            if (depth == kMaxDepth) return Walk::TooDeep;
            next = static_cast<uint32_t>(word);
            return walkArray(value, depth + 1);
        default:  // numbers and booleans
            return Walk::NotText;
    }
}

FastRecordIndex::Walk FastRecordIndex::walkObject(uint32_t at, int depth) {
    const uint32_t ordinal = static_cast<uint32_t>(known.size());
    known.push_back(0);
    // Grown, never shrunk from record to record: a slot is read only after
    // this record wrote it, so the rest need no clearing.
    if (slots.size() < known.size() * RecordKeys::kCount)
        slots.resize(std::max<size_t>(64, known.size() * 2) * RecordKeys::kCount);
    objectAt[at] = ordinal;
    const size_t slotStart = static_cast<size_t>(ordinal) * RecordKeys::kCount;
    const size_t otherStart = otherNames.size();
    uint64_t names = 0;  // the numbered names so far
    const uint32_t end = closing(at);
    for (uint32_t field = at + 1; field < end;) {
        const std::string_view name = textAt(field);
        const int key = RecordKeys::find(name.data(), name.size());
        if (key < 0) {
            otherNames.push_back(name);
        } else {
            const uint64_t bit = uint64_t{1} << key;
            if ((names & bit) != 0) return Walk::DuplicateName;
            names |= bit;
            slots[slotStart + static_cast<size_t>(key)] = field + 1;
        }
        const Walk walk = walkValue(field + 1, depth, field);
        if (walk != Walk::Accepted) return walk;
    }
    known[ordinal] = names;
    const size_t others = otherNames.size() - otherStart;
    if (others > 1 && hasDuplicate(otherNames.data() + otherStart, others)) return Walk::DuplicateName;
    otherNames.resize(otherStart);
    return Walk::Accepted;
}

FastRecordIndex::Walk FastRecordIndex::walkArray(uint32_t at, int depth) {
    const uint32_t end = closing(at);
    for (uint32_t value = at + 1; value < end;) {
        const Walk walk = walkValue(value, depth, value);
        if (walk != Walk::Accepted) return walk;
    }
    return Walk::Accepted;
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
