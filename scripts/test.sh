#!/usr/bin/env bash
# Builds the agent and runs every test: a normal build with all tests, the
# same tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and a clang build whose thread-safety analysis checks the
# locking at compile time. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@"
}

echo "== clang thread-safety analysis =="
CC=clang-14 CXX=clang++-14 cmake -S . -B build/tsa -DCMAKE_BUILD_TYPE=Debug -DKELVO_THREAD_SAFETY_ANALYSIS=ON \
  -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCHMARKS=OFF -DKELVO_BUILD_TOOLS=OFF
cmake --build build/tsa -j"$jobs" --target kelvo-agent

echo "== build and test =="
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j"$jobs"
run_ctest build/test

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=address -DKELVO_BUILD_BENCHMARKS=OFF
cmake --build build/asan -j"$jobs"
# The package is built and checked once, in the normal build.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan -LE packaging

echo "== ThreadSanitizer =="
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=thread -DKELVO_BUILD_BENCHMARKS=OFF
cmake --build build/tsan -j"$jobs"
# ThreadSanitizer cannot map its shadow memory under the high address-space
# randomisation of recent kernels; run it with randomisation off.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure --timeout 600 -LE packaging

echo "== fuzzing =="
bash scripts/fuzz.sh 60
