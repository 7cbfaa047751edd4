/*
 * Turns one parsed record into a transaction of a batch in two stages. readFields pulls the values
 * out of the record's view into a RecordFieldsOf, and fillTransaction writes them to the
 * transaction and the batch, handing layers to mapLayers and stack samples to mapProfiling. The
 * two name dictionaries are shared by reference and grow while samples are mapped, so they are
 * copied into the batch only afterwards: after each record, or once through finishBatch, depending
 * on copyMode.
 */
#include "mapping/RecordMapper.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/Logger.h"
#include "mapping/LayerMapping.h"
#include "mapping/NameDictionary.h"
#include "mapping/ProfilingMapping.h"
#include "mapping/RecordValues.h"

using org::kelvo::buffer::Param;
using org::kelvo::buffer::RawData;
using org::kelvo::buffer::Transaction;
using org::kelvo::buffer::Transaction_ReqMethod;

namespace {

namespace Keys = RecordKeys;

// The methods the schema knows, matched exactly; anything else leaves
// reqMethod unset.
bool requestMethod(const std::string& name, Transaction_ReqMethod* method) {
    // Built once, on the first call. The comparison is case-sensitive, so "get" matches no entry
    // and gives false.
    static const struct {
        const char* name;
        Transaction_ReqMethod method;
    } kMethods[] = {
        {"POST", Transaction::POST},       {"GET", Transaction::GET},         {"PUT", Transaction::PUT},
        {"DELETE", Transaction::DELETE},   {"HEAD", Transaction::HEAD},       {"CONNECT", Transaction::CONNECT},
        {"OPTIONS", Transaction::OPTIONS}, {"TRACE", Transaction::TRACE},
    };
    for (const auto& entry : kMethods) {
        if (name == entry.name) {
            *method = entry.method;
            return true;
        }
    }
    return false;
}

}  // namespace

// Both dictionaries are held by reference, since they cannot be copied, and must outlive the
// mapper.
RecordMapper::RecordMapper(NameDictionary& classes, NameDictionary& methods, size_t maxRequestUuids,
                           DictionaryCopy dictionaryCopy)
    : requestUuids(maxRequestUuids), classes(classes), methods(methods), copyMode(dictionaryCopy) {}

// Entries are only ever appended, so a pair of sizes marks a fixed prefix of each list: a class
// size of 3 stands for ids 1 to 3, whatever is added later.
DictionarySizes RecordMapper::dictionarySizes() const {
    return DictionarySizes{classes.entries().size(), methods.entries().size()};
}

// Does nothing when copying per record, because fillTransaction has then already put the
// dictionaries into the batch.
void RecordMapper::finishBatch(RawData* batch, DictionarySizes sizes) const {
    if (copyMode == DictionaryCopy::PerBatch) copyDictionaries(classes, methods, sizes, batch);
}

const std::string& RecordMapper::get_or_generate_uuid(const std::string& name) {
    return requestUuids.uuidOf(name);
}

// Not a pure lookup: a name not seen before is added and so grows the dictionary.
int RecordMapper::get_class_id(const std::string& name) { return classes.idOf(name); }

int RecordMapper::get_method_id(const std::string& name) { return methods.idOf(name); }

// A pair with an empty key or value is dropped, while a single space counts as text and is kept.
// With extendedOnly false the pair goes into both the extended codes and the request headers.
void RecordMapper::define_http_info(Transaction* transaction, std::string_view key, std::string_view value,
                                  bool extendedOnly) {
    if (key.empty() || value.empty()) return;
    // Each text is copied once, straight into the field (a setter would
    // make a string of it first).
    auto* code = transaction->add_extendedcodes();
    code->mutable_key()->assign(key.data(), key.size());
    code->mutable_value()->assign(value.data(), value.size());
    if (!extendedOnly) {
        Param* header = transaction->add_reqheaders();
        header->mutable_key()->assign(key.data(), key.size());
        header->mutable_value()->assign(value.data(), value.size());
    }
}

// 399 is still OK and 400 is KO; a status of -1 also counts as OK. fillTransaction tests the same
// limit to add an error, so the two must change together.
void RecordMapper::define_http_status_code(Transaction* transaction, int code) {
    transaction->set_respstatuscode(code);
    transaction->set_status(code > 399 ? Transaction::KO : Transaction::OK);
}

