#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time from its committed corpus,
# one per core at a time (each fuzzer is single-threaded, so each still gets a whole core).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON
shopt -s nullglob
targets=()
for corpus in fuzz/*/corpus; do targets+=("fuzz_$(basename "$(dirname "$corpus")")"); done
# Only the fuzz targets and what they link: the rest of the tree need not build with clang here.
cmake --build build-fuzz --target "${targets[@]}"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
fuzz_one() {
  local name="$1" corpus="$2" bin="build-fuzz/fuzz/$1/fuzz_$1" work
  [ -x "$bin" ] || { echo "missing fuzz target $bin"; return 1; }
  work="$(mktemp -d)"
  echo "fuzzing $name for ${seconds}s"
  local rc=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$corpus" || rc=$?
  rm -rf "$work"
  return "$rc"
}
# Each run's output is shown whole once it ends, so parallel runs do not interleave.
finish() {
  local pid="$1" name="${names[$1]}" rc=0
  wait "$pid" || rc=$?
  cat "$logs/$name.log"
  if [ "$rc" -ne 0 ]; then echo "fuzz_$name failed (status $rc)" >&2; failed=1; fi
}
declare -A names=()
pids=()
failed=0
for corpus in fuzz/*/corpus; do
  name="$(basename "$(dirname "$corpus")")"
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    finish "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
  fuzz_one "$name" "$corpus" > "$logs/$name.log" 2>&1 &
  names[$!]="$name"
  pids+=("$!")
done
for pid in "${pids[@]}"; do finish "$pid"; done
exit "$failed"
