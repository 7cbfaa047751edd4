// RecordKeys: the fixed set of member names the record mapping reads, each
// with a small number, found by a perfect hash of the name's length and
// three of its bytes and one comparison. The fast reader numbers every
// member of a record as it walks it, so that the mapping finds a member by
// its number, without comparing it with the names of the others; the
// mapping names each member by its Key (RecordKeys::user_agent), whose
// number is known when the agent is built.
//
// A name outside the set can still be looked up by its text (the slow way:
// comparing the names of the object's members). Plain functions on
// constant tables: any thread.
#ifndef KELVO_RECORD_KEYS_H
#define KELVO_RECORD_KEYS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every member name that RecordMapper, LayerMapping and ProfilingMapping
// read; the order gives the numbers.
#define KELVO_RECORD_KEYS(X) \
    X(appkey) X(calls_count) X(class_name) X(classname) X(connection) X(connection_avg) X(connection_count) \
    X(exception_message) X(frames) X(funcname) X(global_avg_exec_duration) X(global_max_exec_duration) \
    X(global_min_exec_duration) X(layers) X(linenumber) X(mem_begin) X(mem_end) X(name) X(nodes) X(overhead) \
    X(params) X(profiling) X(query_string) X(remote_addr) X(request_method) X(request_uri) X(script_filename) \
    X(script_name) X(server_protocol) X(session) X(status_code) X(time_begin) X(time_duration) X(time_end) \
    X(timestamp) X(total_exec_duration) X(type) X(user_agent) X(value) X(http_headers) \
    X(HTTP_LOMARIS_TRANSACTIONNAME)

namespace RecordKeys {

enum Number : int {
#define KELVO_RECORD_KEY_NUMBER(key) key##_number,
    KELVO_RECORD_KEYS(KELVO_RECORD_KEY_NUMBER)
#undef KELVO_RECORD_KEY_NUMBER
    kCount  // how many names there are; numbers run from 0 to kCount - 1
};

// A member name of the set with its number.
struct Key {
    const char* name;
    size_t length;
    int number;
};

#define KELVO_RECORD_KEY(key) constexpr Key key{#key, sizeof #key - 1, key##_number};
KELVO_RECORD_KEYS(KELVO_RECORD_KEY)
#undef KELVO_RECORD_KEY

// The lookup, in the header so that the fast reader's walk, which numbers
// every member name of every record, inlines it.
namespace detail {

// The names, by number.
inline constexpr const char* kNames[] = {
#define KELVO_RECORD_KEY_NAME(key) #key,
    KELVO_RECORD_KEYS(KELVO_RECORD_KEY_NAME)
#undef KELVO_RECORD_KEY_NAME
};
static_assert(sizeof kNames / sizeof kNames[0] == kCount, "kCount is the number of names");
static_assert(kCount <= 64, "a record's object keeps the names it holds in 64 bits");

inline constexpr size_t kSlots = 128;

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
    size_t length[kCount] = {};
    bool perfect = true;
};

constexpr Table buildTable() {
    Table table;
    for (size_t slot = 0; slot < kSlots; ++slot) table.number[slot] = -1;
    for (int i = 0; i < kCount; ++i) {
        table.length[i] = lengthOf(kNames[i]);
        const size_t slot = slotOf(kNames[i], table.length[i]);
        if (table.number[slot] != -1) table.perfect = false;
        table.number[slot] = static_cast<signed char>(i);
    }
    return table;
}

inline constexpr Table kTable = buildTable();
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

inline bool sameBytes(const char* a, const char* b, size_t length) {
    if (length >= 8) return sameWords<uint64_t>(a, b, length);
    if (length >= 4) return sameWords<uint32_t>(a, b, length);
    for (; length != 0; ++a, ++b, --length)
        if (*a != *b) return false;
    return true;
}

}  // namespace detail

// The number of the name, or -1 for a name outside the set.
inline int find(const char* name, size_t length) {
    if (length == 0) return -1;
    const int number = detail::kTable.number[detail::slotOf(name, length)];
    if (number < 0) return -1;
    return detail::kTable.length[number] == length && detail::sameBytes(detail::kNames[number], name, length)
               ? number
               : -1;
}

}  // namespace RecordKeys

#endif
