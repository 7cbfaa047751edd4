#!/usr/bin/env bash
# Builds the agent and runs it in the foreground on local settings, with a
# private folder mounted over /etc/kelvo, printing its log until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target kelvo-agent

etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT
cat > "$etc/logger.properties" <<PROPS
log4cpp.rootCategory=DEBUG, console
log4cpp.category.kelvo-agent=DEBUG
log4cpp.appender.console=ConsoleAppender
log4cpp.appender.console.layout=PatternLayout
log4cpp.appender.console.layout.ConversionPattern=%d{%H:%M:%S} %p %m%n
PROPS
cat > "$etc/config.cfg" <<CFG
agent_port = 1025;
protocol = "http";
url = "127.0.0.1";
port = "8080";
offline = 0;
send_interval = 5;
system_sample_interval = 5;
system_sample_enable = 1;
CFG

unshare_args=(--mount)
[ "$(id -u)" -eq 0 ] || unshare_args=(--user --map-root-user --mount)
unshare "${unshare_args[@]}" /bin/sh -c 'mount --bind "$1" /etc/kelvo && shift && exec "$@"' sh \
  "$etc" "$PWD/build/demo/kelvo-agent"
