#include "operations/SenderStats.h"

#include "base/Clock.h"
#include "operations/AgentCounters.h"

namespace {

// A cycle takes from milliseconds (a few records) to several seconds (a
// burst of hundreds of thousands); longer than send_interval means the
// sender falls behind.
const std::vector<double> kCycleBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
// An upload on a near collector takes milliseconds; the connect time-out is
// 10 s and a slow link may take minutes.
const std::vector<double> kUploadBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

double secondsSince(int64_t startMillis, int64_t nowMillis) {
    return static_cast<double>(nowMillis - startMillis) / 1000.0;
}

}  // namespace

SenderStats::SenderStats(Clock& clock) : cycleSeconds(kCycleBounds), uploadSeconds(kUploadBounds), clock(clock) {}

int64_t SenderStats::startOfUpload() const { return clock.monotonicMillis(); }

SenderStats::Cycle::Cycle(SenderStats& stats, const AgentCounters& counters)
    : stats(stats),
      counters(counters),
      number(stats.cycles.fetch_add(1) + 1),
      startedMonotonic(stats.clock.monotonicMillis()),
      startedMillis(stats.clock.nowMillis()) {}

SenderStats::Cycle::~Cycle() {
    stats.cycleSeconds.observe(secondsSince(startedMonotonic, stats.clock.monotonicMillis()));
    stats.cycleRecords = 0;
    stats.ended(number, startedMillis, counters.failed_cycles_in_row.load());
}

void SenderStats::Cycle::took(size_t records) { stats.cycleRecords = static_cast<int64_t>(records); }

void SenderStats::uploaded(int64_t started, int64_t bytes) {
    uploadSeconds.observe(secondsSince(started, clock.monotonicMillis()));
    if (bytes > 0) uploadedBytes += static_cast<uint64_t>(bytes);
}

void SenderStats::ended(uint64_t number, int64_t startedMillis, int64_t failedInRow) {
    // The gauge grows by one in a cycle that had batches and delivered none,
    // stays as it was in a cycle without batches, and goes back to 0 with
    // any delivery, which may also come between two cycles. So a 1 seen
    // after anything but a 1 is a run that began in this cycle.
    if (failedInRow <= 0) {
        firstFailedCycle = 0;
        failingSinceMillis = 0;
    } else if (failedInRow == 1 && lastFailedInRow != 1) {
        firstFailedCycle = number;
        failingSinceMillis = startedMillis;
    }
    lastFailedInRow = failedInRow;
}
