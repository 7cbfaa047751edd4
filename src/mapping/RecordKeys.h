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

// The number of the name, or -1 for a name outside the set.
int find(const char* name, size_t length);

}  // namespace RecordKeys

#endif
