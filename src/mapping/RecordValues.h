// RecordValues: how batch assembly reads the values of a parsed probe record.
// Sender thread only (plain functions and small value views without state).
// Nothing here throws: every jsoncpp accessor that could throw on a value of
// the wrong type is only reached after checking the type.
//
// The mapping is written once, over a "view" of a parsed value, and runs on
// two parsers: JsonView over jsoncpp's tree (every message can take this
// path) and FastView over simdjson's parse, indexed (only messages that
// FastRecordReader accepted, which are proven to read exactly the same; see
// there). A view
// is small and copied by value; a default-made view is an absent value.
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
// that does not parse (see RecordReader.cpp).
#ifndef KELVO_RECORD_VALUES_H
#define KELVO_RECORD_VALUES_H

#include <json/value.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/NumberText.h"
#include "mapping/FastRecordIndex.h"
#include "mapping/RecordKeys.h"

// A value of jsoncpp's tree.
class JsonView {
public:
    JsonView() = default;
    explicit JsonView(const Json::Value* value) : value(value) {}

    explicit operator bool() const { return value != nullptr; }
    bool isObject() const { return value != nullptr && value->isObject(); }
    bool isArray() const { return value != nullptr && value->isArray(); }
    bool isEmptyArray() const { return value->empty(); }

    // Member `key` of an object; absent when this is not an object or has no
    // such member.
    JsonView member(const char* key) const {
        if (!isObject()) return JsonView();
        return JsonView(value->find(key, key + std::strlen(key)));
    }
    JsonView member(RecordKeys::Key key) const {
        if (!isObject()) return JsonView();
        return JsonView(value->find(key.name, key.name + key.length));
    }

    // The text of a scalar as a view: of the tree's own bytes, or of
    // `storage` for a number or a boolean rendered as text; false for an
    // array or an object.
    bool scalarView(std::string_view& out, std::string& storage) const {
        switch (value->type()) {
            case Json::stringValue: {
                const char* begin = nullptr;
                const char* end = nullptr;
                if (!value->getString(&begin, &end)) {
                    out = std::string_view();
                    return true;
                }
                const void* nul = std::memchr(begin, '\0', static_cast<size_t>(end - begin));
                if (nul != nullptr) end = static_cast<const char*>(nul);
                out = std::string_view(begin, static_cast<size_t>(end - begin));
                return true;
            }
            case Json::nullValue:
                out = std::string_view();
                return true;
            case Json::arrayValue:
            case Json::objectValue:
                return false;
            default:  // numbers and booleans
                storage = value->asString();
                out = storage;
                return true;
        }
    }

    // Each element of an array, in order.
    template <typename Visit>
    void forEachElement(Visit visit) const {
        for (const Json::Value& element : *value) visit(JsonView(&element));
    }

    // Each member of an object as (name, value), in ascending byte order of
    // the names (jsoncpp keeps them so); a name ends at its first NUL.
    template <typename Visit>
    void forEachMember(Visit visit) const {
        for (auto it = value->begin(); it != value->end(); ++it) {
            const char* nameEnd = nullptr;
            const char* nameBegin = it.memberName(&nameEnd);
            const void* nul = std::memchr(nameBegin, '\0', static_cast<size_t>(nameEnd - nameBegin));
            const char* end = nul != nullptr ? static_cast<const char*>(nul) : nameEnd;
            visit(std::string_view(nameBegin, static_cast<size_t>(end - nameBegin)), JsonView(&*it));
        }
    }

private:
    const Json::Value* value = nullptr;
};

// A value of a record FastRecordReader accepted, read through its
// FastRecordIndex: every scalar is a string without NUL or a null, no
// object repeats a name, and nesting is shallow. Reading the same document
// through JsonView gives the same texts, members and elements. A member is
// found by its RecordKeys number where it has one.
class FastView {
public:
    FastView() = default;
    FastView(const FastRecordIndex* index, uint32_t at) : index(index), at(at) {}

    explicit operator bool() const { return index != nullptr; }
    bool isObject() const { return index != nullptr && index->typeAt(at) == '{'; }
    bool isArray() const { return index != nullptr && index->typeAt(at) == '['; }
    bool isEmptyArray() const { return index->typeAt(at + 1) == ']'; }

    // By text: a name outside RecordKeys is found too.
    FastView member(const char* key) const {
        if (!isObject()) return FastView();
        const size_t length = std::strlen(key);
        const int number = RecordKeys::find(key, length);
        const uint32_t found =
            number >= 0 ? index->member(at, number) : index->memberByName(at, std::string_view(key, length));
        return found == FastRecordIndex::kAbsent ? FastView() : FastView(index, found);
    }
    // By number, which the key carries.
    FastView member(RecordKeys::Key key) const {
        if (!isObject()) return FastView();
        const uint32_t found = index->member(at, key.number);
        return found == FastRecordIndex::kAbsent ? FastView() : FastView(index, found);
    }

    bool scalarView(std::string_view& out, std::string&) const {
        switch (index->typeAt(at)) {
            case '"':
                out = index->textAt(at);
                return true;
            case '[':
            case '{':
                return false;
            default:  // null; the reader declines numbers and booleans
                out = std::string_view();
                return true;
        }
    }

