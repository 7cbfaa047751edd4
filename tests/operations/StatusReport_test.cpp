// The status endpoint's texts: every metric in the exposition format with
// its HELP and TYPE, values taken from the counters and the sender's
// stats, the process's own metrics, the README's table of metrics held to
// what is served, and the health verdict with its reasons.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "operations/AgentCounters.h"
#include "operations/SenderStats.h"
#include "operations/StatusReport.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"

namespace {

// A scrape read back: each metric's TYPE, and each sample's value by its
// name with labels. Checks the format on the way: one HELP and one TYPE per
// name, before its samples; counters end in _total; a histogram's samples
// are its _bucket, _sum and _count.
struct Scrape {
    // Keyed by the bare name on the TYPE line, so a histogram has one entry here although its
    // samples carry three suffixes.
    std::map<std::string, std::string> types;
    // Keyed by the name with its labels exactly as written, so two reasons of one counter are two
    // entries. The value stays text, which lets the tests hold its formatting too and not just its
    // number.
    std::map<std::string, std::string> samples;
};

// The metric a sample belongs to: its name without labels, and without the
// suffix of a histogram's series.
std::string metricOf(const std::string& sample, const std::map<std::string, std::string>& types) {
    // Without a brace, find gives npos and substr keeps the whole name.
    const std::string bare = sample.substr(0, sample.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string tail = suffix;
        // The size check comes first: it keeps the subtraction from wrapping below zero on a name
        // shorter than the suffix.
        if (bare.size() > tail.size() && bare.compare(bare.size() - tail.size(), tail.size(), tail) == 0) {
            const std::string base = bare.substr(0, bare.size() - tail.size());
            const auto type = types.find(base);
            // The suffix is dropped only when what is left was declared a histogram.
            // kelvo_agent_cycle_duration_seconds_bucket{le="0.5"} gives
            // kelvo_agent_cycle_duration_seconds, while a gauge or counter that merely ends in
            // _count keeps its full name.
            if (type != types.end() && type->second == "histogram") return base;
        }
    }
    return bare;
}

// Reads the text once from top to bottom, so each check sees only what came before the line. The
// checks are EXPECTs, since gtest's ASSERTs need a function returning void; after a failure the
// reading goes on, and for a repeated name or sample the first entry is the one kept.
Scrape readScrape(const std::string& text) {
    Scrape scrape;
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Words are split at white space, so a sample's name and labels are one word only while no
        // label value contains a space.
        std::istringstream words(line);
        std::string first, name, rest;
        words >> first;
        if (first == "#") {
            std::string kind;
            // Only one word is taken after the name: the whole type on a TYPE line, and on a HELP
            // line the first word of its text, which goes unused.
            words >> kind >> name >> rest;
            EXPECT_TRUE(name.rfind("kelvo_agent_", 0) == 0 || name.rfind("process_", 0) == 0) << line;
            if (kind == "HELP") {
                EXPECT_TRUE(helped.insert(name).second) << line;
                continue;
            }
            // Any other comment line fails here: after "#" only HELP and TYPE are accepted.
            EXPECT_EQ("TYPE", kind) << line;
            EXPECT_TRUE(scrape.types.emplace(name, rest).second) << line;
            EXPECT_TRUE(helped.count(name)) << line;
            if (rest == "counter") {
                // The suffix is six characters long, and a name with either accepted prefix has at
                // least eight, so the subtraction stays in range.
                EXPECT_EQ("_total", name.substr(name.size() - 6)) << line;
            } else {
                EXPECT_TRUE(rest == "gauge" || rest == "histogram") << line;
            }
            continue;
        }
        words >> rest;
        // The types hold only what was declared above this line, so a sample ahead of its TYPE is
        // caught. A blank line fails as well, as its empty name belongs to no metric.
        EXPECT_TRUE(scrape.types.count(metricOf(first, scrape.types))) << "sample before its TYPE: " << line;
        EXPECT_TRUE(scrape.samples.emplace(first, rest).second) << line;
    }
    return scrape;
}

}  // namespace

