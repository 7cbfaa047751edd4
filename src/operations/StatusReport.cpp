/*
 * Turns the agent's live figures into two texts. For the metrics, a constant table pairs each name
 * and label with a function that reads one atomic; the table is walked in order, and the sender's
 * figures, its histograms and the process's own figures follow. The health answer is derived from
 * the number of failed send cycles in a row and from whether a shutdown has begun. The atomics are
 * loaded one by one without a lock, so the values in one text may stem from slightly different
 * moments.
 */
#include "operations/StatusReport.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "base/AgentConstants.h"
#include "operations/AgentCounters.h"
#include "operations/Histogram.h"
#include "operations/ProcessMetrics.h"
#include "operations/SenderStats.h"

namespace {

// One exposed sample. Rows that share a name form one metric (its HELP and
// TYPE are written once, before the first row): that is how a label such as
// a drop reason gets one row per value. Adding a metric is adding a row.
struct Row {
    const char* name;    // without the kelvo_agent_ prefix
    // Copied between the braces as it stands, so it must bring its own quotes around the label's
    // value.
    std::string labels;  // "" or the text between the braces
    const char* type;    // "counter" or "gauge"
    // Taken from the first row of a name alone; the further rows of that name may leave it empty,
    // as the drop reasons do.
    const char* help;
    // Called anew for each text, so the table can stay constant while the figures move.
    std::function<std::string(const AgentCounters&)> value;
};

std::string number(int64_t value) { return std::to_string(value); }

// T is deduced from the member's atomic type, so counters of different integer types fit one
// table. The lambda keeps a pointer to member, not an object: the AgentCounters to read comes with
// each call.
template <typename T>
Row counter(const char* name, const char* labels, std::atomic<T> AgentCounters::*field, const char* help) {
    return Row{name, labels, "counter", help,
               [field](const AgentCounters& c) { return std::to_string((c.*field).load()); }};
}

// Works like counter(), but takes no labels: a gauge that needs one has to be written as a plain
// Row.
template <typename T>
Row gauge(const char* name, std::atomic<T> AgentCounters::*field, const char* help) {
    return Row{name, "", "gauge", help, [field](const AgentCounters& c) { return std::to_string((c.*field).load()); }};
}

// Seconds with the milliseconds kept. The clock is the wall clock, which
// is never before the epoch on a host worth monitoring.
std::string seconds(int64_t millis) {
    // A negative value would put a second minus sign into the fraction, since the remainder is
    // negative too.
    if (millis < 0) millis = 0;
    char text[32];
    // The fraction is padded to three digits: 1005 gives "1.005", where an unpadded remainder
    // would read "1.5".
    std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, millis / 1000, millis % 1000);
    return text;
}