void RecordMapper::readRecord(const Json::Value& root, RecordFields& record) { readFields(JsonView(&root), record); }

// The record's headers, layers and profiling stay views of the parsed root, so the root has to
// live until fillTransaction has used them.
template <typename View>
void RecordMapper::readFields(const View& root, RecordFieldsOf<View>& record) {
    using namespace RecordValues;
    // "server_software", "server_name", "server_addr", "request_scheme" and
    // "time_duration" belong to the record but reach no field of the batch,
    // so they are not read at all.
    textInto(root, Keys::user_agent, " ", record.userAgent);
    textInto(root, Keys::remote_addr, " ", record.remoteAddr);
    // The view may point into this storage, so the storage must stay untouched until the script
    // file name is used as the fallback URI below.
    std::string scriptFilenameStorage;
    const std::string_view scriptFilename = textView(root, Keys::script_filename, " ", scriptFilenameStorage);
    textInto(root, Keys::request_method, " ", record.requestMethod);
    textInto(root, Keys::request_uri, " ", record.requestUri);
    textInto(root, Keys::session, "", record.session);

    const View headers = root.member(Keys::http_headers);
    // Headers that are not an object become an empty view, which tests false both here and in
    // fillTransaction.
    record.headers = headers.isObject() ? headers : View();
    if (record.headers)
        textInto(record.headers, Keys::HTTP_LOMARIS_TRANSACTIONNAME, "", record.transactionName);
    else
        record.transactionName.clear();

    // This fallback must come before the uuid lookup, which takes the final URI as its key. It
    // applies to an empty URI only; one holding a single space stays as it is.
    if (record.requestUri.empty()) record.requestUri.assign(scriptFilename.data(), scriptFilename.size());
    record.uuid = get_or_generate_uuid(record.requestUri);

    textInto(root, Keys::server_protocol, " ", record.serverProtocol);
    textInto(root, Keys::query_string, " ", record.queryString);
    textInto(root, Keys::script_name, " ", record.scriptName);
    // The times stay text here, so that fillTransaction can tell "-1", meaning no time, from a
    // number.
    textInto(root, Keys::time_begin, "-1", record.timeBegin);
    textInto(root, Keys::time_end, "-1", record.timeEnd);
    record.overhead = int64(root, Keys::overhead, "0");
    record.memBegin = int64(root, Keys::mem_begin, "0");
    record.memEnd = int64(root, Keys::mem_end, "0");
    textInto(root, Keys::exception_message, "", record.exceptionMessage);
    record.statusCode = int32(root, Keys::status_code, "-1");
    textInto(root, Keys::appkey, "-1", record.appKey);
    record.layers = array(root, Keys::layers);
    record.profiling = array(root, Keys::profiling);
}

