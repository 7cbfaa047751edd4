#!/usr/bin/env bash
# End-to-end benchmark of the real Release agent: the probe simulator sends
# the shared records over loopback, the local collector takes the uploads,
# and this script reads the agent's CPU time (utime+stime) and memory
# (VmRSS, VmHWM) from /proc. In the same run it measures the floors the
# figures are compared with: a minimal keeping sink for intake, and the
# jsoncpp parse and parse+map+encode of RecordMapping_bench for CPU.
#
#   bench/end_to_end.sh [seconds per sustained run (60)] [typical records/s (40000)]
#   env: BURST (100000 typical records), HEAVY_RATE (4000/s), INTAKE (200000
#        records), INTAKE_RUNS (3 turns of the agent and the sink, median of
#        their ratios), CONNECTIONS (8), KELVO_BENCH_BUILD (build/release),
#        PHASES (the phases to run, default "idle sustained heavy burst intake floors"),
#        QUEUE_BYTES (the agent's max_queue_bytes, 2 GiB; libconfig needs the L of a 64-bit number),
#        COLLECTOR ("shallow": kelvo-collector --shallow; "discarding": bench/discarding_collector.py),
#        TUNABLES (the agent's GLIBC_TUNABLES, default "none": the allocator's defaults, as the
#        service unit starts it; e.g. "glibc.malloc.hugetlb=1" for a heap in transparent huge pages),
#        PERF (when set, each sustained run is sampled by `perf record` into bench-out/<run>/perf.data;
#        PERF=graph records call stacks too)
# Results go to bench-out/ (git-ignored) and a summary to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
duration=${1:-60}
rate=${2:-40000}
burst=${BURST:-100000}
heavy_rate=${HEAVY_RATE:-4000}
intake=${INTAKE:-200000}
intake_runs=${INTAKE_RUNS:-3}
connections=${CONNECTIONS:-8}
build=${KELVO_BENCH_BUILD:-$root/build/release}
# The default bound of 256 MiB holds about 75,000 typical records; one 5 s
# cycle at 40,000 records/s queues 200,000.
queue_bytes=${QUEUE_BYTES:-2147483648L}
collector=${COLLECTOR:-shallow}
tunables=${TUNABLES:-none}
[ "$tunables" != none ] || tunables=
phases=" ${PHASES:-idle sustained heavy burst intake floors} "
phase() { [[ $phases == *" $1 "* ]]; }
out=$root/bench-out
typical=$root/bench/records/typical.json
heavy=$root/bench/records/heavy.json
hz=$(getconf CLK_TCK)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target kelvo-agent kelvo-collector kelvo-probe RecordMapping_bench \
  keeping_sink_main >/dev/null

rm -rf "$out"
mkdir -p "$out"
# Other load on the machine skews every wall-clock figure: said at the start and at the end.
echo "load at the start: $(uptime)" >"$out/summary.txt"
source "$root/scripts/lib.sh"
trap stop_all EXIT
# CPU ticks (user + system) of a process; fields 14 and 15 after the name.
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
us_per() { python3 -c "import sys; print('%.1f' % (float(sys.argv[1]) * 1e6 / $hz / float(sys.argv[2])))" "$1" "$2"; }
sent_of() { sed -n 's/^kelvo-probe: sent \([0-9]*\) records.*/\1/p' "$1"; }
rate_of() { sed -n 's/.*(\([0-9]*\) records\/s).*/\1/p' "$1"; }

collector_port_file=$out/collector.port
if [ "$collector" = discarding ]; then
  python3 "$root/bench/discarding_collector.py" "$collector_port_file" >"$out/collector.txt" 2>&1 &
else
  "$build/kelvo-collector" --port 0 --port-file "$collector_port_file" --shallow >"$out/collector.txt" 2>&1 &
fi
collector_pid=$!
pids+=("$collector_pid")
wait_for 10 test -s "$collector_port_file"
collector_port=$(cat "$collector_port_file")

