// RecordMapper: one parsed probe record onto its batch: the record's
// Transaction (request attributes, times, headers, query parameters, status,
// layers), its profiling samples as ThreadInfo entries, and the copies of the
// name dictionaries: after every record, or once per batch after its last
// record (see DictionaryCopy). Owns what the mapping keeps from record to
// record: the request-uuid table; the two name dictionaries belong to the
// agent and are handed in.
//
// Works on a record that is already parsed and a batch that already exists,
// so it can be tested and fuzzed without a thread, a queue or an upload. The
// record is read through a view (RecordValues.h): JsonView for jsoncpp's
// tree, FastView for simdjson's; the same record gives the same batch bytes
// through either.
// Not thread safe: sender thread only.
#ifndef KELVO_RECORD_MAPPER_H
#define KELVO_RECORD_MAPPER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/DictionaryCopy.h"
#include "mapping/RequestUuidTable.h"
#include "rawdata.pb.h"

namespace Json {
class Value;
}
class JsonView;
class FastView;
class NameDictionary;

// Appends to `pieces` the parts of `text` between occurrences of `delimiter`,
// empty parts included: "a&" gives "a" and "". An empty text gives one empty
// part; an empty delimiter gives the whole text as one part. Pieces are
// strings, or views into `text`.
template <typename Piece>
void split(std::vector<Piece>& pieces, std::string_view text, std::string_view delimiter) {
    if (delimiter.empty()) {
        // Every position would match; one piece keeps the loop finite.
        pieces.emplace_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        const size_t found = text.find(delimiter, start);
        if (found == std::string_view::npos) break;
        pieces.emplace_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    pieces.emplace_back(text.substr(start));
}

// A record's top-level values, read and converted before its batch is
// chosen. The three views point into the parsed record and are absent when
// the key is absent or not of its JSON type.
template <typename View>
struct RecordFieldsOf {
    std::string userAgent;
    std::string remoteAddr;
    std::string requestMethod;
    std::string requestUri;  // after the "script_filename" fallback
    std::string session;
    std::string transactionName;
    std::string serverProtocol;
    std::string queryString;
    std::string scriptName;
    std::string timeBegin;  // kept as text: "-1" means no time
    std::string timeEnd;
    int64_t overhead = 0;
    int64_t memBegin = 0;
    int64_t memEnd = 0;
    std::string exceptionMessage;
    int32_t statusCode = -1;
    std::string appKey;
    std::string uuid;  // of requestUri
    View headers;    // an object
    View layers;     // a non-empty array
    View profiling;  // a non-empty array
};
using RecordFields = RecordFieldsOf<JsonView>;

class RecordMapper {
public:
    static constexpr const char* HTTP_KEY_USER_AGENT = "http.request.header.User-Agent";
    static constexpr const char* HTTP_KEY_LOMARIS = "http.request.header.lomaris-transactionname";

    // The dictionaries must outlive the mapper. `maxRequestUuids` bounds the
    // request-uuid table (max_request_uuids); `dictionaryCopy` says where the
    // dictionaries go in a batch (dictionary_copy).
    RecordMapper(NameDictionary& classes, NameDictionary& methods, size_t maxRequestUuids,
                 DictionaryCopy dictionaryCopy);
    RecordMapper(const RecordMapper&) = delete;
    RecordMapper& operator=(const RecordMapper&) = delete;

    // Reads the record's top-level values with their defaults; this also
    // gives the request URI its uuid, so a record that is skipped later
    // still registers its URI. `root` must stay alive while `record` is used.
    void readRecord(const Json::Value& root, RecordFields& record);
    // The same from any view of a record's root object (made for JsonView
    // and FastView). Every field of `record` is written, so the fields of
    // the last record can take the next one, their texts reusing their room.
    template <typename View>
    void readFields(const View& root, RecordFieldsOf<View>& record);

    // Fills `transaction` (new and empty, in `batch`) from the record, sets
    // the batch's heap memory, appends the record's ThreadInfo entries to the
    // batch, then, copying per record, a copy of both dictionaries.
    template <typename View>
    void fillTransaction(const RecordFieldsOf<View>& record, org::kelvo::buffer::RawData* batch,
                         org::kelvo::buffer::Transaction* transaction);

    // The dictionaries' sizes now; kept after a batch's last record so that
    // finishBatch can copy them as they stood then.
    DictionarySizes dictionarySizes() const;
    // Copying per batch, appends both dictionaries as they stood at `sizes`
    // to a batch that holds records; copying per record, nothing (each
    // record already brought its copy).
    void finishBatch(org::kelvo::buffer::RawData* batch, DictionarySizes sizes) const;
    DictionaryCopy dictionaryCopy() const { return copyMode; }

    // The uuid of the request URI `name`: the same one while the URI stays
    // among the maxRequestUuids most recently used. The reference is valid
    // until the next call.
    const std::string& get_or_generate_uuid(const std::string& name);
    // Ids of class and method names in the dictionaries.
    int get_class_id(const std::string& name);
    int get_method_id(const std::string& name);

    // Adds (key, value) to extendedCodes, and to reqHeaders unless
    // extendedOnly; nothing when either text is empty.
    static void define_http_info(org::kelvo::buffer::Transaction* transaction, std::string_view key,
                                 std::string_view value, bool extendedOnly);
    // respStatusCode = code; status KO above 399, else OK.
    static void define_http_status_code(org::kelvo::buffer::Transaction* transaction, int code);

private:
    RequestUuidTable requestUuids;
    NameDictionary& classes;  // not owned
    NameDictionary& methods;  // not owned
    DictionaryCopy copyMode;
    // The query string's parts and a part's pieces, kept from record to
    // record so that splitting them takes no allocation.
    std::vector<std::string_view> queryParts;
    std::vector<std::string_view> queryPieces;
};

#endif
