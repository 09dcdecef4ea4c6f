#!/usr/bin/env bash
# Cross-builds the Windows program and its tests into build-windows/: installs the tools, builds the
# libraries (cached outside the clone, scripts/build-windows-deps.sh), then the tree. With `test`, runs
# the unit tests under Wine (extra arguments go to ctest). The program is
# build-windows/src/bin/kestrune-tui/kestrune-tui.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$(bash scripts/build-windows-deps.sh)"
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DKESTRUNE_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR="$werror" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG"
# The test listings run under Wine as the tests link: one wineserver serves them all.
export KESTRUNE_WINEPREFIX="${KESTRUNE_WINEPREFIX:-$HOME/.cache/kestrune-wine}"
stop_wine() { WINEPREFIX="$KESTRUNE_WINEPREFIX" wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
cmake --build build-windows
if [ "${1:-}" = "test" ]; then
  shift
  ctest --test-dir build-windows --output-on-failure --no-label-summary -j "$(nproc)" "$@"
fi