// Sets counters and stats by hand, renders them once and compares every sample as text. Counters
// left untouched must still be served, with the value 0.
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
    // Milliseconds here, seconds with three decimals in the text: 1733997600123 is served as
    // 1733997600.123.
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
    kelvo_test::FakeClock statsClock;
    SenderStats stats(statsClock);
    stats.uploadedBytes = 5555;
    // Set directly and not through a SenderStats::Cycle, whose end would put it back to 0 before
    // the metrics are rendered.
    stats.cycleRecords = 17;
    // 0.3 lies above the 0.25 bound and counts from 0.5 on; 7 counts from 10 on. The cumulative
    // buckets therefore read 0 at 0.25, 1 at 0.5 and at 5, 2 at 10 and at +Inf, and the sum is
    // 7.3.
    stats.cycleSeconds.observe(0.3);
    stats.cycleSeconds.observe(7);
    stats.uploadSeconds.observe(0.02);

    const std::string text = StatusReport::metrics(counters, stats);
    ASSERT_FALSE(text.empty());
    // The exposition format wants the last line ended too, and readScrape would not notice, as
    // getline accepts a last line without a newline. The check for empty text has to come first,
    // since back() needs a character.
    ASSERT_EQ('\n', text.back());
    const Scrape scrape = readScrape(text);

    // Only a few bounds of each histogram are listed, those on either side of the observed values.
    // The build_info row names the version, so it has to change along with it.
    std::map<std::string, std::string> expected = {
        {"kelvo_agent_messages_received_total", "7"},
        {"kelvo_agent_message_bytes_received_total", "1234"},
        {"kelvo_agent_messages_mapped_total", "4"},
        {"kelvo_agent_messages_skipped_total", "1"},
        {"kelvo_agent_messages_rejected_total", "2"},
        {"kelvo_agent_messages_dropped_total{reason=\"too_large\"}", "3"},
        {"kelvo_agent_messages_dropped_total{reason=\"queue_full\"}", "5"},
        {"kelvo_agent_messages_stored_offline_total", "0"},
        {"kelvo_agent_connections_refused_total", "0"},
        {"kelvo_agent_unfinished_messages_dropped_total", "0"},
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
        {"kelvo_agent_pending_bytes", "0"},
        {"kelvo_agent_failed_cycles_in_row", "0"},
        {"kelvo_agent_last_upload_timestamp_seconds", "1733997600.123"},
        {"kelvo_agent_build_info{version=\"4.0.2\"}", "1"},
        {"kelvo_agent_upload_bytes_total", "5555"},
        {"kelvo_agent_cycle_records", "17"},
        {"kelvo_agent_cycle_duration_seconds_bucket{le=\"0.25\"}", "0"},
        {"kelvo_agent_cycle_duration_seconds_bucket{le=\"0.5\"}", "1"},
        {"kelvo_agent_cycle_duration_seconds_bucket{le=\"5\"}", "1"},
        {"kelvo_agent_cycle_duration_seconds_bucket{le=\"10\"}", "2"},
        {"kelvo_agent_cycle_duration_seconds_bucket{le=\"+Inf\"}", "2"},
        {"kelvo_agent_cycle_duration_seconds_sum", "7.300000"},
        {"kelvo_agent_cycle_duration_seconds_count", "2"},
        {"kelvo_agent_upload_duration_seconds_bucket{le=\"0.01\"}", "0"},
        {"kelvo_agent_upload_duration_seconds_bucket{le=\"0.025\"}", "1"},
        {"kelvo_agent_upload_duration_seconds_sum", "0.020000"},
        {"kelvo_agent_upload_duration_seconds_count", "1"},
    };
    for (const auto& sample : expected) {
        const auto found = scrape.samples.find(sample.first);
        // Stops the test before the iterator is used below, and prints the whole text to show what
        // was served instead.
        ASSERT_NE(scrape.samples.end(), found) << sample.first << "\n" << text;
        EXPECT_EQ(sample.second, found->second) << sample.first;
    }
    // No sample of the agent's own beyond those.
    for (const auto& sample : scrape.samples) {
        // Buckets are exempt because the table lists only some of them, and the process_ metrics
        // because they are checked below. Any other new sample needs a row in the table above.
        if (sample.first.rfind("kelvo_agent_", 0) == 0 && sample.first.find("_bucket{") == std::string::npos) {
            EXPECT_TRUE(expected.count(sample.first)) << "unexpected sample " << sample.first;
        }
    }

    // The process's own, read at the scrape.
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"}) {
        // These figures vary from run to run, so only their presence and range can be checked. The
        // ASSERT keeps a missing one from being dereferenced.
        const auto found = scrape.samples.find(name);
        ASSERT_NE(scrape.samples.end(), found) << name << "\n" << text;
        EXPECT_GE(std::stod(found->second), 0) << name;
    }
    EXPECT_GT(std::stod(scrape.samples.at("process_resident_memory_bytes")), 0);
    // Above 2 because standard input, output and error normally take three descriptors already.
    EXPECT_GT(std::stod(scrape.samples.at("process_open_fds")), 2);
}

