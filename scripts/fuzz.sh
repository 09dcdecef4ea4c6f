#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time from its committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON
shopt -s nullglob
targets=()
for corpus in fuzz/*/corpus; do targets+=("fuzz_$(basename "$(dirname "$corpus")")"); done
# Only the fuzz targets and what they link: the rest of the tree need not build with clang here.
cmake --build build-fuzz --target "${targets[@]}"
for corpus in fuzz/*/corpus; do
  name="$(basename "$(dirname "$corpus")")"
  bin="build-fuzz/fuzz/$name/fuzz_$name"
  [ -x "$bin" ] || { echo "missing fuzz target $bin" >&2; exit 1; }
  work="$(mktemp -d)"
  echo "fuzzing $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$corpus"
  rm -rf "$work"
done
