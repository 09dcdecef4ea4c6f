#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer: scripts/sanitize.sh asan | tsan
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-asan}"
case "$kind" in
  asan) san="address,undefined"; dir=build-asan; label_args=(); target=all ;;
  tsan) san="thread"; dir=build-tsan; label_args=(-L concurrency); target=concurrency_tests ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE="$san" -DKESTRUNE_WERROR=ON -DKESTRUNE_BENCH=OFF
cmake --build "$dir" --target "$target"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${label_args[@]}"
