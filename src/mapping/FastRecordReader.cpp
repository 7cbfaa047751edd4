#include "mapping/FastRecordReader.h"

#include <cstring>

namespace {

// What a few large records may grow the buffers to before they are given back.
const size_t kKeptBytes = 1 << 20;

bool isSurrogateLead(char c) {
    return c == '8' || c == '9' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The \u escapes of a message that the fast path leaves to jsoncpp.
struct Escapes {
    bool surrogate = false;  // \uD800..\uDFFF
    bool nul = false;        // \u0000
};

// Every backslash starts an escape of two characters or more, so stepping
// over the character after each one finds every \u escape and nothing else
// in a document that parses (outside texts a backslash does not parse).
Escapes findEscapes(std::string_view message) {
    Escapes found;
    const char* at = message.data();
    const char* const end = at + message.size();
    while (end - at >= 6) {
        const void* backslash = std::memchr(at, '\\', static_cast<size_t>(end - at - 5));
        if (backslash == nullptr) break;
        const char* escape = static_cast<const char*>(backslash);
        if (escape[1] == 'u') {
            if ((escape[2] == 'd' || escape[2] == 'D') && isSurrogateLead(escape[3])) {
                found.surrogate = true;
                break;
            }
            if (std::memcmp(escape + 2, "0000", 4) == 0) found.nul = true;
        }
        at = escape + 2;
    }
    return found;
}

}  // namespace

FastRecordReader::Outcome FastRecordReader::read(std::string_view message, FastView& root) {
    if (message.size() >= 3 && std::memcmp(message.data(), "\xEF\xBB\xBF", 3) == 0) return Outcome::ByteOrderMark;
    const Escapes escapes = findEscapes(message);
    if (escapes.surrogate) return Outcome::SurrogateEscape;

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
    if (escapes.nul) return Outcome::NulInText;
    switch (index.build(parser.doc)) {
        case FastRecordIndex::Walk::Accepted:
            root = FastView(&index, FastRecordIndex::kRoot);
            return Outcome::Accepted;
        case FastRecordIndex::Walk::NotText:
            return Outcome::NotText;
        case FastRecordIndex::Walk::DuplicateName:
            return Outcome::DuplicateName;
        case FastRecordIndex::Walk::TooDeep:
            return Outcome::TooDeep;
    }
    return Outcome::NotParsed;
}

void FastRecordReader::release() {
    if (paddedSize > kKeptBytes) {
        padded.reset();
        paddedSize = 0;
    }
    if (parser.capacity() > kKeptBytes) parser = simdjson::dom::parser();
    index.release();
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
