// ProfilingMapping: a record's "profiling" stack samples as ThreadInfo
// entries of its batch, with class and method names replaced by the ids of
// the two name dictionaries, and the copy of both dictionaries into the
// batch. Plain functions without state of their own; sender thread only.
#ifndef KELVO_PROFILING_MAPPING_H
#define KELVO_PROFILING_MAPPING_H

#include <cstddef>
#include <string>

#include "rawdata.pb.h"

class JsonView;
class FastView;
class NameDictionary;

// Appends one ThreadInfo per sample to the batch, each with the record's
// request uuid. `profiling` is the record's "profiling" array, or absent
// when it has none; the batch's two dictionaries are made present either way.
// Made for JsonView and FastView.
template <typename View>
void mapProfiling(const View& profiling, const std::string& requestUuid, org::kelvo::buffer::RawData* batch,
                  NameDictionary& classes, NameDictionary& methods);

// How many entries each dictionary held at some moment. Dictionaries only
// grow, so their first entries up to these counts are the dictionaries as
// they stood then.
struct DictionarySizes {
    size_t classes = 0;
    size_t methods = 0;
};

// Appends the whole of both dictionaries to the batch's classDictionary and
// methodDictionary.
void copyDictionaries(const NameDictionary& classes, const NameDictionary& methods,
                      org::kelvo::buffer::RawData* batch);
// Appends both dictionaries as they stood at `sizes`.
void copyDictionaries(const NameDictionary& classes, const NameDictionary& methods, DictionarySizes sizes,
                      org::kelvo::buffer::RawData* batch);

#endif
