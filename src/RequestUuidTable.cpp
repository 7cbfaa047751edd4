/*
 * Finds or makes a name's uuid; returned references survive later insertions and rehashing.
 */
#include "RequestUuidTable.h"

#include "Uuid.h"

const std::string& RequestUuidTable::uuidOf(const std::string& name) {
    auto found = uuids.find(name);
    if (found != uuids.end()) return found->second;
    return uuids.emplace(name, uuid()).first->second;
}
