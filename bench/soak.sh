#!/usr/bin/env bash
# Soak run: the Release agent, the local collector and the probe simulator
# at a steady rate for N minutes (first argument, default 5), with many
# application keys and more distinct request URIs than the request-uuid
# table keeps. The agent's resident memory (VmRSS) is sampled every second
# into soak-out/rss.csv; at the end the script prints the minimum and
# maximum after the warm-up (the first fifth of the run, at least 30 s).
#
#   bench/soak.sh [minutes] [records per second]
#
# Not part of the test run. Everything lands in soak-out/ (git-ignored):
# rss.csv, agent.log, collector.txt, probe.txt, etc/.
set -euo pipefail

minutes=${1:-5}
rate=${2:-2000}
keys_count=40
uris=3000          # distinct request URIs sent...
uuid_table=1000    # ...and the request-uuid table's bound below them

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
out="$root/soak-out"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF \
  -DKELVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j2 --target kelvo-agent kelvo-collector kelvo-probe >/dev/null

rm -rf "$out"
mkdir -p "$out/etc" "$out/records" "$out/dumps"

source "$root/scripts/lib.sh"
trap stop_all EXIT

# One record file per URI: a page view with a query string, a header set and
# a database layer, so that mapping does real work.
python3 - "$out/records" "$uris" <<'PY'
import json, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    record = {
        "appkey": "soak", "request_method": "GET" if i % 3 else "POST",
        "request_uri": "/shop/item/%d" % i, "script_name": "/index.php",
        "query_string": "page=%d&sort=price" % (i % 7), "status_code": "500" if i % 50 == 0 else "200",
        "time_begin": "1733990400000", "time_end": "1733990400042",
        "http_headers": {"Host": "shop.test", "Accept": "text/html", "User-Agent": "soak"},
        "layers": [{"type": "sql", "name": "mysql", "calls_count": "1", "total_exec_duration": "5",
                    "nodes": [{"time_begin": "1733990400010", "time_end": "1733990400015",
                               "params": [{"value": "SELECT * FROM item WHERE id = %d" % i}]}]}],
    }
    with open("%s/r%05d.json" % (folder, i), "w") as f:
        json.dump(record, f)
PY

collector_port=$(free_port)
agent_port=$(free_port)
"$build/kelvo-collector" --port "$collector_port" --quiet >"$out/collector.txt" 2>&1 &
pids+=($!)

cat > "$out/etc/config.cfg" <<CFG
agent_port = $agent_port;
protocol = "http";
url = "127.0.0.1";
port = "$collector_port";
offline_log_dir = "$out/dumps/";
spool_dir = "$out/spool";
send_interval = 5;
system_sample_interval = 5;
system_sample_enable = 1;
max_request_uuids = $uuid_table;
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
unshare "${unshare_args[@]}" /bin/sh -c 'mount --bind "$1" /etc/kelvo && shift && exec "$@"' sh \
  "$out/etc" "$build/kelvo-agent" >"$out/agent.stdout" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
listening() { kill -0 "$agent_pid" 2>/dev/null && (: <"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null; }
wait_for 10 listening || { echo "the agent did not start"; cat "$out/agent.stdout" "$out/agent.log"; exit 1; }

keys=$(seq -s, -f 'soak-key-%g' 1 "$keys_count")
duration=$((minutes * 60))
"$build/kelvo-probe" --port "$agent_port" --connections 8 --rate "$rate" --duration "$duration" \
  --appkeys "$keys" "$out"/records/*.json >"$out/probe.txt" 2>&1 &
probe_pid=$!
pids+=("$probe_pid")

echo "seconds,rss_kb" >"$out/rss.csv"
echo "soak: $minutes min at $rate records/s, $keys_count keys, $uris URIs (uuid table $uuid_table)"
start=$(date +%s)
while kill -0 "$probe_pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status" 2>/dev/null || true)
  [ -n "$rss" ] || { echo "the agent stopped"; tail -20 "$out/agent.log"; exit 1; }
  echo "$(( $(date +%s) - start )),$rss" >>"$out/rss.csv"
  sleep 1
done
stop_all
trap - EXIT

warmup=$(( duration / 5 > 30 ? duration / 5 : 30 ))
awk -F, -v warmup="$warmup" 'NR > 1 && $1 >= warmup {
    if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2; n++ }
  END { if (n == 0) { print "no samples after the warm-up"; exit 1 }
        printf "VmRSS after %d s warm-up (%d samples): min %.1f MB, max %.1f MB\n", warmup, n, min / 1024, max / 1024 }' \
  "$out/rss.csv"
tail -n 3 "$out/probe.txt" || true
echo "dropped or refused (warnings): $(grep -c 'WARN' "$out/agent.log" || true); rss.csv in $out"
