// RequestUuidTable: the uuid of each request URI, made the first time the
// URI is seen and the same ever after, so that every request to one URI, and
// the profiling samples of those requests, carry the same uuid.
//
// Not thread safe: sender thread only.
#ifndef KELVO_REQUEST_UUID_TABLE_H
#define KELVO_REQUEST_UUID_TABLE_H

#include <string>
#include <unordered_map>

class RequestUuidTable {
public:
    RequestUuidTable() = default;
    RequestUuidTable(const RequestUuidTable&) = delete;
    RequestUuidTable& operator=(const RequestUuidTable&) = delete;

    // The uuid of `name`; a new one (uuid()) when the name is new.
    const std::string& uuidOf(const std::string& name);

    size_t size() const { return uuids.size(); }

private:
    std::unordered_map<std::string, std::string> uuids;  // request URI -> uuid
};

#endif
