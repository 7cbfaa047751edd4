#!/usr/bin/env bash
# Installs everything needed to build, run, test and benchmark the agent on
# Debian 12. Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libjsoncpp-dev libsimdjson-dev libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libconfig++-dev liblog4cpp5-dev uuid-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libssl-dev openssl
  tinyproxy-bin util-linux procps curl ca-certificates python3
  clang-14 libclang-rt-14-dev
  dpkg-dev lintian adduser
  groff-base man-db systemd
  # A real scraper for the status endpoint's test, and promtool for the
  # shipped alerting rules.
  prometheus
  faketime
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  # sudo drops the environment, so the non-interactive front end is passed
  # through env on the command itself.
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  [ "$(id -u)" -eq 0 ] || as_root=(sudo "${as_root[@]}")
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The agent reads its files from the fixed folder /etc/kelvo. Tests and the
# demo bind-mount a private folder over it, so it must exist as a mount point.
if [ ! -d /etc/kelvo ]; then
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /etc/kelvo; else sudo mkdir -p /etc/kelvo; fi
fi
