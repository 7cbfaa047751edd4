// A record's "layers" onto its Transaction: summed database and web-service
// figures, exception errors and generic layers grouped by call code.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "mapping/LayerDTO.h"
#include "support/MapperHarness.h"

// The collector reads the deprecated database and web-service fields.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using kelvo_test::record;
using kelvo_test::MapperHarness;
using org::kelvo::buffer::Transaction;

namespace {

// Splices `layers` into the record as raw JSON, so callers pass the whole array with its brackets.
// The default status "200" adds no error of its own, which is why a test that wants the status
// error ahead of its layers passes "500". The harness is the caller's, so one test can map several
// records through it in turn.
Transaction withLayers(MapperHarness& h, const std::string& layers, const char* status = "200") {
    return h.transactionOf(record({{"status_code", status}}, "\"layers\":" + layers));
}

// The figures go in as quoted JSON strings, so a case can pass text that is no number or is out of
// range. `nodes` is the exception: it is inserted unquoted and has to be a complete JSON array.
// Mind the argument order, average, maximum, then minimum, since all are plain strings and a swap
// compiles.
std::string sqlLayer(const char* count, const char* avg, const char* max, const char* min, const char* cnx = "0",
                     const char* cnxAvg = "0", const std::string& nodes = "[]") {
    return std::string(R"({"type":"sql","calls_count":")") + count + R"(","global_avg_exec_duration":")" + avg +
           R"(","global_max_exec_duration":")" + max + R"(","global_min_exec_duration":")" + min +
           R"(","connection_count":")" + cnx + R"(","connection_avg":")" + cnxAvg + R"(","nodes":)" + nodes + "}";
}

// Writes no "nodes" member at all, so a layer built here carries figures but no single requests.
std::string wsLayer(const char* count, const char* avg, const char* max = "0", const char* min = "0") {
    return std::string(R"({"type":"ws","calls_count":")") + count + R"(","global_avg_exec_duration":")" + avg +
           R"(","global_max_exec_duration":")" + max + R"(","global_min_exec_duration":")" + min + R"("})";
}

// Asks for presence rather than value: a field set to 0 would read the same as an unset one
// through its getter, but fails here.
void expectNoLayerFields(const Transaction& t) {
    EXPECT_FALSE(t.has_dbquerycount());
    EXPECT_FALSE(t.has_dbqueryavg());
    EXPECT_FALSE(t.has_dbcnxcount());
    EXPECT_FALSE(t.has_wscount());
    EXPECT_FALSE(t.has_wsavg());
    EXPECT_EQ(0, t.sqlrequests_size());
    EXPECT_EQ(0, t.wsrequests_size());
    EXPECT_EQ(0, t.layers_size());
    EXPECT_EQ(0, t.errors_size());
}

}  // namespace

TEST(LayerMapping, NoLayersSetsNoLayerField) {
    MapperHarness h;
    expectNoLayerFields(h.transactionOf(record({})));
    // An empty array has to leave the same trace as a missing "layers" member.
    expectNoLayerFields(withLayers(h, "[]"));
}

// Three nodes give two statements: the one with empty "params" is dropped, and of several params
// only the first value becomes the SQL text. The layer's own figures are copied as they stand and
// don't depend on how many nodes are kept.
TEST(LayerMapping, OneSqlLayerWithItsStatements) {
    MapperHarness h;
    Transaction t = withLayers(
        h, "[" +
               sqlLayer("3", "10", "20", "5", "2", "7",
                        R"([{"time_begin":"1000","time_end":"1004","connection":"db1:3306/shop",)"
                        R"("params":[{"value":"SELECT 1"},{"value":"ignored"}]},)"
                        R"({"time_begin":"1005","time_end":"1006","params":[]},)"
                        R"({"time_begin":"-1","time_end":"-1","connection":"","params":[{"value":"SELECT 2"}]}])") +
               "]");
    EXPECT_EQ(3, t.dbquerycount());
    EXPECT_EQ(10, t.dbqueryavg());
    EXPECT_EQ(20, t.dbquerymax());
    EXPECT_EQ(5, t.dbquerymin());
    EXPECT_EQ(2, t.dbcnxcount());
    EXPECT_EQ(7, t.dbcnxavg());
    ASSERT_EQ(2, t.sqlrequests_size());
    EXPECT_EQ("SELECT 1", t.sqlrequests(0).sql());
    EXPECT_EQ("db1:3306/shop", t.sqlrequests(0).serverurl());
    EXPECT_EQ(1000, t.sqlrequests(0).starttime());
    EXPECT_EQ(1004, t.sqlrequests(0).endtime());
    EXPECT_EQ("SELECT 2", t.sqlrequests(1).sql());
    // An empty connection and times of "-1" mean unknown, so the fields stay unset instead of
    // holding "" or -1.
    EXPECT_FALSE(t.sqlrequests(1).has_serverurl());
    EXPECT_FALSE(t.sqlrequests(1).has_starttime());
    EXPECT_FALSE(t.sqlrequests(1).has_endtime());
}

