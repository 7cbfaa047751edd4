// The same record read through both views, value by value: JsonView over
// jsoncpp's tree and FastView over the fast reader's index must show the
// same types, texts, elements and members, a member looked up by name (a
// RecordKeys name or any other) as well as visited. Used by the fast-path
// tests and the differential fuzz target; needs no test framework.
#ifndef KELVO_VIEW_COMPARISON_H
#define KELVO_VIEW_COMPARISON_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapping/RecordValues.h"

namespace kelvo_test {

// Empty when the two views read the same; else the path of the first
// difference and what differs.
inline std::string viewDifference(const JsonView& json, const FastView& fast, const std::string& path = "$") {
    if (static_cast<bool>(json) != static_cast<bool>(fast)) return path + ": present in one view only";
    if (!json) return "";
    if (json.isObject() != fast.isObject() || json.isArray() != fast.isArray()) return path + ": types differ";
    if (json.isArray()) {
        if (json.isEmptyArray() != fast.isEmptyArray()) return path + ": emptiness differs";
        std::vector<JsonView> jsonElements;
        std::vector<FastView> fastElements;
        json.forEachElement([&](const JsonView& element) { jsonElements.push_back(element); });
        fast.forEachElement([&](const FastView& element) { fastElements.push_back(element); });
        if (jsonElements.size() != fastElements.size()) return path + ": element counts differ";
        for (size_t i = 0; i < jsonElements.size(); ++i) {
            const std::string difference =
                viewDifference(jsonElements[i], fastElements[i], path + "[" + std::to_string(i) + "]");
            if (!difference.empty()) return difference;
        }
        return "";
    }
    if (json.isObject()) {
        std::vector<std::pair<std::string, JsonView>> jsonMembers;
        std::vector<std::pair<std::string, FastView>> fastMembers;
        json.forEachMember([&](std::string_view name, const JsonView& value) { jsonMembers.emplace_back(name, value); });
        fast.forEachMember([&](std::string_view name, const FastView& value) { fastMembers.emplace_back(name, value); });
        if (jsonMembers.size() != fastMembers.size()) return path + ": member counts differ";
        for (size_t i = 0; i < jsonMembers.size(); ++i) {
            const std::string& name = jsonMembers[i].first;
            if (name != fastMembers[i].first) return path + ": member names differ at " + std::to_string(i);
            std::string difference = viewDifference(jsonMembers[i].second, fastMembers[i].second, path + "." + name);
            if (difference.empty())
                difference = viewDifference(json.member(name.c_str()), fast.member(name.c_str()),
                                            path + ".member(" + name + ")");
            if (!difference.empty()) return difference;
        }
        // Names looked up that may be absent: numbered ones, others, none.
        for (const char* name : {"appkey", "value", "name", "time_begin", "HTTP_LOMARIS_TRANSACTIONNAME", "unlisted",
                                 "valu", "values", ""}) {
            const std::string difference =
                viewDifference(json.member(name), fast.member(name), path + ".member(" + name + ")");
            if (!difference.empty()) return difference;
        }
        return "";
    }
    std::string jsonText;
    std::string fastText;
    RecordValues::scalarText(json, jsonText);
    RecordValues::scalarText(fast, fastText);
    return jsonText == fastText ? "" : path + ": texts differ";
}

}  // namespace kelvo_test

#endif
