// RecordKeys: the fixed set of member names the record mapping reads, each
// with a small number, found by a perfect hash of the name's length and
// three of its bytes and one comparison. The fast reader numbers every
// member of a record as it walks it, so that the mapping finds a member by
// its number, without comparing it with the names of the others.
//
// A name the mapping reads that is missing here is still found (the slow
// way: comparing the names of the object's members); adding it here makes
// it quick. Plain functions on constant tables: any thread.
#ifndef KELVO_RECORD_KEYS_H
#define KELVO_RECORD_KEYS_H

#include <cstddef>

namespace RecordKeys {

// How many names there are; numbers run from 0 to kCount - 1.
constexpr int kCount = 41;
// The number of the name, or -1 for a name outside the set.
int find(const char* name, size_t length);

}  // namespace RecordKeys

#endif