// Means are weighted by call count: for the database (2*10 + 1*40) / 3 = 20, for web services
// (1*100 + 3*20) / 4 = 40. Maximum and minimum are taken across the layers of the type, while the
// connection figures are neither summed nor averaged. The two types are interleaved to show that
// their totals stay apart.
TEST(LayerMapping, SqlAndWsLayersOfOneRecordCombine) {
    MapperHarness h;
    Transaction t = withLayers(
        h, "[" + sqlLayer("2", "10", "20", "5", "1", "3") + "," + wsLayer("1", "100", "100", "100") + "," +
               sqlLayer("1", "40", "30", "8", "4", "9") + "," + wsLayer("3", "20", "50", "2") + "]");
    EXPECT_EQ(3, t.dbquerycount());
    EXPECT_EQ(20, t.dbqueryavg());
    EXPECT_EQ(30, t.dbquerymax());
    EXPECT_EQ(5, t.dbquerymin());
    EXPECT_EQ(4, t.dbcnxcount());  // the last database layer's
    EXPECT_EQ(9, t.dbcnxavg());
    EXPECT_EQ(4, t.wscount());
    EXPECT_EQ(40, t.wsavg());
    EXPECT_EQ(100, t.wsmax());
    EXPECT_EQ(2, t.wsmin());

    // The figures combine the layers of one record, never the records of a batch.
    Transaction next = withLayers(h, "[" + sqlLayer("1", "7", "7", "7") + "]");
    // Mapped through the same harness as the record before it; totals left over from that record
    // would give 4 calls here instead of 1.
    EXPECT_EQ(1, next.dbquerycount());
    EXPECT_EQ(7, next.dbqueryavg());
}

// With a total of 0 calls there is nothing to divide by, so the mean is 0 and not the layer's
// stated 10. The fields are still set and the statement is still kept, unlike a generic layer
// without calls, which is left out entirely.
TEST(LayerMapping, SqlLayerWithoutCallsStillSetsItsFiguresAndStatements) {
    MapperHarness h;
    Transaction t = withLayers(
        h, "[" + sqlLayer("0", "10", "0", "0", "0", "0", R"([{"params":[{"value":"SELECT 1"}]}])") + "]");
    EXPECT_TRUE(t.has_dbquerycount());
    EXPECT_EQ(0, t.dbquerycount());
    EXPECT_TRUE(t.has_dbqueryavg());
    EXPECT_EQ(0, t.dbqueryavg());
    EXPECT_EQ(1, t.sqlrequests_size());
}