    template <typename Visit>
    void forEachElement(Visit visit) const {
        if (!isArray()) return;
        const uint32_t end = index->closing(at);
        for (uint32_t element = at + 1; element < end; element = index->after(element))
            visit(FastView(index, element));
    }

    // In ascending byte order of the names, as the jsoncpp path visits them.
    // The members of an ordinary object are sorted on the stack; a larger
    // object's in a buffer of its own.
    template <typename Visit>
    void forEachMember(Visit visit) const {
        if (!isObject()) return;
        using Member = std::pair<std::string_view, uint32_t>;
        const uint32_t end = index->closing(at);
        const size_t most = (end - at) / 2;  // a member takes two words or more
        Member few[32];
        std::vector<Member> many;
        Member* members = few;
        if (most > sizeof few / sizeof few[0]) {
            many.resize(most);
            members = many.data();
        }
        size_t count = 0;
        for (uint32_t field = at + 1; field < end; field = index->after(field + 1))
            members[count++] = Member(index->textAt(field), field + 1);
        std::sort(members, members + count, [](const Member& a, const Member& b) { return a.first < b.first; });
        for (size_t i = 0; i < count; ++i) visit(members[i].first, FastView(index, members[i].second));
    }

private:
    const FastRecordIndex* index = nullptr;  // null: absent
    uint32_t at = FastRecordIndex::kAbsent;  // the value's position in the index
};

namespace RecordValues {

// The text of the scalar `value` (present) into `out`; false for an array or
// an object.
template <typename View>
bool scalarText(const View& value, std::string& out) {
    std::string storage;
    std::string_view text;
    if (!value.scalarView(text, storage)) return false;
    out.assign(text.data(), text.size());
    return true;
}

// Member `key` (a RecordKeys::Key, or a name as text) read as text without
// a copy: a view of the record's own bytes, or of `storage` when the text
// had to be made; `fallback` when absent or not a scalar. The view lasts as
// long as the record and `storage`.
template <typename View, typename Name>
std::string_view textView(const View& object, Name key, const char* fallback, std::string& storage) {
    std::string_view out;
    const View value = object.member(key);
    if (!value || !value.scalarView(out, storage)) out = fallback;
    return out;
}

// Member `key` read as text into `out`, whose room serves again: a record
// read into the same fields as the record before it takes no allocation for
// a text that fits there. `fallback` when absent or not a scalar.
template <typename View, typename Name>
void textInto(const View& object, Name key, const char* fallback, std::string& out) {
    std::string storage;
    const std::string_view read = textView(object, key, fallback, storage);
    out.assign(read.data(), read.size());
}

// The same as a string of its own.
template <typename View, typename Name>
std::string text(const View& object, Name key, const char* fallback) {
    std::string out;
    textInto(object, key, fallback, out);
    return out;
}

// A text read the way atol reads it. Records carry their numbers as plain
// digits, which are converted here at once; anything else (signs, spaces,
// letters, 19 digits or more, which may overflow) goes through NumberText,
// whose reading is the rule and gives the same value for plain digits.
inline int64_t decimal(std::string_view text) {
    const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    const size_t digits = text.size() - first;
    if (digits == 0 || digits > 18) return NumberText::toInt64(std::string(text));
    int64_t value = 0;
    for (size_t at = first; at < text.size(); ++at) {
        const unsigned digit = static_cast<unsigned char>(text[at]) - static_cast<unsigned>('0');
        if (digit > 9) return NumberText::toInt64(std::string(text));
        value = value * 10 + static_cast<int64_t>(digit);
    }
    return first != 0 ? -value : value;
}

// Member `key` read as decimal text, the way atol and atoi read it.
template <typename View, typename Name>
int64_t int64(const View& object, Name key, const char* fallback) {
    std::string storage;
    return decimal(textView(object, key, fallback, storage));
}
template <typename View, typename Name>
int32_t int32(const View& object, Name key, const char* fallback) {
    std::string storage;
    const int64_t value = decimal(textView(object, key, fallback, storage));
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Member `key` when it is an array with at least one element, else absent.
template <typename View, typename Name>
View array(const View& object, Name key) {
    const View value = object.member(key);
    return value.isArray() && !value.isEmptyArray() ? value : View();
}

// Each element of `array` that is an object; nothing when `array` is absent.
template <typename View, typename Visit>
void forEachObject(const View& array, Visit visit) {
    if (!array) return;
    array.forEachElement([&](const View& element) {
        if (element.isObject()) visit(element);
    });
}

// The first element of `array` that is an object, or absent.
template <typename View>
View firstObject(const View& array) {
    View first;
    forEachObject(array, [&](const View& element) {
        if (!first) first = element;
    });
    return first;
}

// The last element of `array` that is an object, or absent.
template <typename View>
View lastObject(const View& array) {
    View last;
    forEachObject(array, [&](const View& element) { last = element; });
    return last;
}

}  // namespace RecordValues

#endif
