#include "mapping/FastRecordReader.h"

#include <algorithm>
#include <cstring>

namespace {

// What a few large records may grow the buffers to before they are given back.
const size_t kKeptBytes = 1 << 20;

bool isSurrogateLead(char c) {
    return c == '8' || c == '9' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A \uD800..\uDFFF escape anywhere. An escaped backslash before a literal
// "uD8.." is found too; that only sends the message the slow way.
bool hasSurrogateEscape(const std::string& message) {
    const char* at = message.data();
    const char* const end = at + message.size();
    while (end - at >= 6) {
        const void* found = std::memchr(at, '\\', static_cast<size_t>(end - at - 5));
        if (found == nullptr) return false;
        const char* escape = static_cast<const char*>(found);
        if (escape[1] == 'u' && (escape[2] == 'd' || escape[2] == 'D') && isSurrogateLead(escape[3])) return true;
        at = escape + 2;
    }
    return false;
}

bool hasNul(std::string_view text) { return std::memchr(text.data(), '\0', text.size()) != nullptr; }

// Whether a name occurs twice. Records have objects of a few dozen names at
// most, where comparing every pair (most pairs differ in length) is cheaper
// than sorting; larger objects are sorted.
bool hasDuplicate(std::vector<std::string_view>& names) {
    const size_t count = names.size();
    if (count <= 32) {
        for (size_t i = 1; i < count; ++i)
            for (size_t j = 0; j < i; ++j)
                if (names[i] == names[j]) return true;
        return false;
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

FastRecordReader::Outcome FastRecordReader::read(const std::string& message, FastView& root) {
    if (message.size() >= 3 && std::memcmp(message.data(), "\xEF\xBB\xBF", 3) == 0) return Outcome::ByteOrderMark;
    if (hasSurrogateEscape(message)) return Outcome::SurrogateEscape;

    const size_t needed = message.size() + simdjson::SIMDJSON_PADDING;
    if (paddedSize < needed) {
        padded.reset(new char[needed]);
        paddedSize = needed;
    }
    std::memcpy(padded.get(), message.data(), message.size());
    std::memset(padded.get() + message.size(), 0, simdjson::SIMDJSON_PADDING);

    simdjson::dom::element element;
    if (parser.parse(padded.get(), message.size(), false).get(element) != simdjson::SUCCESS)
        return Outcome::NotParsed;
    if (!element.is_object()) return Outcome::NotAnObject;
    const Outcome outcome = check(element, 1);
    if (outcome == Outcome::Accepted) root = FastView(element);
    return outcome;
}

FastRecordReader::Outcome FastRecordReader::check(simdjson::dom::element value, int depth) {
    switch (value.type()) {
        case simdjson::dom::element_type::OBJECT: {
            if (depth > kMaxDepth) return Outcome::TooDeep;
            simdjson::dom::object object;
            if (value.get(object) != simdjson::SUCCESS) return Outcome::NotParsed;
            names.clear();
            for (simdjson::dom::key_value_pair field : object) {
                if (hasNul(field.key)) return Outcome::NulInText;
                names.push_back(field.key);
            }
            if (hasDuplicate(names)) return Outcome::DuplicateName;
            for (simdjson::dom::key_value_pair field : object) {
                const Outcome outcome = check(field.value, depth + 1);
                if (outcome != Outcome::Accepted) return outcome;
            }
            return Outcome::Accepted;
        }
        case simdjson::dom::element_type::ARRAY: {
            if (depth > kMaxDepth) return Outcome::TooDeep;
            simdjson::dom::array elements;
            if (value.get(elements) != simdjson::SUCCESS) return Outcome::NotParsed;
            for (simdjson::dom::element element : elements) {
                const Outcome outcome = check(element, depth + 1);
                if (outcome != Outcome::Accepted) return outcome;
            }
            return Outcome::Accepted;
        }
        case simdjson::dom::element_type::STRING: {
            std::string_view text;
            if (value.get(text) != simdjson::SUCCESS) return Outcome::NotParsed;
            return hasNul(text) ? Outcome::NulInText : Outcome::Accepted;
        }
        case simdjson::dom::element_type::NULL_VALUE:
            return Outcome::Accepted;
        default:
            return Outcome::NotText;
    }
}

void FastRecordReader::release() {
    if (paddedSize > kKeptBytes) {
        padded.reset();
        paddedSize = 0;
    }
    if (parser.capacity() > kKeptBytes) parser = simdjson::dom::parser();
}

const char* FastRecordReader::outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Accepted: return "accepted";
        case Outcome::NotParsed: return "not parsed";
        case Outcome::NotAnObject: return "root not an object";
        case Outcome::NotText: return "number or boolean";
        case Outcome::NulInText: return "NUL in text";
        case Outcome::DuplicateName: return "repeated name";
        case Outcome::TooDeep: return "too deep";
        case Outcome::SurrogateEscape: return "surrogate escape";
        case Outcome::ByteOrderMark: return "byte-order mark";
    }
    return "unknown";
}
