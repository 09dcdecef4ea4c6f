#!/usr/bin/env bash
# Cross-builds the Windows program and its tests into build-windows/: installs the tools, builds the
# libraries (cached outside the clone, scripts/build-windows-deps.sh), then the tree. With `test`, runs
# the unit tests under Wine (extra arguments go to ctest); with `e2e`, the program under Wine in tmux
# against the Linux build's test peers (from build/, or KESTRUNE_QUIC_RELAY and KESTRUNE_FAKE_TWS;
# extra arguments go to unittest). The program is build-windows/src/bin/kestrune-tui/kestrune-tui.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$(bash scripts/build-windows-deps.sh)"
werror=OFF
test_optimize=
# As in scripts/test.sh: the program stays optimized, its test programs need not be.
if [ "${CI:-}" = "true" ]; then werror=ON test_optimize=-Og; fi
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DKESTRUNE_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR="$werror" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG" "-DKESTRUNE_TEST_OPTIMIZE=$test_optimize"
# The test listings run under Wine as the tests link: one wineserver serves them all.
export KESTRUNE_WINEPREFIX="${KESTRUNE_WINEPREFIX:-$HOME/.cache/kestrune-wine}"
stop_wine() { WINEPREFIX="$KESTRUNE_WINEPREFIX" wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
cmake --build build-windows
if [ "${1:-}" = "test" ]; then
  shift
  ctest --test-dir build-windows --output-on-failure --no-label-summary -j "$(nproc)" "$@"
fi
if [ "${1:-}" = "e2e" ]; then
  shift
  export KESTRUNE_WINDOWS_BIN="$PWD/build-windows/src/bin/kestrune-tui/kestrune-tui.exe"
  export KESTRUNE_QUIC_RELAY="${KESTRUNE_QUIC_RELAY:-$PWD/build/tests/quic_client/kestrune_quic_relay}"
  export KESTRUNE_FAKE_TWS="${KESTRUNE_FAKE_TWS:-$PWD/build/tests/fixtures/fake_tws/fake_tws}"
  for peer in "$KESTRUNE_QUIC_RELAY" "$KESTRUNE_FAKE_TWS"; do
    if [ ! -x "$peer" ]; then
      echo "no test peer at $peer: build the Linux tree first (scripts/test.sh)" >&2
      exit 1
    fi
  done
  /usr/bin/python3 tests/e2e/windows/wine_test.py "$@"
fi
