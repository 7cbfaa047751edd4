// RequestUuidTable: the uuid of each request URI, made the first time the
// URI is seen and the same while it stays in the table, so that every
// request to one URI, and the profiling samples of those requests, carry the
// same uuid.
//
// The table holds at most `capacity` URIs: probes of applications that put
// ids in their paths make new URIs without end, and the table must not grow
// with them for as long as the agent runs. Beyond the bound the least
// recently used URI is forgotten; seen again later, it gets a new uuid.
// A lookup costs O(1): a hash map into a list kept in order of use.
//
// Not thread safe: sender thread only.
#ifndef KELVO_REQUEST_UUID_TABLE_H
#define KELVO_REQUEST_UUID_TABLE_H

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

class RequestUuidTable {
public:
    // `capacity` (max_request_uuids) below 1 is taken as 1.
    explicit RequestUuidTable(size_t capacity);
    RequestUuidTable(const RequestUuidTable&) = delete;
    RequestUuidTable& operator=(const RequestUuidTable&) = delete;

    // The uuid of `name`; a new one (uuid()) when the name is not in the
    // table. The reference is valid until the next call.
    const std::string& uuidOf(const std::string& name);

    size_t size() const { return index.size(); }
    size_t capacity() const { return limit; }

private:
    using Entry = std::pair<std::string, std::string>;  // request URI, uuid
    const size_t limit;
    std::list<Entry> entries;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
};

#endif
