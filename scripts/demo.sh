#!/usr/bin/env bash
# Runs the whole road on this machine for a few seconds: builds the agent and
# the developer tools, starts the local collector over HTTPS with a throwaway
# CA, runs the agent on local settings with a private folder mounted over
# /etc/kelvo, sends sample records under three application keys with the
# probe simulator, lets three send cycles pass, then stops everything it
# started and shows what the collector decoded. Everything lands in
# ./demo-out/.
#
#   scripts/demo.sh [record.json ...]   (default: the simulator's built-in samples)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/demo
out=$root/demo-out
records_abs=()
for record in "$@"; do records_abs+=("$(realpath "$record")"); done

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF \
  -DKELVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelvo-agent kelvo-collector kelvo-probe

rm -rf "$out"
mkdir -p "$out/etc" "$out/tls" "$out/batches" "$out/dumps"

source "$root/scripts/lib.sh"
trap stop_all EXIT

echo "== throwaway CA and a collector certificate for 127.0.0.1"
tls=$out/tls
cat > "$tls/ca.cnf" <<'CNF'
[req]
distinguished_name = dn
x509_extensions = ca
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
CNF
{
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -config "$tls/ca.cnf" -subj "/CN=kelvo demo CA" -keyout "$tls/ca.key" -out "$tls/ca.pem"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -config "$tls/ca.cnf" -subj "/CN=127.0.0.1" -keyout "$tls/collector.key" -out "$tls/collector.csr"
  openssl x509 -req -days 1 -in "$tls/collector.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -set_serial 1 -extfile "$tls/ca.cnf" -extensions server -out "$tls/collector.pem"
} >"$tls/openssl.log" 2>&1 || { cat "$tls/openssl.log"; exit 1; }

echo "== local collector (HTTPS, 127.0.0.1)"
"$build/kelvo-collector" --port 0 --port-file "$out/collector.port" \
  --cert "$tls/collector.pem" --key "$tls/collector.key" \
  --out "$out/batches.jsonl" --dir "$out/batches" --quiet >"$out/collector.txt" 2>&1 &
pids+=($!)
wait_for 10 test -s "$out/collector.port" || { cat "$out/collector.txt"; exit 1; }
collector_port=$(cat "$out/collector.port")
agent_port=$(free_port)

cat > "$out/etc/config.cfg" <<CFG
agent_port = $agent_port;
protocol = "https";
url = "127.0.0.1";
port = "$collector_port";
service = "/collect/rawdata/";
ssl_tls_ca_bundle = "$tls/ca.pem";
offline = 0;
offline_log_dir = "$out/dumps/";
spool_dir = "$out/spool";
send_interval = 2;
system_sample_interval = 1;
system_sample_enable = 1;
CFG
cat > "$out/etc/logger.properties" <<PROPS
log4cpp.rootCategory=INFO, file
log4cpp.category.kelvo-agent=INFO
log4cpp.appender.file=FileAppender
log4cpp.appender.file.fileName=$out/agent.log
log4cpp.appender.file.layout=PatternLayout
log4cpp.appender.file.layout.ConversionPattern=%d{%H:%M:%S,%l} %p %m%n
PROPS

echo "== agent (probes on 127.0.0.1:$agent_port, collector https://127.0.0.1:$collector_port)"
# The agent reads fixed paths under /etc/kelvo; a private mount namespace
# shows it the demo's folder there and leaves the real one alone.
unshare_args=(--mount)
[ "$(id -u)" -eq 0 ] || unshare_args=(--user --map-root-user --mount)
unshare "${unshare_args[@]}" /bin/sh -c 'mount --bind "$1" /etc/kelvo && shift && exec "$@"' sh \
  "$out/etc" "$build/kelvo-agent" >"$out/agent.stdout" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
listening() { kill -0 "$agent_pid" 2>/dev/null && (: <"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null; }
if ! wait_for 10 listening; then
  echo "the agent did not start:"; cat "$out/agent.stdout" "$out/agent.log" 2>/dev/null; exit 1
fi

echo "== probe simulator"
keys=shop-prod,blog-prod,api-staging
probe=("$build/kelvo-probe" --port "$agent_port" --appkeys "$keys")
# A burst over three connections, then a steady trickle over the next cycles.
"${probe[@]}" --connections 3 --count 30 --seq-start 1 "${records_abs[@]}"
"${probe[@]}" --rate 10 --count 15 --seq-start 31 "${records_abs[@]}"
sent=45

received() {
  python3 - "$out/batches.jsonl" <<'PY'
import json, sys
seqs = set()
try:
    for line in open(sys.argv[1]):
        for t in json.loads(line)["batch"].get("transactions", []):
            for code in t.get("extendedCodes", []):
                if code["key"] == "X-Kelvo-Probe-Seq":
                    seqs.add(code["value"])
except FileNotFoundError:
    pass
print(len(seqs))
PY
}
all_received() { [ "$(received)" -ge "$sent" ]; }
wait_for 15 all_received || true
# One more whole cycle (batches of known keys keep coming, empty ones too),
# then the agent stops first, between two cycles, so that no upload is cut
# off half way.
cycles() { grep -c 'Datasender END' "$out/agent.log" || true; }
done_cycles=$(cycles)
another_cycle() { [ "$(cycles)" -gt "$done_cycles" ]; }
wait_for 10 another_cycle || true
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true

stop_all
trap - EXIT

echo
echo "== what the collector decoded"
sed -n '/batches received/,$p' "$out/collector.txt"
echo "  records sent: $sent, distinct records received: $(received)"
errors=$(grep -c -E ' (ERROR|WARN) ' "$out/agent.log" || true)
echo "  agent log: $(grep -c 'Sending data to Kelvo platform' "$out/agent.log" || true) uploads, $errors errors or warnings"
first=$(grep -l 'transactions {' "$out"/batches/*.txt 2>/dev/null | head -1 || true)
if [ -n "$first" ]; then
  echo
  echo "== start of ${first#"$root"/}"
  head -25 "$first"
  echo "  ..."
fi
echo
echo "Decoded batches: demo-out/batches/ (one text file per batch) and demo-out/batches.jsonl (JSON lines)"
echo "Agent log:       demo-out/agent.log   Collector output: demo-out/collector.txt"
