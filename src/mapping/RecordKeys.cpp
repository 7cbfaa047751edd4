#include "mapping/RecordKeys.h"

#include <cstdint>
#include <cstring>

namespace {

// The names, by number.
constexpr const char* kNames[] = {
#define KELVO_RECORD_KEY_NAME(key) #key,
    KELVO_RECORD_KEYS(KELVO_RECORD_KEY_NAME)
#undef KELVO_RECORD_KEY_NAME
};
static_assert(sizeof kNames / sizeof kNames[0] == RecordKeys::kCount, "kCount is the number of names");
static_assert(RecordKeys::kCount <= 64, "a record's object keeps the names it holds in 64 bits");

constexpr size_t kSlots = 128;

constexpr size_t lengthOf(const char* name) {
    size_t length = 0;
    while (name[length] != '\0') ++length;
    return length;
}

// The length, the first and last bytes and the ninth (or the last, in a
// shorter name) tell these names apart; the factors spread them over the
// slots without two meeting (checked below).
constexpr size_t slotOf(const char* name, size_t length) {
    const size_t ninth = length > 8 ? 8 : length - 1;
    return (length + static_cast<uint8_t>(name[0]) + static_cast<uint8_t>(name[length - 1]) * 57u +
            static_cast<uint8_t>(name[ninth]) * 15u) %
           kSlots;
}

struct Table {
    signed char number[kSlots] = {};
    size_t length[RecordKeys::kCount] = {};
    bool perfect = true;
};

constexpr Table buildTable() {
    Table table;
    for (size_t slot = 0; slot < kSlots; ++slot) table.number[slot] = -1;
    for (int i = 0; i < RecordKeys::kCount; ++i) {
        table.length[i] = lengthOf(kNames[i]);
        const size_t slot = slotOf(kNames[i], table.length[i]);
        if (table.number[slot] != -1) table.perfect = false;
        table.number[slot] = static_cast<signed char>(i);
    }
    return table;
}

constexpr Table kTable = buildTable();
static_assert(kTable.perfect, "two names share a slot: change the factors of slotOf");

// The names are short: eight or four bytes at a time, the last load
// overlapping the one before, without a call.
template <typename Word>
bool sameWords(const char* a, const char* b, size_t length) {
    Word x = 0;
    Word y = 0;
    for (size_t at = 0; at + sizeof(Word) < length; at += sizeof(Word)) {
        std::memcpy(&x, a + at, sizeof(Word));
        std::memcpy(&y, b + at, sizeof(Word));
        if (x != y) return false;
    }
    std::memcpy(&x, a + length - sizeof(Word), sizeof(Word));
    std::memcpy(&y, b + length - sizeof(Word), sizeof(Word));
    return x == y;
}

bool sameBytes(const char* a, const char* b, size_t length) {
    if (length >= 8) return sameWords<uint64_t>(a, b, length);
    if (length >= 4) return sameWords<uint32_t>(a, b, length);
    for (; length != 0; ++a, ++b, --length)
        if (*a != *b) return false;
    return true;
}

}  // namespace

int RecordKeys::find(const char* name, size_t length) {
    if (length == 0) return -1;
    const int number = kTable.number[slotOf(name, length)];
    if (number < 0) return -1;
    return kTable.length[number] == length && sameBytes(kNames[number], name, length) ? number : -1;
}
