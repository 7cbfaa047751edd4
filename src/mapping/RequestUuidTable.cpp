/*
 * Keeps name and uuid pairs in a list ordered by use, with a hash map from name to list node.
 * Splicing moves a node without invalidating its iterator, so a hit needs no map update.
 */
#include "mapping/RequestUuidTable.h"

#include "base/Uuid.h"

RequestUuidTable::RequestUuidTable(size_t capacity) : limit(capacity < 1 ? 1 : capacity) {}

const std::string& RequestUuidTable::uuidOf(const std::string& name) {
    auto found = index.find(name);
    if (found != index.end()) {
        entries.splice(entries.begin(), entries, found->second);
        return found->second->second;
    }
    if (index.size() >= limit) {
        // Reuse the least recently used node rather than free and allocate.
        auto last = std::prev(entries.end());
        // Must come before the node's name is overwritten, since the old name is the map key to
        // erase.
        index.erase(last->first);
        last->first = name;
        last->second = uuid();
        entries.splice(entries.begin(), entries, last);
    } else {
        entries.emplace_front(name, uuid());
    }
    index.emplace(name, entries.begin());
    return entries.front().second;
}
