#include "mapping/ProfilingMapping.h"

#include "base/NumberText.h"
#include "mapping/NameDictionary.h"
#include "mapping/RecordValues.h"

using org::kelvo::buffer::RawData;
using org::kelvo::buffer::ThreadInfo;
using namespace RecordValues;
namespace Keys = RecordKeys;

namespace {

const char* const kUnknownClass = "UnknownClass";
const char* const kUnknownFunction = "UnknownFunctionName";

}  // namespace

template <typename View>
void mapProfiling(const View& profiling, const std::string& requestUuid, RawData* batch, NameDictionary& classes,
                  NameDictionary& methods) {
    // Every batch with a transaction carries both dictionaries, even empty.
    batch->mutable_classdictionary();
    batch->mutable_methoddictionary();
    if (!profiling) return;

    // Texts are read as views and written straight into the fields: the
    // message a record is mapped into keeps their room for the next record.
    std::string storage;
    profiling.forEachElement([&](const View& sample) {
        if (!sample.isObject()) return;
        const View frames = array(sample, Keys::frames);

        ThreadInfo* info = batch->add_threadinfos();
        info->set_uuid(requestUuid);
        // The sample's URL names the last frame, the innermost call.
        const View last = lastObject(frames);
        std::string* url = info->mutable_url();
        if (last) {
            const std::string_view className = textView(last, Keys::classname, kUnknownClass, storage);
            url->assign(className.data(), className.size());
            url->push_back('.');
            const std::string_view functionName = textView(last, Keys::funcname, kUnknownFunction, storage);
            url->append(functionName.data(), functionName.size());
        } else {
            url->assign(kUnknownClass).append(".").append(kUnknownFunction);
        }
        // Read as unsigned like strtoull; the field keeps the same 64 bits.
        info->set_timestamp(static_cast<int64_t>(NumberText::toUint64(text(sample, Keys::timestamp, "0"))));
        info->set_state(ThreadInfo::RUNNABLE);

        forEachObject(frames, [&](const View& frame) {
            auto* element = info->add_frames();
            const std::string_view className = textView(frame, Keys::classname, kUnknownClass, storage);
            element->mutable_classname()->assign(className.data(), className.size());
            const std::string_view methodName = textView(frame, Keys::funcname, kUnknownFunction, storage);
            element->mutable_methodname()->assign(methodName.data(), methodName.size());
            element->set_linenumber(int32(frame, Keys::linenumber, "0"));
            element->set_classnameid(classes.idOf(element->classname()));
            element->set_methodnameid(methods.idOf(element->methodname()));
        });
    });
}

template void mapProfiling<JsonView>(const JsonView&, const std::string&, RawData*, NameDictionary&,
                                     NameDictionary&);
template void mapProfiling<FastView>(const FastView&, const std::string&, RawData*, NameDictionary&,
                                     NameDictionary&);
