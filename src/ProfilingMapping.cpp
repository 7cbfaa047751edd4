/*
 * Maps a record's stack samples to ThreadInfo entries, and copies the name dictionaries into a
 * batch. While mapping, each frame's class and method names are looked up in the two dictionaries,
 * which supply the ids stored beside the names. The dictionaries should therefore be copied after
 * the records are mapped, so that the copy covers the ids those frames use.
 */
#include "ProfilingMapping.h"

#include <json/value.h>

#include "NameDictionary.h"
#include "NumberText.h"
#include "RecordValues.h"

using org::kelvo::buffer::Dictionary;
using org::kelvo::buffer::RawData;
using org::kelvo::buffer::ThreadInfo;
using namespace RecordValues;

namespace {

const char* const kUnknownClass = "UnknownClass";
const char* const kUnknownFunction = "UnknownFunctionName";

// Appends without looking at what is already there, so a second copy into the same batch would
// repeat the entries.
void copyList(const NameDictionary::Entries& list, Dictionary* dictionary) {
    auto* entries = dictionary->mutable_dictionary();
    entries->Reserve(entries->size() + static_cast<int>(list.size()));
    for (const auto& pair : list) {
        auto* entry = entries->Add();
        entry->set_name(pair.first);
        entry->set_id(pair.second);
    }
}

}  // namespace

void mapProfiling(const Json::Value* profiling, const std::string& requestUuid, RawData* batch,
                  NameDictionary& classes, NameDictionary& methods) {
    // Every batch with a transaction carries both dictionaries, even empty.
    batch->mutable_classdictionary();
    batch->mutable_methoddictionary();
    if (profiling == nullptr) return;

    for (const Json::Value& sample : *profiling) {
        if (!sample.isObject()) continue;
        const Json::Value* frames = array(sample, "frames");

        // The sample's URL names the last frame, the innermost call.
        const Json::Value* last = lastObject(frames);
        // Frames A.f then B.g give the URL "B.g". Each half falls back on its own, and a sample
        // without a usable frame becomes "UnknownClass.UnknownFunctionName".
        std::string url = last != nullptr ? text(*last, "classname", kUnknownClass) : kUnknownClass;
        url += '.';
        url += last != nullptr ? text(*last, "funcname", kUnknownFunction) : kUnknownFunction;

        ThreadInfo* info = batch->add_threadinfos();
        info->set_uuid(requestUuid);
        info->set_url(url);
        // Read as unsigned like strtoull; the field keeps the same 64 bits.
        info->set_timestamp(static_cast<int64_t>(NumberText::toUint64(text(sample, "timestamp", "0"))));
        info->set_state(ThreadInfo::RUNNABLE);

        // The sample still counts: its ThreadInfo stays in the batch with uuid, URL and timestamp
        // but no frames.
        if (frames == nullptr) continue;
        for (const Json::Value& frame : *frames) {
            if (!frame.isObject()) continue;
            auto* element = info->add_frames();
            element->set_classname(text(frame, "classname", kUnknownClass));
            element->set_methodname(text(frame, "funcname", kUnknownFunction));
            element->set_linenumber(int32(frame, "linenumber", "0"));
            // Looks up the name as stored in the element, so a frame without a class name gets the
            // id of the fallback text.
            element->set_classnameid(classes.idOf(element->classname()));
            element->set_methodnameid(methods.idOf(element->methodname()));
        }
    }
}

void copyDictionaries(const NameDictionary& classes, const NameDictionary& methods, RawData* batch) {
    copyList(classes.entries(), batch->mutable_classdictionary());
    copyList(methods.entries(), batch->mutable_methoddictionary());
}
