// RecordValues: how batch assembly reads the values of a parsed probe record.
// Sender thread only (plain functions without state). Nothing here throws:
// every jsoncpp accessor that could throw on a value of the wrong type is
// only reached after checking the type.
//
// Inside the record format every scalar is a JSON string, an absent key takes
// its default, a JSON null reads as the empty text, and a text ends at its
// first U+0000 (jsoncpp keeps embedded NULs, so the cut is made here).
//
// Outside the format the agent follows one rule: a value of an unexpected
// JSON type is read for what it plainly says, and where it says nothing
// usable it counts as absent; a record is never rejected for it.
//   - A key read as text that holds a number or a boolean reads as jsoncpp
//     renders it ("12", "1.5", "true"), and converts to a number from there.
//   - A key read as text that holds an array or an object takes the key's
//     default.
//   - A container of the wrong type counts as empty: "http_headers" that is
//     not an object gives no headers (and no transaction name); "layers",
//     "nodes", "params", "profiling" and "frames" that are not arrays give no
//     elements.
//   - Elements of those arrays that are not objects are skipped, as if they
//     were not there.
//   - A header value that is an array or an object reads as the empty text,
//     so the header is dropped.
// The one exception is the document root: a message whose root is neither
// an object nor null is not a record at all, and is rejected like a message
// that does not parse (see BatchCycle.cpp).
#ifndef KELVO_RECORD_VALUES_H
#define KELVO_RECORD_VALUES_H

#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "NumberText.h"

namespace RecordValues {

// The member `key` of `object`, or nullptr when `object` is not an object or
// has no such member.
inline const Json::Value* member(const Json::Value& object, const char* key) {
    if (!object.isObject()) return nullptr;
    return object.find(key, key + std::strlen(key));
}

// The text of a scalar into `out`; false for an array or an object.
inline bool scalarText(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (!value.getString(&begin, &end)) {
                out.clear();
                return true;
            }
            const void* nul = std::memchr(begin, '\0', static_cast<size_t>(end - begin));
            out.assign(begin, nul != nullptr ? static_cast<const char*>(nul) : end);
            return true;
        }
        case Json::nullValue:
            out.clear();
            return true;
        case Json::arrayValue:
        case Json::objectValue:
            return false;
        default:  // numbers and booleans
            out = value.asString();
            return true;
    }
}

// Member `key` read as text, `fallback` when absent or not a scalar.
inline std::string text(const Json::Value& object, const char* key, const char* fallback) {
    std::string out;
    const Json::Value* value = member(object, key);
    if (value == nullptr || !scalarText(*value, out)) out = fallback;
    return out;
}

// Member `key` read as decimal text, the way atol and atoi read it.
inline int64_t int64(const Json::Value& object, const char* key, const char* fallback) {
    return NumberText::toInt64(text(object, key, fallback));
}
inline int32_t int32(const Json::Value& object, const char* key, const char* fallback) {
    return NumberText::toInt32(text(object, key, fallback));
}

// Member `key` when it is an array with at least one element, else nullptr.
inline const Json::Value* array(const Json::Value& object, const char* key) {
    const Json::Value* value = member(object, key);
    return value != nullptr && value->isArray() && !value->empty() ? value : nullptr;
}

// The first element of `array` that is an object, or nullptr.
inline const Json::Value* firstObject(const Json::Value* array) {
    if (array == nullptr) return nullptr;
    for (const Json::Value& element : *array)
        if (element.isObject()) return &element;
    return nullptr;
}

// The last element of `array` that is an object, or nullptr.
inline const Json::Value* lastObject(const Json::Value* array) {
    if (array == nullptr) return nullptr;
    for (Json::ArrayIndex i = array->size(); i > 0; --i) {
        const Json::Value& element = (*array)[i - 1];
        if (element.isObject()) return &element;
    }
    return nullptr;
}

}  // namespace RecordValues

#endif
