#include "mapping/LayerMapping.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "mapping/LayerDTO.h"
#include "mapping/RecordValues.h"

using org::kelvo::buffer::Layer;
using org::kelvo::buffer::LayerDetail;
using org::kelvo::buffer::Transaction;
using namespace RecordValues;
namespace Keys = RecordKeys;

namespace {

// The figures every summed layer carries.
struct LayerFigures {
    int64_t count;
    int64_t max;
    int64_t min;
    int64_t avg;
};

template <typename View>
LayerFigures readFigures(const View& layer) {
    return LayerFigures{int64(layer, Keys::calls_count, "0"), int64(layer, Keys::global_max_exec_duration, "0"),
                        int64(layer, Keys::global_min_exec_duration, "0"),
                        int64(layer, Keys::global_avg_exec_duration, "0")};
}

// The count fields are 32-bit: a sum that does not fit keeps its low 32 bits,
// as storing a 64-bit number into the field would.
int32_t low32(__int128 value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Mean of the earlier layers' calls and this layer's, truncated toward zero.
// It is computed exactly in 128 bits (no product or sum of 64-bit figures
// can overflow there) and saturated at the 64-bit limits, so hostile figures
// give an extreme mean rather than undefined behaviour.
int64_t runningMean(int32_t previousCount, int64_t previousMean, const LayerFigures& layer) {
    const __int128 calls = static_cast<__int128>(previousCount) + layer.count;
    if (calls <= 0) return 0;
    const __int128 mean =
        (static_cast<__int128>(previousMean) * previousCount + static_cast<__int128>(layer.avg) * layer.count) / calls;
    if (mean > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (mean < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(mean);
}

// The groups of a generic layer's calls, one per call code, in the order the
// codes first occur. The few codes of an ordinary layer are compared one by
// one, which takes no allocation; past kFew they are all indexed by code.
struct CallGroups {
    static constexpr size_t kFew = 16;
    LayerDetail* few[kFew];
    size_t count = 0;
    std::map<LayerDTO, LayerDetail*> many;  // every group, once there are more than kFew
};

// The group of `code`, added to `layer` (with the code and no call yet) when
// the code is new.
LayerDetail* groupOf(CallGroups& groups, Layer* layer, const std::string& code) {
    if (groups.many.empty()) {
        for (size_t i = 0; i < groups.count; ++i)
            if (groups.few[i]->code() == code) return groups.few[i];
        if (groups.count < CallGroups::kFew) {
            LayerDetail* added = layer->add_calls();
            added->set_code(code);
            groups.few[groups.count++] = added;
            return added;
        }
        for (size_t i = 0; i < groups.count; ++i) {
            LayerDTO known;
            known.setCode(groups.few[i]->code());
            groups.many.emplace(std::move(known), groups.few[i]);
        }
    }
    LayerDTO key;
    key.setCode(code);
    LayerDetail*& detail = groups.many[key];
    if (detail == nullptr) {
        detail = layer->add_calls();
        detail->set_code(code);
    }
    return detail;
}

// Texts go straight into their fields, whose room the message a record is
// mapped into keeps from record to record: a setter given a pointer and a
// length would make a string of them first.

// The text of the node's first parameter, when it has one (a view that
// lasts as long as the record and `storage`).
template <typename View>
bool firstParameter(const View& node, std::string_view& value, std::string& storage) {
    const View parameter = firstObject(array(node, Keys::params));
    if (!parameter) return false;
    value = textView(parameter, Keys::value, "", storage);
    return true;
}

// A node time, nothing when the probe sent "-1" (no time).
template <typename View>
bool nodeTime(const View& node, RecordKeys::Key key, int64_t& time) {
    std::string storage;
    const std::string_view value = textView(node, key, "-1", storage);
    if (value == "-1") return false;
    time = decimal(value);
    return true;
}

// The collector still reads the database and web-service figures that the
// schema marks deprecated, so the two summed layers fill them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

template <typename View>
void mapSqlLayer(const View& layer, Transaction* transaction) {
    const LayerFigures figures = readFigures(layer);
    const int32_t previousCount = transaction->has_dbquerycount() ? transaction->dbquerycount() : 0;
    const int64_t previousMean = transaction->has_dbqueryavg() ? transaction->dbqueryavg() : 0;
    const int64_t mean = runningMean(previousCount, previousMean, figures);

    transaction->set_dbcnxcount(low32(int64(layer, Keys::connection_count, "0")));
    transaction->set_dbcnxavg(int64(layer, Keys::connection_avg, "0"));
    transaction->set_dbquerycount(low32(static_cast<__int128>(previousCount) + figures.count));
    transaction->set_dbquerymax(transaction->has_dbquerymax() && transaction->dbquerymax() > figures.max
                                    ? transaction->dbquerymax()
                                    : figures.max);
    transaction->set_dbquerymin(transaction->has_dbquerymin() && transaction->dbquerymin() < figures.min
                                    ? transaction->dbquerymin()
                                    : figures.min);
    transaction->set_dbqueryavg(mean);

    std::string storage;
    std::string_view statement;
    forEachObject(array(layer, Keys::nodes), [&](const View& node) {
        if (!firstParameter(node, statement, storage)) return;
        auto* request = transaction->add_sqlrequests();
        request->mutable_sql()->assign(statement.data(), statement.size());
        const std::string_view connection = textView(node, Keys::connection, "", storage);
        if (!connection.empty()) request->mutable_serverurl()->assign(connection.data(), connection.size());
        int64_t time;
        if (nodeTime(node, Keys::time_begin, time)) request->set_starttime(time);
        if (nodeTime(node, Keys::time_end, time)) request->set_endtime(time);
    });
}

template <typename View>
void mapWsLayer(const View& layer, Transaction* transaction) {
    const LayerFigures figures = readFigures(layer);
    const int32_t previousCount = transaction->has_wscount() ? transaction->wscount() : 0;
    const int64_t previousMean = transaction->has_wsavg() ? transaction->wsavg() : 0;
    const int64_t mean = runningMean(previousCount, previousMean, figures);

    transaction->set_wscount(low32(static_cast<__int128>(previousCount) + figures.count));
    transaction->set_wsmax(transaction->has_wsmax() && transaction->wsmax() > figures.max ? transaction->wsmax()
                                                                                            : figures.max);
    transaction->set_wsmin(transaction->has_wsmin() && transaction->wsmin() < figures.min ? transaction->wsmin()
                                                                                            : figures.min);
    transaction->set_wsavg(mean);

    std::string storage;
    std::string_view url;
    forEachObject(array(layer, Keys::nodes), [&](const View& node) {
        if (!firstParameter(node, url, storage)) return;
        auto* request = transaction->add_wsrequests();
        request->mutable_url()->assign(url.data(), url.size());
        int64_t time;
        if (nodeTime(node, Keys::time_begin, time)) request->set_starttime(time);
        if (nodeTime(node, Keys::time_end, time)) request->set_endtime(time);
    });
}

#pragma GCC diagnostic pop

template <typename View>
void mapExceptionLayer(const View& layer, Transaction* transaction) {
    std::string storage;
    std::string_view message;
    forEachObject(array(layer, Keys::nodes), [&](const View& node) {
        if (!firstParameter(node, message, storage)) return;
        auto* error = transaction->add_errors();
        error->mutable_message()->assign(message.data(), message.size());
        int64_t time;
        if (nodeTime(node, Keys::time_begin, time)) error->set_starttime(time);
    });
}

template <typename View>
void mapGenericLayer(const View& layer, Transaction* transaction) {
    const int64_t calls = int64(layer, Keys::calls_count, "0");
    if (calls <= 0) return;

    Layer* mapped = transaction->add_layers();
    std::string nameStorage;
    const std::string_view name = textView(layer, Keys::name, "", nameStorage);
    mapped->mutable_layername()->assign(name.data(), name.size());
    mapped->set_count(calls);
    mapped->set_max(int64(layer, Keys::global_max_exec_duration, "0"));
    mapped->set_min(int64(layer, Keys::global_min_exec_duration, "0"));
    mapped->set_time(int64(layer, Keys::total_exec_duration, "0"));

    // One LayerDetail per call code, in the order the codes first occur; it
    // keeps the count of its calls and the figures of the last one.
    CallGroups groups;
    std::string code;
    std::string callStorage;
    std::string classStorage;
    forEachObject(array(layer, Keys::nodes), [&](const View& node) {
        // Division first, so even the extreme times cannot overflow.
        const int64_t minute = int64(node, Keys::time_begin, "0") / 60000 * 60000;
        std::string_view callText;
        if (!firstParameter(node, callText, callStorage)) callText = textView(node, Keys::name, "", callStorage);
        const std::string_view className = textView(node, Keys::class_name, "", classStorage);
        code.clear();
        if (!className.empty()) code.append(className.data(), className.size()).append("::");
        code.append(callText.data(), callText.size());
        const int64_t duration = int64(node, Keys::time_duration, "0");

        LayerDetail* detail = groupOf(groups, mapped, code);
        detail->set_count(detail->count() + 1);
        detail->set_timestamp(minute);
        detail->set_time(duration);
        detail->set_max(duration);
        detail->set_min(duration);
    });
}

}  // namespace

template <typename View>
void mapLayers(const View& layers, Transaction* transaction) {
    std::string storage;
    forEachObject(layers, [&](const View& layer) {
        const std::string_view type = textView(layer, Keys::type, "no-type", storage);
        if (type == "sql")
            mapSqlLayer(layer, transaction);
        else if (type == "ws")
            mapWsLayer(layer, transaction);
        else if (type == "exception")
            mapExceptionLayer(layer, transaction);
        else
            mapGenericLayer(layer, transaction);
    });
}

template void mapLayers<JsonView>(const JsonView&, Transaction*);
template void mapLayers<FastView>(const FastView&, Transaction*);