template <typename View>
void RecordMapper::fillTransaction(const RecordFieldsOf<View>& record, RawData* batch, Transaction* transaction) {
    // The order of the steps is the order of the repeated fields on the wire.
    if (record.headers) {
        // In ascending byte order of the names, as jsoncpp keeps them.
        std::string storage;
        // A member without a scalar value gets an empty text, which define_http_info then drops.
        record.headers.forEachMember([&](std::string_view name, const View& member) {
            std::string_view value;
            if (!member.scalarView(value, storage)) value = std::string_view();
            define_http_info(transaction, name, value, true);
        });
    }

    if (!record.queryString.empty()) {
        // The two vectors are members so that their room is reused from record to record. Their
        // pieces are views into the query string, hence the copies into each parameter.
        queryParts.clear();
        split(queryParts, record.queryString, "&");
        for (const std::string_view part : queryParts) {
            queryPieces.clear();
            split(queryPieces, part, "=");
            Param* param = transaction->add_params();
            // Needs at least one piece from split. When "b=2=3" is split into three pieces, only
            // "b" and "2" are used; a part without "=" gets an empty value.
            param->mutable_key()->assign(queryPieces[0].data(), queryPieces[0].size());
            if (queryPieces.size() >= 2)
                param->mutable_value()->assign(queryPieces[1].data(), queryPieces[1].size());
            else
                param->mutable_value()->clear();
        }
        // What a hostile query string made them grow to goes with it.
        const size_t kKeptPieces = 1024;
        // Swapping with an empty vector releases the memory, which clear would keep. A capacity of
        // exactly 1024 is still kept.
        if (queryParts.capacity() > kKeptPieces) std::vector<std::string_view>().swap(queryParts);
        if (queryPieces.capacity() > kKeptPieces) std::vector<std::string_view>().swap(queryPieces);
    }

    transaction->set_code(record.requestUri);
    if (!record.session.empty()) transaction->set_sessionid(record.session);
    transaction->set_protocol(record.serverProtocol);
    transaction->set_uuid(record.uuid);
    transaction->set_userip(record.remoteAddr);
    transaction->set_cpuoverhead(record.overhead);

    // One heapMemory per batch: the batch's last record wins. The difference
    // is taken modulo 2^64, so hostile figures wrap instead of overflowing.
    auto* heap = batch->mutable_heapmemory();
    heap->set_starttime(record.memBegin);
    heap->set_endtime(record.memEnd);
    // With memBegin 100 and memEnd 40 the unsigned difference is 2^64 - 60, which the cast turns
    // into -60.
    heap->set_used(static_cast<int64_t>(static_cast<uint64_t>(record.memEnd) - static_cast<uint64_t>(record.memBegin)));

    // Compared as text before any conversion, so "-1" leaves the field unset instead of storing
    // -1.
    if (record.timeBegin != "-1") transaction->set_starttime(RecordValues::decimal(record.timeBegin));
    if (record.timeEnd != "-1") transaction->set_endtime(RecordValues::decimal(record.timeEnd));

    transaction->set_useragent(record.userAgent);
    // Unlike the record's own headers above, the user agent also becomes a request header.
    define_http_info(transaction, HTTP_KEY_USER_AGENT, record.userAgent, false);

    define_http_status_code(transaction, record.statusCode);
    if (record.statusCode > 399) {
        Logger::getInstance()->debug("http_status_code KO, http_code=%i, adds error to transaction",
                                     record.statusCode);
        // Added before mapLayers runs, so this error precedes those of the exception layers.
        auto* error = transaction->add_errors();
        if (!record.exceptionMessage.empty()) {
            error->set_message(record.exceptionMessage);
        } else {
            // The longest text is 13 characters plus a 10-digit status and the terminator, 24
            // bytes, so it is not cut off.
            char message[32];
            std::snprintf(message, sizeof message, "Http status: %i", record.statusCode);
            error->set_message(message);
        }
    }

    if (!record.transactionName.empty())
        define_http_info(transaction, HTTP_KEY_LOMARIS, record.transactionName, true);

    // Has no value until requestMethod returns true, so it must not be read otherwise.
    Transaction_ReqMethod method;
    // The collector still reads reqMethod, which the schema marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (requestMethod(record.requestMethod, &method)) transaction->set_reqmethod(method);
#pragma GCC diagnostic pop

    mapLayers(record.layers, transaction);
    // Must run before the copy below: it adds new names to the dictionaries, and a copy taken
    // earlier would lack names whose ids this record's frames use. Passing record.uuid gives the
    // samples the same uuid as the transaction.
    mapProfiling(record.profiling, record.uuid, batch, classes, methods);
    // Copying per record, the whole dictionaries after every record; per
    // batch, finishBatch adds them once when the batch is complete.
    if (copyMode == DictionaryCopy::PerRecord) copyDictionaries(classes, methods, batch);
}

// The template bodies are in this source file, so each view type used elsewhere needs its own
// instantiation here to link.
template void RecordMapper::readFields<JsonView>(const JsonView&, RecordFieldsOf<JsonView>&);
template void RecordMapper::readFields<FastView>(const FastView&, RecordFieldsOf<FastView>&);
template void RecordMapper::fillTransaction<JsonView>(const RecordFieldsOf<JsonView>&, RawData*, Transaction*);
template void RecordMapper::fillTransaction<FastView>(const RecordFieldsOf<FastView>&, RawData*, Transaction*);
