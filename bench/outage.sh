#!/usr/bin/env bash
# Measures what a collector outage costs: a probe sends records at a steady
# rate while the local collector is down for the first seconds, then the
# collector comes up on the same port; at the end the script counts the
# records sent, received, lost and received twice. With --kill the agent is
# killed with SIGKILL during the outage and started again on the same spool.
#
#   bench/outage.sh [--rate 20] [--seconds 8] [--down 4] [--interval 1] [--kill]
#
# Uses the binaries of $BUILD (default build/dev; build them first:
# cmake --build build/dev --target kelvo-agent kelvo-collector kelvo-probe).
# Everything lands in ./outage-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-$root/build/dev}
out=$root/outage-out
rate=20 seconds=8 down=4 interval=1 kill_agent=0
while [ $# -gt 0 ]; do
  case $1 in
    --rate) rate=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --down) down=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --kill) kill_agent=1; shift ;;
    *) echo "usage: $0 [--rate R] [--seconds S] [--down S] [--interval S] [--kill]" >&2; exit 2 ;;
  esac
done
for tool in kelvo-agent kelvo-collector kelvo-probe; do
  [ -x "$build/$tool" ] || { echo "$build/$tool is missing; build it first" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out/etc"
source "$root/scripts/lib.sh"
# Stops everything at once, with SIGKILL.
stop_all() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT
collector_port=$(free_port)
agent_port=$(free_port)

cat > "$out/etc/config.cfg" <<CFG
agent_port = $agent_port;
protocol = "http";
url = "127.0.0.1";
port = "$collector_port";
service = "/collect/rawdata/";
offline = 0;
offline_log_dir = "$out/";
spool_dir = "$out/spool";
send_interval = $interval;
system_sample_enable = 0;
CFG
cat > "$out/etc/logger.properties" <<PROPS
log4cpp.rootCategory=INFO, file
log4cpp.category.kelvo-agent=INFO
log4cpp.appender.file=FileAppender
log4cpp.appender.file.fileName=$out/agent.log
log4cpp.appender.file.layout=PatternLayout
log4cpp.appender.file.layout.ConversionPattern=%d{%H:%M:%S,%l} %p %m%n
PROPS

unshare_args=(--mount)
[ "$(id -u)" -eq 0 ] || unshare_args=(--user --map-root-user --mount)
agent_pid=
start_agent() {
  unshare "${unshare_args[@]}" /bin/sh -c 'mount --bind "$1" /etc/kelvo && shift && exec "$@"' sh \
    "$out/etc" "$build/kelvo-agent" >>"$out/agent.stdout" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 100); do
    (: <"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the agent did not start" >&2; exit 1
}
start_agent

count=$((rate * seconds))
"$build/kelvo-probe" --port "$agent_port" --rate "$rate" --count "$count" --appkeys k >"$out/probe.txt" 2>&1 &
probe_pid=$!
sleep "$down"
peak=$(ls "$out/spool" 2>/dev/null | grep -c kbatch || true)
if [ "$kill_agent" = 1 ]; then
  # The probe's connection dies with the agent; what it had not sent yet is
  # not counted as sent.
  kill -9 "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
  start_agent
fi
"$build/kelvo-collector" --port "$collector_port" --out "$out/batches.jsonl" --quiet >"$out/collector.txt" 2>&1 &
pids+=($!)
up_at=$(date +%s.%N)
wait "$probe_pid" || true
sent=$(sed -n 's/^kelvo-probe: sent \([0-9]*\) records.*/\1/p' "$out/probe.txt")
sent=${sent:-$count}

tally() {
  python3 - "$out/batches.jsonl" "$sent" <<'PY'
import collections, json, sys
seen = collections.Counter()
try:
    for line in open(sys.argv[1]):
        for t in json.loads(line)["batch"].get("transactions", []):
            for code in t.get("extendedCodes", []):
                if code["key"] == "X-Kelvo-Probe-Seq":
                    seen[int(code["value"])] += 1
except FileNotFoundError:
    pass
sent = int(sys.argv[2])
print(len([s for s in range(1, sent + 1) if s in seen]), sum(1 for n in seen.values() if n > 1))
PY
}
# The backoff after a long outage can reach retry_max_interval (300 s by
# default); wait that long at most. After a kill the records of the interval
# under way were never spooled and cannot come: a restarted agent sends its
# spool in its first cycle, so a few intervals are enough.
tries=3200
[ "$kill_agent" = 1 ] && tries=$((interval * 60))
for _ in $(seq "$tries"); do
  read -r got dup < <(tally)
  [ "$got" -ge "$sent" ] && break
  sleep 0.1
done
caught_up=$(python3 -c "import time; print(round(time.time() - $up_at, 1))")
sleep $((interval * 2))
read -r got dup < <(tally)
stop_all
trap - EXIT
echo "records sent: $sent  received: $got  lost: $((sent - got))  received twice: $dup"
if [ "$got" -ge "$sent" ]; then
  echo "all received ${caught_up} s after the collector came up (backoff after $down s of outage)"
fi
echo "spool files after ${down} s of outage: $peak; left at the end: $(ls "$out/spool" | grep -c kbatch || true)"
echo "agent log: outage-out/agent.log ($(grep -c ' WARN \| ERROR ' "$out/agent.log" || true) warnings or errors)"
