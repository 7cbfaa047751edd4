#!/usr/bin/env bash
# Soak run of the real agent on loopback: the probe simulator sends at a
# steady rate for DURATION seconds while the agent uploads to the local
# collector every 2 s; in the middle the collector is stopped for OUTAGE
# seconds and started again on the same port. Every 10 s the agent's
# resident memory, threads and descriptors are sampled. At the end the agent
# is stopped with SIGTERM and the run checks: exit status 0, no record
# delivered twice, and the last Accounting line balanced (every received
# message mapped, skipped, rejected, dropped, stored or still queued).
#
#   bench/soak_with_outage.sh                       # 600 s at 200 records/s
#   DURATION=120 RATE=1000 bench/soak_with_outage.sh
#
# Needs a built tree (BUILD, default build/dev, with kelvo-agent,
# kelvo-collector and kelvo-probe) and root or user namespaces (unshare).
# Writes everything to soak-out/ (git-ignored).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-$root/build/dev}
duration=${DURATION:-600}
rate=${RATE:-200}
connections=${CONNECTIONS:-4}
outage=${OUTAGE:-20}
out=$root/soak-out

for tool in kelvo-agent kelvo-collector kelvo-probe; do
  [ -x "$build/$tool" ] || { echo "missing $build/$tool: build it first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out/etc"

source "$root/scripts/lib.sh"
trap stop_all EXIT

collector_port=$(free_port)
agent_port=$(free_port)
start_collector() {
  "$build/kelvo-collector" --port "$collector_port" --out "$out/batches.jsonl" --quiet \
    >>"$out/collector.txt" 2>&1 &
  collector_pid=$!
  pids+=("$collector_pid")
  wait_for 10 bash -c "(: </dev/tcp/127.0.0.1/$collector_port) 2>/dev/null"
}
start_collector

cat > "$out/etc/config.cfg" <<CFG
agent_port = $agent_port;
protocol = "http";
url = "127.0.0.1";
port = "$collector_port";
send_interval = 2;
spool_dir = "$out/spool";
system_sample_interval = 5;
CFG
cat > "$out/etc/logger.properties" <<PROPS
log4cpp.rootCategory=INFO, file
log4cpp.category.kelvo-agent=INFO
log4cpp.appender.file=FileAppender
log4cpp.appender.file.fileName=$out/agent.log
log4cpp.appender.file.layout=PatternLayout
log4cpp.appender.file.layout.ConversionPattern=%d{%H:%M:%S} %p %m%n
PROPS

unshare_args=(--mount)
[ "$(id -u)" -eq 0 ] || unshare_args=(--user --map-root-user --mount)
unshare "${unshare_args[@]}" /bin/sh -c 'mount --bind "$1" /etc/kelvo && shift && exec "$@"' sh \
  "$out/etc" "$build/kelvo-agent" >"$out/agent.stdout" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_for 10 bash -c "(: </dev/tcp/127.0.0.1/$agent_port) 2>/dev/null" || { cat "$out/agent.log"; exit 1; }

sample() {
  local rss threads fds
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$agent_pid/status")
  fds=$(ls "/proc/$agent_pid/fd" | wc -l)
  printf '%s\t%s\t%s\t%s\n' "$(date +%s)" "$rss" "$threads" "$fds" >>"$out/samples.tsv"
}
printf 'time\trss_kib\tthreads\tfds\n' >"$out/samples.tsv"

echo "== soak: $duration s at $rate records/s over $connections connections (collector down for $outage s mid-way)"
"$build/kelvo-probe" --port "$agent_port" --connections "$connections" --rate "$rate" \
  --duration "$duration" --appkeys shop,blog,api >"$out/probe.txt" 2>&1 &
probe_pid=$!
pids+=("$probe_pid")
start=$(date +%s)
outage_done=0
while kill -0 "$probe_pid" 2>/dev/null; do
  sample
  now=$(date +%s)
  if [ $outage_done -eq 0 ] && [ $((now - start)) -ge $((duration / 2)) ]; then
    echo "== collector down for $outage s"
    kill "$collector_pid"; wait "$collector_pid" 2>/dev/null || true
    sleep "$outage"
    start_collector
    outage_done=1
  fi
  sleep 10
done
wait "$probe_pid" || { cat "$out/probe.txt"; exit 1; }
sample

echo "== SIGTERM"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
kill "$collector_pid"; wait "$collector_pid" 2>/dev/null || true

python3 - "$out" "$status" <<'PY'
import json, re, sys
out, status = sys.argv[1], int(sys.argv[2])
seqs = {}
for line in open(out + "/batches.jsonl"):
    for t in json.loads(line)["batch"].get("transactions", []):
        for code in t.get("extendedCodes", []):
            if code["key"] == "X-Kelvo-Probe-Seq":
                seqs[code["value"]] = seqs.get(code["value"], 0) + 1
log = open(out + "/agent.log").read()
lines = [l for l in log.splitlines() if "Accounting: cycle=" in l]
totals = dict(p.split("=") for p in lines[-1].split("| totals ")[1].split()) if lines else {}
totals = {k: int(v) for k, v in totals.items()}
outcomes = ["mapped", "skipped", "rejected", "dropped_too_large", "dropped_queue_full", "stored_offline", "queued"]
balanced = bool(totals) and sum(totals[k] for k in outcomes) == totals["received"]
twice = sum(1 for n in seqs.values() if n > 1)
samples = [l.split("\t") for l in open(out + "/samples.tsv").read().splitlines()[1:]]
rss = [int(s[1]) for s in samples]
print("exit status        %d" % status)
print("records delivered  %d (delivered twice: %d)" % (len(seqs), twice))
print("last totals        %s" % " ".join("%s=%d" % kv for kv in totals.items()))
print("identity holds     %s" % balanced)
print("rss KiB            first %d, max %d, last %d" % (rss[0], max(rss), rss[-1]))
print("shutdown line      %s" % next((l for l in log.splitlines() if "Shutdown " in l), "missing"))
sys.exit(0 if status == 0 and twice == 0 and balanced else 1)
PY
