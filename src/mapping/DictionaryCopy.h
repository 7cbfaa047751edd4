// DictionaryCopy: how the two name dictionaries (NameDictionary, class names
// and method names) are copied into a batch: where the copies go (after
// every record or once per batch, the dictionary_copy setting) and the copy
// itself, whole or as the dictionaries stood at some earlier moment. Free
// functions without state of their own; sender thread only, like the
// dictionaries.
#ifndef KELVO_DICTIONARY_COPY_H
#define KELVO_DICTIONARY_COPY_H

#include <cstddef>
#include <string>

class NameDictionary;
namespace org {
namespace kelvo {
namespace buffer {
class RawData;
}
}  // namespace kelvo
}  // namespace org

// Where the name dictionaries go in a batch with records.
enum class DictionaryCopy {
    // Once, after the batch's last record: the dictionaries as they stood
    // then. The collector needs nothing more to read every frame's names.
    PerBatch,
    // A whole copy after every record, each one longer than the last.
    PerRecord,
};

// "per_batch" or "per_record", the values of the dictionary_copy setting;
// anything else reads as per_batch, the default.
DictionaryCopy dictionaryCopyNamed(const std::string& name);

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