TEST(LayerMapping, RunningMeansOnHostileFiguresSaturateInsteadOfOverflowing) {
    // Each case is two layers of one type; the mean is exact in 128 bits and
    // saturated at the 64-bit limits, and the count keeps its low 32 bits.
    struct Case {
        // Inputs are text, as in a record, so that values beyond 64 bits, empty strings and words
        // can be tried; the last two count as 0.
        const char* count1;
        const char* avg1;
        const char* count2;
        const char* avg2;
        // Only 32 bits wide: 4294967296 is 2^32, whose low 32 bits are 0, so adding a second layer
        // of 1 call gives 1. Likewise -9223372036854775808 has only zeros there and leaves a count
        // of 3 unchanged, though the expected mean is then 0 and not the first layer's 10.
        int32_t count;
        int64_t mean;
    } cases[] = {
        {"1", "9223372036854775807", "1", "9223372036854775807", 2, INT64_MAX},
        {"1", "-9223372036854775808", "1", "-9223372036854775808", 2, INT64_MIN},
        {"2", "9223372036854775807", "-1", "-9223372036854775808", 1, INT64_MAX},
        // The first count keeps its low 32 bits (-1), so the second layer
        // brings the count to 0, and with it the mean.
        {"99999999999999999999", "99999999999999999999", "1", "0", 0, 0},
        {"3", "10", "-9223372036854775808", "5", 3, 0},
        {"abc", "10", "", "x", 0, 0},
        {"4294967296", "1", "1", "1", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.count1) + "/" + c.avg1 + " then " + c.count2 + "/" + c.avg2);
        MapperHarness h;
        // The average doubles as maximum and minimum to fill the arguments; only count and mean
        // are checked.
        Transaction sql = withLayers(h, "[" + sqlLayer(c.count1, c.avg1, c.avg1, c.avg1) + "," +
                                            sqlLayer(c.count2, c.avg2, c.avg2, c.avg2) + "]");
        // The same figures as web-service layers: both types have to follow the same arithmetic.
        Transaction ws = withLayers(h, "[" + wsLayer(c.count1, c.avg1) + "," + wsLayer(c.count2, c.avg2) + "]");
        EXPECT_EQ(c.count, sql.dbquerycount());
        EXPECT_EQ(c.mean, sql.dbqueryavg());
        EXPECT_EQ(c.count, ws.wscount());
        EXPECT_EQ(c.mean, ws.wsavg());
    }
}

// The status error comes first, then one error per exception node in node order. The node with
// empty "params" has no message and is skipped, so three nodes and the status make three errors.
// The layer's "calls_count" of 9 plays no part in that.
TEST(LayerMapping, ExceptionLayersFollowTheStatusError) {
    MapperHarness h;
    Transaction t = withLayers(h,
                               R"([{"type":"exception","calls_count":"9","nodes":[)"
                               R"({"time_begin":"1500","params":[{"value":"PDOException: gone away"}]},)"
                               R"({"params":[]},)"
                               R"({"time_begin":"-1","params":[{"value":"RuntimeException"}]}]}])",
                               "500");
    ASSERT_EQ(3, t.errors_size());
    EXPECT_EQ("Http status: 500", t.errors(0).message());
    EXPECT_EQ("PDOException: gone away", t.errors(1).message());
    EXPECT_EQ(1500, t.errors(1).starttime());
    EXPECT_EQ("RuntimeException", t.errors(2).message());
    EXPECT_FALSE(t.errors(2).has_starttime());
    EXPECT_FALSE(t.has_dbquerycount());
    // Exception layers become errors only and are not repeated as generic layers.
    EXPECT_EQ(0, t.layers_size());
}

// A call's code is class name and first param joined by "::", else its "name", else empty. Calls
// with equal codes share a group even when their minutes differ, and groups stand in order of
// first occurrence.
TEST(LayerMapping, GenericLayerGroupsCallsByCode) {
    MapperHarness h;
    Transaction t = withLayers(h,
                               R"([{"type":"cache","name":"db-cache","calls_count":"4",)"
                               R"("global_max_exec_duration":"9","global_min_exec_duration":"1","total_exec_duration":"15",)"
                               R"("nodes":[)"
                               R"({"class_name":"Cache","time_begin":"120500","time_duration":"3","params":[{"value":"get"}]},)"
                               R"({"name":"warmup","time_begin":"61000","time_duration":"2","connection":"redis:6379"},)"
                               R"({"class_name":"Cache","time_begin":"61000","time_duration":"9","params":[{"value":"get"}]},)"
                               R"({"time_duration":"1"}]}])");
    ASSERT_EQ(1, t.layers_size());
    const auto& layer = t.layers(0);
    EXPECT_EQ("db-cache", layer.layername());
    EXPECT_EQ(4, layer.count());
    EXPECT_EQ(9, layer.max());
    EXPECT_EQ(1, layer.min());
    EXPECT_EQ(15, layer.time());
    EXPECT_FALSE(layer.has_errors());
    ASSERT_EQ(3, layer.calls_size());
    EXPECT_EQ("Cache::get", layer.calls(0).code());
    EXPECT_EQ(2, layer.calls(0).count());
    // Start times are cut to the whole minute in milliseconds: 120500 becomes 120000 and 61000
    // becomes 60000. The group shows the later call's minute.
    EXPECT_EQ(60000, layer.calls(0).timestamp());
    // Time, maximum and minimum are those of the group's last call: 9, where a sum would be 12 and
    // a true minimum 3. Only the count accumulates.
    EXPECT_EQ(9, layer.calls(0).time());
    EXPECT_EQ(9, layer.calls(0).max());
    EXPECT_EQ(9, layer.calls(0).min());
    EXPECT_EQ("warmup", layer.calls(1).code());
    EXPECT_EQ(1, layer.calls(1).count());
    EXPECT_EQ(60000, layer.calls(1).timestamp());
    EXPECT_EQ("", layer.calls(2).code());
    // A call with neither name nor class still forms a group, whose empty code is set explicitly;
    // without a start time its timestamp is 0.
    EXPECT_TRUE(layer.calls(2).has_code());
    EXPECT_EQ(0, layer.calls(2).timestamp());
    EXPECT_EQ(1, layer.calls(2).time());
}

