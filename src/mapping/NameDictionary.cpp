/*
 * Numbers names from 1, so id n sits at list position n - 1.
 */
#include "mapping/NameDictionary.h"

int NameDictionary::idOf(const std::string& name) {
    auto found = ids.find(name);
    if (found != ids.end()) return found->second;
    const int id = static_cast<int>(list.size()) + 1;
    list.emplace_back(name, id);
    ids.emplace(name, id);
    return id;
}
