#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build/fuzz and runs
# each one for the given number of seconds (default 60) on a copy of its seed
# corpus. Fails on any crash, sanitizer report (ASan, UBSan, LeakSanitizer),
# slow input or memory blow-up, and prints the path of the input that caused
# it; those inputs are kept under build/fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

# target:max_len. A probe message is bounded only by memory, so the framing
# batch-cycle and fast-path targets get 1 MiB; a configuration file is small,
# and so is a framer script, whose bounds are a few KiB so that its inputs
# reach them.
targets=(framer_fuzz:65536 framing_fuzz:1048576 batch_cycle_fuzz:1048576 config_fuzz:65536 fast_path_fuzz:1048576)
names=()
for entry in "${targets[@]}"; do names+=("${entry%%:*}"); done

build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVO_BUILD_FUZZERS=ON -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCHMARKS=OFF -DKELVO_BUILD_TOOLS=OFF
cmake --build "$build" -j"$(nproc)" --target "${names[@]}"

# The corpus copies and everything the targets write go to a folder of this
# run only; the repository's corpus is never written.
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/$build/artifacts"
logs="$PWD/$build/logs"
mkdir -p "$logs"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp

failed=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  max_len=${entry##*:}
  corpus="$work/corpus/$name"
  mkdir -p "$corpus" "$artifacts/$name" "$work/tmp/$name"
  cp -R "tests/fuzz/corpus/${name%_fuzz}/." "$corpus/"
  log="$logs/$name.log"

  echo "-- $name: ${seconds}s, max_len $max_len (log: $log)"
  start=$SECONDS
  status=0
  # stdin from /dev/null: a fuzzed configuration may name /dev/stdin.
  TMPDIR="$work/tmp/$name" "$build/tests/fuzz/$name" "$corpus" \
    -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=4096 -timeout=30 \
    -detect_leaks=1 -dict=tests/fuzz/json.dict -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name/" </dev/null >"$log" 2>&1 || status=$?

  if [ "$status" -eq 0 ]; then
    echo "   ok in $((SECONDS - start))s: $(grep -E '^Done [0-9]+ runs' "$log" || true)," \
         "corpus $(ls "$corpus" | wc -l) inputs"
  else
    failed+=("$name")
    echo "   FAILED (exit $status) after $((SECONDS - start))s; the end of its log:"
    tail -n 60 "$log" | sed 's/^/   | /'
    grep -E 'Test unit written to|artifact_prefix' "$log" | sed 's/^/   /' || true
    for file in $(grep -oE 'Test unit written to .*' "$log" | sed 's/^Test unit written to //'); do
      echo "   reproduce: LSAN_OPTIONS=$LSAN_OPTIONS $build/tests/fuzz/$name $file"
    done
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: all ${#targets[@]} targets ran ${seconds}s each without a finding"
