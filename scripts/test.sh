#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The independent TWS API client that cross-checks the fake TWS, pinned by its lock file.
(cd tests/fixtures/fake_tws/node && npm ci --no-audit --no-fund --loglevel=error)
werror=OFF
debug_info=-g
test_optimize=
if [ "${CI:-}" = "true" ]; then
  # CI only reads the test results: line tables keep its backtraces, and the test programs need not
  # be optimized as the program is (the modules they test still are). Each saves much compile time.
  werror=ON
  debug_info=-g1
  test_optimize=-Og
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR="$werror" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $debug_info -DNDEBUG" "-DKESTRUNE_TEST_OPTIMIZE=$test_optimize"
cmake --build build
# CTest's "100% tests passed, ..." closes the output: no label summary after it.
ctest --test-dir build --output-on-failure --no-label-summary -j "$(nproc)" "$@"
