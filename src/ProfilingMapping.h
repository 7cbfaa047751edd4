// ProfilingMapping: a record's "profiling" stack samples as ThreadInfo
// entries of its batch, with class and method names replaced by the ids of
// the two name dictionaries, and the copy of both dictionaries into the
// batch. Plain functions without state of their own; sender thread only.
#ifndef KELVO_PROFILING_MAPPING_H
#define KELVO_PROFILING_MAPPING_H

#include <string>

#include "rawdata.pb.h"

namespace Json {
class Value;
}
class NameDictionary;

// Appends one ThreadInfo per sample to the batch, each with the record's
// request uuid. `profiling` is the record's "profiling" array, or nullptr
// when it has none; the batch's two dictionaries are made present either way.
void mapProfiling(const Json::Value* profiling, const std::string& requestUuid,
                  org::kelvo::buffer::RawData* batch, NameDictionary& classes, NameDictionary& methods);

// Appends the whole of both dictionaries to the batch's classDictionary and
// methodDictionary.
void copyDictionaries(const NameDictionary& classes, const NameDictionary& methods,
                      org::kelvo::buffer::RawData* batch);

#endif