const std::vector<Row>& rows() {
    using C = AgentCounters;
    // Built once, on the first call; the language makes that initialization thread-safe. Rows of
    // one name must stay next to each other, because metrics() compares a name only with the one
    // just before it and would otherwise write the HELP and TYPE lines twice.
    static const std::vector<Row> all = {
        counter("messages_received_total", "", &C::received, "Complete messages received from probes."),
        counter("message_bytes_received_total", "", &C::received_bytes, "Bytes of the messages received from probes."),
        counter("messages_mapped_total", "", &C::mapped, "Messages that became a transaction of a batch."),
        counter("messages_skipped_total", "", &C::skipped, "Empty messages and records without a script name."),
        counter("messages_rejected_total", "", &C::rejected, "Messages that are not a JSON object."),
        counter("messages_dropped_total", "reason=\"too_large\"", &C::dropped_too_large,
                "Messages dropped by the agent, by reason."),
        counter("messages_dropped_total", "reason=\"queue_full\"", &C::dropped_queue_full, ""),
        counter("messages_stored_offline_total", "", &C::stored_offline,
                "Messages written to the offline day file."),
        counter("connections_refused_total", "", &C::refused_connections, "Probe connections refused."),
        counter("unfinished_messages_dropped_total", "", &C::dropped_unfinished,
                "Unfinished messages dropped with their connection after partial_message_timeout without a byte."),
        counter("batches_sent_total", "", &C::batches_sent, "Batches the collector accepted."),
        counter("batches_failed_total", "", &C::batches_failed, "Batches given up: every drop, and not encodable."),
        counter("batches_kept_total", "", &C::batches_kept, "Batches kept for a later attempt (spool or memory)."),
        counter("batches_recovered_total", "", &C::batches_recovered, "Kept batches found in the spool at start."),
        counter("batches_retried_total", "", &C::batches_retried, "Attempts to deliver a kept batch."),
        counter("batches_sent_after_retry_total", "", &C::batches_sent_after_retry,
                "Kept batches delivered (also in batches_sent_total)."),
        counter("batches_dropped_total", "reason=\"refused\"", &C::batches_refused,
                "Batches dropped, by reason (also in batches_failed_total)."),
        counter("batches_dropped_total", "reason=\"buffer_full\"", &C::batches_dropped_full, ""),
        counter("batches_dropped_total", "reason=\"bad_spool_file\"", &C::batches_dropped_bad_spool, ""),
        counter("batches_dropped_total", "reason=\"not_kept_at_stop\"", &C::batches_lost_at_stop, ""),
        counter("batches_made_total", "", &C::batches_made, "Batches made by the send cycles."),
        counter("batches_spilled_total", "", &C::batches_spilled,
                "Batches written to the spool before their delivery ended."),
        counter("records_recovered_total", "", &C::records_recovered,
                "Records of the kept batches found in the spool at start."),
        counter("records_sent_total", "", &C::records_sent, "Records in batches the collector accepted."),
        counter("records_failed_total", "", &C::records_failed, "Records in batches given up."),
        gauge("delivery_batches", &C::delivery_batches,
              "Batches handed to the delivery thread and not yet delivered, kept or given up."),
        gauge("delivery_records", &C::delivery_records, "Records of the batches with the delivery thread."),
        gauge("retry_records", &C::retry_records, "Records of the batches kept for a later attempt."),
        gauge("spool_batches", &C::spool_batches, "Batches with a file in the spool."),
        gauge("spool_records", &C::spool_records, "Records of the batches with a file in the spool."),
        gauge("retry_batches", &C::retry_batches, "Batches kept for a later attempt."),
        gauge("retry_buffer_bytes", &C::retry_buffer_bytes, "Encoded bytes of the kept batches held in memory."),
        gauge("spool_bytes", &C::spool_bytes, "Bytes of the spool files of the kept batches."),
        gauge("queued_messages", &C::queued, "Messages waiting for the next send cycle."),
        gauge("queued_bytes", &C::queued_bytes, "Bytes of the messages waiting for the next send cycle."),
        gauge("open_connections", &C::open_connections, "Open probe connections."),
        gauge("pending_bytes", &C::pending_bytes,
              "Memory held by the unfinished messages of all probe connections."),
        gauge("failed_cycles_in_row", &C::failed_cycles_in_row,
              "Send cycles in a row that had batches and delivered none."),
        Row{"last_upload_timestamp_seconds", "", "gauge",
            "Time of the last delivered batch, in seconds since the epoch; 0 before the first.",
            [](const C& c) { return seconds(c.last_upload_millis.load()); }},
        Row{"build_info", std::string("version=\"") + agent::VERSION + "\"", "gauge", "The agent's version, as a label.",
            [](const C&) { return std::string("1"); }},
    };
    return all;
}

// A metric's HELP and TYPE lines.
void family(std::string& out, const std::string& name, const char* type, const char* help) {
    // The help text is not escaped here, so it must hold no line break: the rest would be read as
    // a line of its own.
    out += "# HELP " + name + " " + help + "\n";
    out += "# TYPE " + name + " " + type + "\n";
}