TEST(StatusReport, ReadmeTableListsEveryMetricWithItsType) {
    // The README's table under "## Status endpoint": rows of one or more
    // `name{labels}` in the first cell and the type in the second.
    const std::string readme = kelvo_test::readFile(std::string(KELVO_SOURCE_DIR) + "/README.md");
    // The newline in the pattern ties the heading to the start of a line. The ASSERT must precede
    // the cut below, as substr throws when it starts at npos.
    const size_t section = readme.find("\n## Status endpoint");
    ASSERT_NE(std::string::npos, section);
    // The search for the next heading starts one past this one so as not to find it again. A "###"
    // heading does not end the section, and if no "##" heading follows, the huge length is clamped
    // to the end of the file.
    std::istringstream lines(readme.substr(section, readme.find("\n## ", section + 1) - section));
    std::map<std::string, std::string> documented;
    std::string line;
    while (std::getline(lines, line)) {
        // Passes over prose, the table's header and its separator line, none of which open with a
        // backtick in the first cell.
        if (line.compare(0, 3, "| `") != 0) continue;
        const size_t bar = line.find(" |", 2);
        // For "| `a` | counter | text |" bar is 5 and next is 15, which gives the names "`a`" and
        // the type " counter", trimmed in front below. A row without any closing bar ends in the
        // ASSERT too: npos + 2 wraps to 1, and nothing is found from there either.
        const size_t next = line.find(" |", bar + 2);
        ASSERT_NE(std::string::npos, next) << line;
        const std::string names = line.substr(2, bar - 2);
        std::string type = line.substr(bar + 2, next - bar - 2);
        type = type.substr(type.find_first_not_of(' '));
        // Takes the backticks in pairs, going on behind each closing one, so a cell naming several
        // metrics gives them all the same type.
        for (size_t open = names.find('`'); open != std::string::npos; open = names.find('`', open)) {
            const size_t close = names.find('`', open + 1);
            const std::string name = names.substr(open + 1, close - open - 1);
            // Labels are cut off because TYPE lines carry none. A metric therefore gets one entry
            // for all its label values, and a second row for another reason is reported as listed
            // twice.
            EXPECT_TRUE(documented.emplace(name.substr(0, name.find('{')), type).second) << "twice: " << name;
            open = close + 1;
        }
    }
    ASSERT_FALSE(documented.empty()) << "no table of metrics in the README's Status endpoint section";

    AgentCounters counters;
    kelvo_test::FakeClock statsClock;
    SenderStats stats(statsClock);
    // Fresh counters are enough, as only names and types are compared; a metric left out while it
    // is zero would show up below as not served. The map is copied out because the Scrape is a
    // temporary.
    const std::map<std::string, std::string> served = readScrape(StatusReport::metrics(counters, stats)).types;
    for (const auto& metric : served) {
        const auto row = documented.find(metric.first);
        if (row == documented.end()) {
            // Goes on to the next metric, so one run names every row that is missing.
            ADD_FAILURE() << "served but not in the README's table: " << metric.first;
            continue;
        }
        EXPECT_EQ(metric.second, row->second) << metric.first;
    }
    // The other direction: a row left behind after a metric was removed or renamed.
    for (const auto& row : documented)
        EXPECT_TRUE(served.count(row.first)) << "in the README's table but not served: " << row.first;
}

// The verdict turns at three failed cycles: two in a row are still ok even with a run already
// dated. Stopping outranks both, and its body gives no reasons even when five cycles have failed.
TEST(StatusReport, HealthFailsAfterThreeCyclesWithoutDeliveryAndSaysWhy) {
    struct Case {
        int64_t failedInRow;
        uint64_t firstFailed;   // of the stats
        int64_t failingSince;   // of the stats, milliseconds
        int64_t lastDelivery;   // of the counters, milliseconds
        bool stopping;
        int status;
        std::string body;
    };
    // 2026-12-15 09:00:00 UTC and ten minutes before.
    const int64_t nine = 1797325200000;
    // 600000 milliseconds are ten minutes, hence 08:50:00 in the expected body.
    const int64_t tenBefore = nine - 600000;
    // Times are cut to whole seconds, not rounded: nine + 1500 is shown as 09:00:01. A last
    // delivery of 0 means there was none and becomes null without quotes.
    const Case cases[] = {
        {0, 0, 0, 0, false, 200, "{\"status\":\"ok\"}"},
        {2, 12, nine, tenBefore, false, 200, "{\"status\":\"ok\"}"},
        {3, 12, nine, tenBefore, false, 503,
         "{\"status\":\"failing\",\"reason\":\"no batch delivered in the last 3 send cycles\",\"failed_cycles\":3,"
         "\"first_failed_cycle\":12,\"failing_since\":\"2026-12-15T09:00:00Z\","
         "\"last_delivery\":\"2026-12-15T08:50:00Z\"}"},
        // Never delivered since the start.
        {40, 1, nine + 1500, 0, false, 503,
         "{\"status\":\"failing\",\"reason\":\"no batch delivered in the last 40 send cycles\",\"failed_cycles\":40,"
         "\"first_failed_cycle\":1,\"failing_since\":\"2026-12-15T09:00:01Z\",\"last_delivery\":null}"},
        {0, 0, 0, 0, true, 503, "{\"status\":\"stopping\"}"},
        {5, 3, nine, 0, true, 503, "{\"status\":\"stopping\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Counters and stats are made anew for each case, so nothing carries over from the one
        // before.
        AgentCounters counters;
        kelvo_test::FakeClock statsClock;
        SenderStats stats(statsClock);
        counters.failed_cycles_in_row = c.failedInRow;
        counters.last_upload_millis = c.lastDelivery;
        // The start of the run is written straight into the stats; no cycle runs here, so the fake
        // clock has no part in the dates.
        stats.firstFailedCycle = c.firstFailed;
        stats.failingSinceMillis = c.failingSince;
        const StatusReport::Health health = StatusReport::health(counters, stats, c.stopping);
        EXPECT_EQ(c.status, health.status);
        // The body is compared whole, which fixes the order of the keys and the spacing as well as
        // the values.
        EXPECT_EQ(c.body, health.body);
    }
}
