// The status endpoint's texts: every metric in the exposition format with
// its HELP and TYPE, values taken from the counters, and the health verdict.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "operations/AgentCounters.h"
#include "operations/StatusReport.h"

TEST(StatusReport, MetricsAreWellFormedAndCarryTheCounters) {
    AgentCounters counters;
    counters.received = 7;
    counters.received_bytes = 1234;
    counters.mapped = 4;
    counters.skipped = 1;
    counters.rejected = 2;
    counters.dropped_too_large = 3;
    counters.dropped_queue_full = 5;
    counters.batches_sent = 9;
    counters.batches_failed = 6;
    counters.queued = 11;
    counters.queued_bytes = 99;
    counters.open_connections = 2;
    counters.last_upload_millis = 1733997600123;
    counters.batches_kept = 4;
    counters.batches_recovered = 1;
    counters.batches_retried = 5;
    counters.batches_sent_after_retry = 3;
    counters.batches_refused = 2;
    counters.batches_dropped_full = 1;
    counters.retry_batches = 2;
    counters.retry_buffer_bytes = 300;
    counters.spool_bytes = 4096;
    counters.batches_made = 12;
    counters.batches_spilled = 7;
    counters.batches_lost_at_stop = 1;
    counters.records_recovered = 8;
    counters.records_sent = 40;
    counters.records_failed = 6;
    counters.delivery_batches = 3;
    counters.delivery_records = 13;
    counters.retry_records = 14;
    counters.spool_batches = 5;
    counters.spool_records = 15;

    const std::string text = StatusReport::metrics(counters);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ('\n', text.back());

    // Each metric name gets one HELP and one TYPE line, both before its
    // first sample; counters end in _total; samples are "name[{labels}] value".
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, std::string> samples;  // name with labels -> value
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, name, rest;
        words >> first;
        if (first == "#") {
            std::string kind;
            words >> kind >> name >> rest;
            ASSERT_EQ(0u, name.rfind("kelvo_agent_", 0)) << line;
            if (kind == "HELP") {
                EXPECT_TRUE(helped.insert(name).second) << line;
            } else {
                ASSERT_EQ("TYPE", kind) << line;
                EXPECT_TRUE(types.emplace(name, rest).second) << line;
                EXPECT_TRUE(helped.count(name)) << line;
                if (rest == "counter") EXPECT_EQ("_total", name.substr(name.size() - 6)) << line;
                else EXPECT_EQ("gauge", rest) << line;
            }
            continue;
        }
        words >> rest;
        const std::string bare = first.substr(0, first.find('{'));
        EXPECT_TRUE(types.count(bare)) << "sample before its TYPE: " << line;
        EXPECT_TRUE(samples.emplace(first, rest).second) << line;
    }

    const std::map<std::string, std::string> expected = {
        {"kelvo_agent_messages_received_total", "7"},
        {"kelvo_agent_message_bytes_received_total", "1234"},
        {"kelvo_agent_messages_mapped_total", "4"},
        {"kelvo_agent_messages_skipped_total", "1"},
        {"kelvo_agent_messages_rejected_total", "2"},
        {"kelvo_agent_messages_dropped_total{reason=\"too_large\"}", "3"},
        {"kelvo_agent_messages_dropped_total{reason=\"queue_full\"}", "5"},
        {"kelvo_agent_messages_stored_offline_total", "0"},
        {"kelvo_agent_connections_refused_total", "0"},
        {"kelvo_agent_batches_sent_total", "9"},
        {"kelvo_agent_batches_failed_total", "6"},
        {"kelvo_agent_batches_kept_total", "4"},
        {"kelvo_agent_batches_recovered_total", "1"},
        {"kelvo_agent_batches_retried_total", "5"},
        {"kelvo_agent_batches_sent_after_retry_total", "3"},
        {"kelvo_agent_batches_dropped_total{reason=\"refused\"}", "2"},
        {"kelvo_agent_batches_dropped_total{reason=\"buffer_full\"}", "1"},
        {"kelvo_agent_batches_dropped_total{reason=\"bad_spool_file\"}", "0"},
        {"kelvo_agent_batches_dropped_total{reason=\"not_kept_at_stop\"}", "1"},
        {"kelvo_agent_batches_made_total", "12"},
        {"kelvo_agent_batches_spilled_total", "7"},
        {"kelvo_agent_records_recovered_total", "8"},
        {"kelvo_agent_records_sent_total", "40"},
        {"kelvo_agent_records_failed_total", "6"},
        {"kelvo_agent_delivery_batches", "3"},
        {"kelvo_agent_delivery_records", "13"},
        {"kelvo_agent_retry_records", "14"},
        {"kelvo_agent_spool_batches", "5"},
        {"kelvo_agent_spool_records", "15"},
        {"kelvo_agent_retry_batches", "2"},
        {"kelvo_agent_retry_buffer_bytes", "300"},
        {"kelvo_agent_spool_bytes", "4096"},
        {"kelvo_agent_queued_messages", "11"},
        {"kelvo_agent_queued_bytes", "99"},
        {"kelvo_agent_open_connections", "2"},
        {"kelvo_agent_failed_cycles_in_row", "0"},
        {"kelvo_agent_last_upload_timestamp_seconds", "1733997600.123"},
        {"kelvo_agent_build_info{version=\"4.0.2\"}", "1"},
    };
    EXPECT_EQ(expected, samples);
}

TEST(StatusReport, HealthFailsAfterThreeCyclesWithoutDeliveryAndWhileStopping) {
    struct Case {
        int64_t failedInRow;
        bool stopping;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {0, false, 200, "{\"status\":\"ok\"}"},
        {2, false, 200, "{\"status\":\"ok\"}"},
        {3, false, 503, "{\"status\":\"failing\",\"reason\":\"no batch delivered in the last 3 send cycles\"}"},
        {40, false, 503, "{\"status\":\"failing\",\"reason\":\"no batch delivered in the last 40 send cycles\"}"},
        {0, true, 503, "{\"status\":\"stopping\"}"},
        {5, true, 503, "{\"status\":\"stopping\"}"},
    };
    for (const Case& c : cases) {
        AgentCounters counters;
        counters.failed_cycles_in_row = c.failedInRow;
        const StatusReport::Health health = StatusReport::health(counters, c.stopping);
        EXPECT_EQ(c.status, health.status) << c.failedInRow << " " << c.stopping;
        EXPECT_EQ(c.body, health.body) << c.failedInRow << " " << c.stopping;
    }
}
