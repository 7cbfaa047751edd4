/*
 * Copies the names and ids of both dictionaries into a batch's protobuf message; the
 * whole-dictionary overload passes the current sizes to the sized one, so both share one loop.
 */
#include "mapping/DictionaryCopy.h"

#include <algorithm>

#include "mapping/NameDictionary.h"
#include "rawdata.pb.h"

using org::kelvo::buffer::Dictionary;
using org::kelvo::buffer::RawData;

namespace {

void copyList(const NameDictionary::Entries& list, size_t count, Dictionary* dictionary) {
    // Keeps the index below in range: a count of 10 on 7 entries copies 7.
    count = std::min(count, list.size());
    auto* entries = dictionary->mutable_dictionary();
    // Reserve takes a total, not an increment: 5 entries present and 3 to copy reserve 8.
    entries->Reserve(entries->size() + static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
        const auto& pair = list[i];
        auto* entry = entries->Add();
        entry->set_name(pair.first);
        entry->set_id(pair.second);
    }
}

}  // namespace

DictionaryCopy dictionaryCopyNamed(const std::string& name) {
    return name == "per_record" ? DictionaryCopy::PerRecord : DictionaryCopy::PerBatch;
}

void copyDictionaries(const NameDictionary& classes, const NameDictionary& methods, RawData* batch) {
    copyDictionaries(classes, methods, DictionarySizes{classes.entries().size(), methods.entries().size()}, batch);
}

void copyDictionaries(const NameDictionary& classes, const NameDictionary& methods, DictionarySizes sizes,
                      RawData* batch) {
    // The mutable accessors create each submessage, so it is present even when nothing is copied.
    copyList(classes.entries(), sizes.classes, batch->mutable_classdictionary());
    copyList(methods.entries(), sizes.methods, batch->mutable_methoddictionary());
}
