// A record's "profiling" samples as ThreadInfo entries of its batch, and the
// process-wide dictionaries of class and method names.
#include <json/value.h>

#include "DataSender.h"
#include "NumberText.h"
#include "RecordValues.h"

using org::kelvo::buffer::Dictionary;
using org::kelvo::buffer::RawData;
using org::kelvo::buffer::ThreadInfo;
using namespace RecordValues;

namespace {

const char* const kUnknownClass = "UnknownClass";
const char* const kUnknownFunction = "UnknownFunctionName";

void copyList(const std::vector<std::pair<std::string, int>>& list, Dictionary* dictionary) {
    auto* entries = dictionary->mutable_dictionary();
    entries->Reserve(entries->size() + static_cast<int>(list.size()));
    for (const auto& pair : list) {
        auto* entry = entries->Add();
        entry->set_name(pair.first);
        entry->set_id(pair.second);
    }
}

}  // namespace

int DataSender::lookupOrAdd(const std::string& name, std::vector<std::pair<std::string, int>>* list,
                            IdIndex& index, int& lastId) {
    // Pairs the list already held when the sender first looked (or that
    // anyone else appended) are indexed on the way; the first occurrence of
    // a name wins, as a front-to-back search would have it.
    for (; index.indexed < list->size(); ++index.indexed)
        index.ids.emplace((*list)[index.indexed].first, (*list)[index.indexed].second);
    auto found = index.ids.find(name);
    if (found != index.ids.end()) return found->second;
    ++lastId;
    list->emplace_back(name, lastId);
    index.ids.emplace(name, lastId);
    ++index.indexed;
    return lastId;
}

int DataSender::get_class_id(const std::string& name) { return lookupOrAdd(name, classIds, classIndex, lastClassId); }

int DataSender::get_method_id(const std::string& name) {
    return lookupOrAdd(name, methodIds, methodIndex, lastMethodId);
}

void DataSender::mapProfiling(const Json::Value* profiling, const std::string& requestUuid, RawData* batch) {
    // Every batch with a transaction carries both dictionaries, even empty.
    batch->mutable_classdictionary();
    batch->mutable_methoddictionary();
    if (profiling == nullptr) return;

    for (const Json::Value& sample : *profiling) {
        if (!sample.isObject()) continue;
        const Json::Value* frames = array(sample, "frames");

        // The sample's URL names the last frame, the innermost call.
        const Json::Value* last = lastObject(frames);
        std::string url = last != nullptr ? text(*last, "classname", kUnknownClass) : kUnknownClass;
        url += '.';
        url += last != nullptr ? text(*last, "funcname", kUnknownFunction) : kUnknownFunction;

        ThreadInfo* info = batch->add_threadinfos();
        info->set_uuid(requestUuid);
        info->set_url(url);
        // Read as unsigned like strtoull; the field keeps the same 64 bits.
        info->set_timestamp(static_cast<int64_t>(NumberText::toUint64(text(sample, "timestamp", "0"))));
        info->set_state(ThreadInfo::RUNNABLE);

        if (frames == nullptr) continue;
        for (const Json::Value& frame : *frames) {
            if (!frame.isObject()) continue;
            auto* element = info->add_frames();
            element->set_classname(text(frame, "classname", kUnknownClass));
            element->set_methodname(text(frame, "funcname", kUnknownFunction));
            element->set_linenumber(int32(frame, "linenumber", "0"));
            element->set_classnameid(get_class_id(element->classname()));
            element->set_methodnameid(get_method_id(element->methodname()));
        }
    }
}

void DataSender::copyDictionaries(RawData* batch) const {
    // The whole lists after every record: the collector reads the names of
    // each transaction's frames from the copy that follows it.
    copyList(*classIds, batch->mutable_classdictionary());
    copyList(*methodIds, batch->mutable_methoddictionary());
}
