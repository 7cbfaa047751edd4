// Probe records for tests, written from a table of keys, and the pairs of a
// mapped transaction's repeated key/value fields, for comparisons.
#ifndef KELVO_RECORD_TEXT_H
#define KELVO_RECORD_TEXT_H

#include <json/value.h>
#include <json/writer.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rawdata.pb.h"

namespace kelvo_test {

// A record from a table of top-level keys and string values, always with a
// non-empty script name unless the table gives one.
inline std::string record(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Json::Value root(Json::objectValue);
    root["script_name"] = "/index.php";
    for (const auto& field : fields) root[field.first] = field.second;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

// The same with extra raw JSON members (layers, headers, profiling) spliced in.
inline std::string record(std::initializer_list<std::pair<const char*, const char*>> fields,
                          const std::string& rawMembers) {
    std::string text = record(fields);
    text.insert(text.size() - 1, "," + rawMembers);
    return text;
}

inline std::vector<std::pair<std::string, std::string>> keyValues(
    const google::protobuf::RepeatedPtrField<org::kelvo::buffer::KeyValue>& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : entries) out.emplace_back(entry.key(), entry.value());
    return out;
}

inline std::vector<std::pair<std::string, std::string>> params(
    const google::protobuf::RepeatedPtrField<org::kelvo::buffer::Param>& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : entries) out.emplace_back(entry.key(), entry.value());
    return out;
}

}  // namespace kelvo_test

#endif