agent_pid=
agent_port=
# start_agent NAME SEND_INTERVAL
start_agent() {
  local etc=$out/$1/etc
  mkdir -p "$etc" "$out/$1/offline"
  agent_port=$(free_port)
  cat >"$etc/config.cfg" <<CFG
agent_port = $agent_port;
protocol = "http";
url = "127.0.0.1";
port = "$collector_port";
service = "/collect/rawdata/";
offline = 0;
offline_log_dir = "$out/$1/offline/";
send_interval = $2;
max_queue_bytes = $queue_bytes;
spool_dir = "$out/$1/spool";
system_sample_interval = 1;
system_sample_enable = 1;
CFG
  cat >"$etc/logger.properties" <<PROPS
log4cpp.rootCategory=INFO, file
log4cpp.category.kelvo-agent=INFO
log4cpp.appender.file=FileAppender
log4cpp.appender.file.fileName=$out/$1/agent.log
log4cpp.appender.file.layout=PatternLayout
log4cpp.appender.file.layout.ConversionPattern=%d{%H:%M:%S,%l} %p %m%n
PROPS
  GLIBC_TUNABLES=$tunables unshare --mount /bin/sh -c 'mount --bind "$1" /etc/kelvo && shift && exec "$@"' sh \
    "$etc" "$build/kelvo-agent" >"$out/$1/agent.stdout" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  listening() { kill -0 "$agent_pid" 2>/dev/null && (: <"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null; }
  wait_for 10 listening || { echo "the agent did not start"; cat "$out/$1/agent.stdout"; exit 1; }
}
stop_agent() { kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; }
# The largest cycle of the run, in records.
largest_cycle() { sed -n 's/.*Number of Transaction -> \([0-9]*\).*/\1/p' "$1" | sort -n | tail -1; }
cycles_of() { grep -c 'Datasender END' "$1" || true; }
# Records handed to cycles so far, and cycles begun but not ended.
mapped_of() { sed -n 's/.*Number of Transaction -> \([0-9]*\).*/\1/p' "$1" | awk '{s += $1} END {print s + 0}'; }
# A total of the last accounting line.
total_of() { grep 'Accounting:' "$1" | tail -1 | sed -n "s/.*| totals.* $2=\([0-9]*\).*/\1/p"; }
# Every record sent was mapped, skipped, rejected or dropped, and no cycle is under way.
accounted_of() {
  local sum=0 key value
  for key in mapped skipped rejected dropped_too_large dropped_queue_full; do
    value=$(total_of "$1" "$key")
    sum=$((sum + ${value:-0}))
  done
  echo "$sum"
}
drained() { [ "$(accounted_of "$drain_log")" -ge "$drain_sent" ] && [ "$(open_cycles "$drain_log")" -eq 0 ]; }
open_cycles() {
  echo $(($(grep -c 'Number of Transaction' "$1" || true) - $(grep -c 'Datasender END' "$1" || true)))
}

# sustained NAME INTERVAL RECORD RATE SECONDS: prints µs of CPU per record.
sustained() {
  start_agent "$1" "$2"
  sleep 3
  local before after
  before=$(ticks "$agent_pid")
  local perf_pid=
  if [ -n "${PERF:-}" ]; then
    local graph=()
    [ "$PERF" != graph ] || graph=(--call-graph dwarf,16384 -F 199)
    perf record -q -F 999 "${graph[@]}" -p "$agent_pid" -o "$out/$1/perf.data" 2>"$out/$1/perf.txt" &
    perf_pid=$!
  fi
  "$build/kelvo-probe" --port "$agent_port" --connections "$connections" --rate "$4" --duration "$5" \
    --no-stamp "$3" >"$out/$1/probe.txt"
  local sent
  sent=$(sent_of "$out/$1/probe.txt")
  # Until every record sent went through a cycle that has ended.
  drain_log=$out/$1/agent.log
  drain_sent=$sent
  wait_for 300 drained || echo "$1: the agent did not take every record within 300 s" >>"$out/summary.txt"
  after=$(ticks "$agent_pid")
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  local mapped dropped
  mapped=$(total_of "$out/$1/agent.log" mapped)
  dropped=$(total_of "$out/$1/agent.log" dropped_queue_full)
  echo "$1: sent $sent records ($(rate_of "$out/$1/probe.txt") records/s), mapped ${mapped:-0}, dropped" \
    "${dropped:-0} (queue full), cycles of up to $(largest_cycle "$out/$1/agent.log") records (send_interval $2)," \
    "agent CPU $(us_per $((after - before)) "${mapped:-$sent}") µs per record mapped" >>"$out/summary.txt"
  echo "$1: records per cycle: $(sed -n 's/.*Number of Transaction -> \([0-9]*\).*/\1/p' "$out/$1/agent.log" |
    tr '\n' ' ')" >>"$out/cycles.txt"
  us_per $((after - before)) "${mapped:-$sent}" >"$out/$1/us_per_record"
  stop_agent
  # The machine's speed drifts by tens of per cent within minutes: the floor
  # is also measured right after the run, in the same state.
  "$build/bench/RecordMapping_bench" --benchmark_filter="BM_ParseMapEncode/jsoncpp_$(basename "$3" .json)\$" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json \
    >"$out/$1/floor.json" 2>/dev/null
}

if phase idle; then
  echo "== idle"
  start_agent idle 1
  sleep 3
  idle_kib=$(kib "$agent_pid" VmRSS)
  idle_before=$(ticks "$agent_pid")
  sleep 10
  idle_ticks=$(($(ticks "$agent_pid") - idle_before))
  stop_agent
  echo "idle: RSS $idle_kib KiB, CPU $idle_ticks ticks in 10 s (1 cycle per second, host samples on)" \
    >>"$out/summary.txt"
fi

if phase sustained; then
  echo "== sustained, send_interval 1 and 5 ($duration s at $rate typical records/s)"
  sustained typical-1 1 "$typical" "$rate" "$duration"
  sustained typical-5 5 "$typical" "$rate" "$duration"
fi
if phase heavy; then
  echo "== heavy records, send_interval 1 ($heavy_rate records/s)"
  sustained heavy-1 1 "$heavy" "$heavy_rate" "$((duration / 3 + 1))"
fi

if phase burst; then
  echo "== burst of $burst typical records into one cycle (send_interval 30)"
  start_agent burst 30
  sleep 3
  burst_idle_kib=$(kib "$agent_pid" VmRSS)
  idle_threads=$(kib "$agent_pid" Threads)
  cycles=$(cycles_of "$out/burst/agent.log")
  "$build/kelvo-probe" --port "$agent_port" --connections "$connections" --count "$burst" --no-stamp "$typical" \
    >"$out/burst/probe.txt"
  # The probe is done once it has written; the agent, once its readers (one
  # thread a connection) have read the rest and ended.
  readers_done() { [ "$(kib "$agent_pid" Threads)" -le "$idle_threads" ]; }
  wait_for 30 readers_done || echo "burst: the agent's readers had not ended 30 s after the probe" >>"$out/summary.txt"
  queued_kib=$(kib "$agent_pid" VmRSS)
  # Wait for the cycle that takes the burst, then two more.
  more_cycles() { [ "$(cycles_of "$out/burst/agent.log")" -ge $((cycles + $1)) ]; }
  wait_for 120 more_cycles 1
  burst_hwm_kib=$(kib "$agent_pid" VmHWM)
  wait_for 120 more_cycles 3
  after_kib=$(kib "$agent_pid" VmRSS)
  idle_ticks_before=$(ticks "$agent_pid")
  sleep 10
  idle_after_ticks=$(($(ticks "$agent_pid") - idle_ticks_before))
  stop_agent
  json_kib=$(($(stat -c %s "$typical") * burst / 1024))
  {
    echo "burst: $burst records = $json_kib KiB of JSON; idle $burst_idle_kib KiB, queued $queued_kib KiB," \
      "peak (VmHWM) $burst_hwm_kib KiB, two cycles after $after_kib KiB; CPU $idle_after_ticks ticks in 10 s after"
    echo "burst: peak - idle = $(ratio $((burst_hwm_kib - burst_idle_kib)) "$json_kib") x JSON queued" \
      "(target <= 1.0); after / idle = $(ratio "$after_kib" "$burst_idle_kib") (target <= 1.2)"
  } >>"$out/summary.txt"
fi

if phase intake; then
  # One run each swings by tens of per cent with the machine's other work;
  # the agent and the sink take turns, a fresh agent each time, and the
  # pairs' ratios give a median.
  echo "== intake: $intake typical records flat out, agent against a keeping sink, $intake_runs turns each"
  ratios=()
  for turn in $(seq "$intake_runs"); do
    start_agent "intake-$turn" 1
    "$build/kelvo-probe" --port "$agent_port" --connections "$connections" --count "$intake" --no-stamp \
      "$typical" >"$out/intake-$turn/probe.txt"
    stop_agent
    sink_port=$(free_port)
    "$build/bench/keeping_sink_main" "$sink_port" "$intake" >"$out/sink-$turn.txt" &
    sink_pid=$!
    wait_for 10 bash -c "(: </dev/tcp/127.0.0.1/$sink_port) 2>/dev/null"
    "$build/kelvo-probe" --port "$sink_port" --connections "$connections" --count "$intake" --no-stamp \
      "$typical" >"$out/sink-probe-$turn.txt"
    wait "$sink_pid" || true
    agent_rate=$(rate_of "$out/intake-$turn/probe.txt")
    sink_rate=$(rate_of "$out/sink-probe-$turn.txt")
    ratios+=("$(ratio "$agent_rate" "$sink_rate")")
    echo "intake, turn $turn ($connections connections): agent $agent_rate records/s, keeping sink $sink_rate" \
      "records/s: ${ratios[-1]} x" >>"$out/summary.txt"
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n |
    awk '{r[NR] = $1} END {print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2}')
  echo "intake: median of $intake_runs turns $median x (target >= 1.0)" >>"$out/summary.txt"
