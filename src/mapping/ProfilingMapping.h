// ProfilingMapping: a record's "profiling" stack samples as ThreadInfo
// entries of its batch, with class and method names replaced by the ids of
// the two name dictionaries (DictionaryCopy puts the dictionaries into the
// batch). Plain functions without state of their own; sender thread only.
#ifndef KELVO_PROFILING_MAPPING_H
#define KELVO_PROFILING_MAPPING_H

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

#endif
