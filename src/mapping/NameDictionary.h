// NameDictionary: one of the two process-wide dictionaries of the profiling
// frames, class names or method names, each name with a small id: 1, 2, 3...
// in the order the names first occur. Entries are never changed or removed,
// so a name keeps its id for the life of the process, and the whole list is
// what the batches carry so that the collector can turn ids back into names
// (DictionaryCopy.h copies it into a batch).
//
// Not thread safe: after start-up only the sender thread uses it.
#ifndef KELVO_NAME_DICTIONARY_H
#define KELVO_NAME_DICTIONARY_H

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class NameDictionary {
public:
    using Entries = std::vector<std::pair<std::string, int>>;

    NameDictionary() = default;
    NameDictionary(const NameDictionary&) = delete;
    NameDictionary& operator=(const NameDictionary&) = delete;

    // The id of `name`, added with the next id when it is new.
    int idOf(const std::string& name);

    // (name, id) in id order.
    const Entries& entries() const { return list; }

private:
    Entries list;
    std::unordered_map<std::string, int> ids;  // index of `list`, so a lookup does not walk it
};

#endif