fi

stop_all
trap - EXIT
sed -n '/batches received/,$p' "$out/collector.txt" | head -3 | sed 's/^/collector: /' >>"$out/summary.txt"

if phase floors; then
echo "== floors (RecordMapping_bench)"
"$build/bench/RecordMapping_bench" --benchmark_filter='BM_ParseOnly|BM_ParseMapEncode' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json \
  >"$out/floors.json" 2>/dev/null
python3 - "$out" >>"$out/summary.txt" <<'PY'
import json, sys
out = sys.argv[1]
floors = {}
for b in json.load(open(out + "/floors.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        floors[b["run_name"]] = b["cpu_time"] / 64 / 1000.0  # ns per 64 records -> µs per record
def floor(name):
    return next(v for k, v in floors.items() if name in k)
import os
for record, run in (("typical", "typical-1"), ("typical", "typical-5"), ("heavy", "heavy-1")):
    if not os.path.exists("%s/%s/us_per_record" % (out, run)):
        continue
    e2e = float(open("%s/%s/us_per_record" % (out, run)).read())
    parse = floor("BM_ParseOnly/" + record)
    jsoncpp = floor("BM_ParseMapEncode/jsoncpp_" + record)
    fast = floor("BM_ParseMapEncode/fast_" + record)
    beside = ""
    if os.path.exists("%s/%s/floor.json" % (out, run)):
        beside_runs = json.load(open("%s/%s/floor.json" % (out, run)))["benchmarks"]
        medians = [b["cpu_time"] / 64 / 1000.0 for b in beside_runs if b.get("aggregate_name") == "median"]
        if medians:
            beside = "; jsoncpp floor right after the run %.1f µs: %.3f" % (medians[0], e2e / medians[0])
    print("%s (%s): end to end %.1f µs per record; floors: jsoncpp parse %.1f, jsoncpp parse+map+encode %.1f, "
          "fast parse+map+encode %.1f µs; end to end / jsoncpp floor = %.3f%s"
          % (record, run, e2e, parse, jsoncpp, fast, e2e / jsoncpp, beside))
PY
fi
echo "load at the end: $(uptime)" >>"$out/summary.txt"
echo
echo "== summary ($(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(date -u +%F), GLIBC_TUNABLES=${tunables:-none})"
cat "$out/summary.txt"