// A number as the exposition format takes it; at most microseconds kept.
std::string decimal(double value) {
    char text[48];
    // Fixed notation with six places: 0.25 becomes "0.250000", and anything below half a
    // microsecond becomes zero.
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// A bucket's bound as its le label: 0.005, 1, 2.5.
std::string bound(double value) {
    char text[32];
    // %g drops trailing zeros but keeps only six significant digits, so bounds that differ beyond
    // those would end up with the same label.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Writes one histogram family: the header, a line per bucket, then the sum and the count.
void histogram(std::string& out, const std::string& name, const char* help, const Histogram& histogram) {
    // Every line below comes from this one copy, so observations made while the text is written do
    // not change it halfway.
    const Histogram::Snapshot snapshot = histogram.snapshot();
    family(out, name, "histogram", help);
    for (size_t i = 0; i < snapshot.buckets.size(); ++i) {
        // The bucket after the last bound has no upper limit: with three bounds and four buckets,
        // indexes 0 to 2 take their bound and index 3 becomes "+Inf".
        const std::string le = i < snapshot.bounds.size() ? bound(snapshot.bounds[i]) : "+Inf";
        // The counts are written as the snapshot holds them. The exposition format expects
        // cumulative buckets, each including the smaller ones, and no adding up happens here.
        out += name + "_bucket{le=\"" + le + "\"} " + std::to_string(snapshot.buckets[i]) + "\n";
    }
    out += name + "_sum " + decimal(snapshot.sum) + "\n";
    out += name + "_count " + std::to_string(snapshot.count) + "\n";
}

// What the sender's work costs.
void senderMetrics(std::string& out, const SenderStats& stats) {
    // These names are spelled out in full, because the prefix is added only to the rows of the
    // table.
    family(out, "kelvo_agent_upload_bytes_total", "counter",
           "Bytes of batches handed to the collector, every attempt included.");
    out += "kelvo_agent_upload_bytes_total " + std::to_string(stats.uploadedBytes.load()) + "\n";
    family(out, "kelvo_agent_cycle_records", "gauge", "Messages taken by the send cycle under way; 0 between cycles.");
    out += "kelvo_agent_cycle_records " + std::to_string(stats.cycleRecords.load()) + "\n";
    histogram(out, "kelvo_agent_cycle_duration_seconds", "Time a send cycle took, from taking the queue to its end.",
              stats.cycleSeconds);
    histogram(out, "kelvo_agent_upload_duration_seconds",
              "Time a transfer of a batch to the collector took, delivered or not.", stats.uploadSeconds);
}

// The names every monitored process has; a figure that could not be read
// is left out.
void processMetrics(std::string& out) {
    const ProcessMetrics::Sample sample = ProcessMetrics::read();
    // Writes header and sample together, so a figure that is left out leaves no HELP or TYPE line
    // behind either.
    const auto add = [&out](const char* name, const char* type, const char* help, const std::string& value) {
        family(out, name, type, help);
        out += std::string(name) + " " + value + "\n";
    };
    // A negative figure marks one that could not be read; zero is a real value and is written.
    if (sample.cpuSeconds >= 0)
        add("process_cpu_seconds_total", "counter", "CPU time the agent has used, user and system, in seconds.",
            decimal(sample.cpuSeconds));
    if (sample.residentBytes >= 0)
        add("process_resident_memory_bytes", "gauge", "Memory of the agent held in RAM, in bytes.",
            std::to_string(sample.residentBytes));
    if (sample.virtualBytes >= 0)
        add("process_virtual_memory_bytes", "gauge", "Address space of the agent, in bytes.",
            std::to_string(sample.virtualBytes));
    if (sample.openFds >= 0)
        add("process_open_fds", "gauge", "File descriptors the agent has open.", std::to_string(sample.openFds));
    if (sample.maxFds >= 0)
        add("process_max_fds", "gauge", "File descriptors the agent may open (its soft limit).", std::to_string(sample.maxFds));
    if (sample.startTimeSeconds >= 0)
        add("process_start_time_seconds", "gauge", "When the agent started, in seconds since the epoch.",
            decimal(sample.startTimeSeconds));
}

// A wall-clock time as JSON: an ISO 8601 text in UTC, or null for none.
std::string jsonTime(int64_t millis) {
    // The null is returned without quotes so that it is JSON's null and not a text. Zero counts as
    // no time, which fits a last upload that has not happened yet.
    if (millis <= 0) return "null";
    // Milliseconds are cut off, not rounded: 1999 gives "1970-01-01T00:00:01Z".
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm date{};
    // gmtime_r fills the caller's own structure, while gmtime would use a buffer shared between
    // threads.
    gmtime_r(&seconds, &date);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &date);
    return std::string("\"") + text + "\"";
}

}  // namespace

std::string StatusReport::metrics(const AgentCounters& counters, const SenderStats& stats) {
    std::string out;
    out.reserve(8192);
    std::string previous;
    for (const Row& row : rows()) {
        const std::string name = std::string("kelvo_agent_") + row.name;
        // The header is due only when the name changes. For messages_dropped_total, the
        // "too_large" row writes HELP, TYPE and its sample; the "queue_full" row that follows has
        // the same name and adds just its sample.
        if (name != previous) {
            out += "# HELP " + name + " " + row.help + "\n";
            out += "# TYPE " + name + " " + row.type + "\n";
            previous = name;
        }
        out += name;
        // A row without labels gets the bare name, with no empty braces.
        if (!row.labels.empty()) out += "{" + row.labels + "}";
        out += " " + row.value(counters) + "\n";
    }
    senderMetrics(out, stats);
    processMetrics(out);
    return out;
}

StatusReport::Health StatusReport::health(const AgentCounters& counters, const SenderStats& stats, bool stopping) {
    // Stopping comes before the delivery check, so a shutdown is reported as such even when cycles
    // have been failing.
    if (stopping) return Health{503, "{\"status\":\"stopping\"}"};
    // Loaded once, so that the comparison and both places in the answer that print the number
    // agree.
    const int64_t failed = counters.failed_cycles_in_row.load();
    // With kFailingCycles at 3, two failed cycles still answer 200 and the third turns the answer
    // to 503.
    if (failed < kFailingCycles) return Health{200, "{\"status\":\"ok\"}"};
    const uint64_t first = stats.firstFailedCycle.load();
    // The inserted values are numbers, null or formatted times, so none needs JSON escaping; a
    // free text added here would. The times are loaded after the count and may already reflect a
    // later cycle.
    return Health{503, "{\"status\":\"failing\",\"reason\":\"no batch delivered in the last " + number(failed) +
                           " send cycles\",\"failed_cycles\":" + number(failed) +
                           ",\"first_failed_cycle\":" + (first != 0 ? std::to_string(first) : "null") +
                           ",\"failing_since\":" + jsonTime(stats.failingSinceMillis.load()) +
                           ",\"last_delivery\":" + jsonTime(counters.last_upload_millis.load()) + "}"};
}