TEST(LayerMapping, AGenericLayerOfManyCodesKeepsOneGroupPerCode) {
    // Forty codes, each called twice, the second round in reverse order:
    // every call finds its group, whether there are few or many.
    std::string nodes;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) {
            // The second round runs from 39 down to 0, so a lookup that only tried the latest
            // group or relied on equal positions would fail.
            const int code = round == 0 ? i : 39 - i;
            nodes += R"({"name":"call)" + std::to_string(code) + R"(","time_duration":")" +
                     std::to_string(round * 100 + code) + R"("},)";
        }
    }
    // Drops the comma after the last node, which would make the array invalid JSON.
    nodes.pop_back();
    MapperHarness h;
    Transaction t = withLayers(h, R"([{"type":"cache","name":"many","calls_count":"80","nodes":[)" + nodes + "]}]");
    ASSERT_EQ(1, t.layers_size());
    const auto& calls = t.layers(0).calls();
    ASSERT_EQ(40, calls.size());
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("call" + std::to_string(i), calls[i].code());  // in the order of first occurrence
        EXPECT_EQ(2, calls[i].count());
        EXPECT_EQ(100 + i, calls[i].time());  // the last call's
    }
}

// Generic layers with a call count of 0 or below are skipped, nodes included. A layer without
// "type" counts as generic, and one without nodes is kept with no calls.
TEST(LayerMapping, GenericLayersWithoutCallsOrTypeAndExtremeTimes) {
    MapperHarness h;
    Transaction t = withLayers(h,
                               R"([{"type":"cache","name":"skipped","calls_count":"0","nodes":[{"name":"x"}]},)"
                               R"({"type":"cache","name":"negative","calls_count":"-3","nodes":[{"name":"x"}]},)"
                               R"({"name":"untyped","calls_count":"1","nodes":[)"
                               R"({"name":"a","time_begin":"-9223372036854775808"},)"
                               R"({"name":"b","time_begin":"-59999"},)"
                               R"({"name":"c","time_begin":"99999999999999999999"}]},)"
                               R"({"name":"untyped","calls_count":"1"}])");
    ASSERT_EQ(2, t.layers_size());  // two layers of one name stay two
    EXPECT_EQ("untyped", t.layers(0).layername());
    EXPECT_EQ("untyped", t.layers(1).layername());
    EXPECT_EQ(0, t.layers(1).calls_size());
    const auto& calls = t.layers(0).calls();
    ASSERT_EQ(3, calls.size());
    // Division truncates toward zero, so multiplying back can't leave the 64-bit range: the result
    // is -9223372036854720000.
    EXPECT_EQ(INT64_MIN / 60000 * 60000, calls[0].timestamp());
    EXPECT_EQ(0, calls[1].timestamp());  // rounded toward zero
    // The start time is too large for 64 bits and is read as the maximum before being cut to the
    // minute, giving 9223372036854720000.
    EXPECT_EQ(INT64_MAX / 60000 * 60000, calls[2].timestamp());
}

// The key holds the code alone; that calls of one code in different minutes
// make one group is checked on the mapped layer (GenericLayerGroupsCallsByCode).
TEST(LayerMapping, LayerDTOOrdersByCodeDescending) {
    LayerDTO a, b, a2;
    a.setCode("a");
    b.setCode("b");
    a2.setCode("a");
    // The comparison is reversed: the greater code sorts first.
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    // Neither of two equal codes is less than the other, so an ordered container takes them for
    // the same key.
    EXPECT_FALSE(a < a2);
    EXPECT_FALSE(a2 < a);
    EXPECT_EQ("a", a.getCode());
}
