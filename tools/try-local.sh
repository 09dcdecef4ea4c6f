#!/usr/bin/env bash
# Runs kestrune-tui against a local synthetic market (the test relay's live mode) on a free port, so
# the viewer can be tried without a relay account. Extra arguments go to kestrune-tui.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${KESTRUNE_BIN:-build/src/bin/kestrune-tui/kestrune-tui}"
[ -x "$bin" ] || { echo "build the program first: cmake --build build" >&2; exit 1; }
work="$(mktemp -d)"
portfile="$work/port"
hold="$work/hold"
mkfifo "$hold"
# The relay's standard input is a FIFO whose only writer is this script: it sees end of input and stops
# however the script ends, even when killed outright, and no helper process is left behind.
/usr/bin/python3 tests/fixtures/relay.py --scenario live --luld-scenario live --exit-on-stdin-eof \
  < "$hold" > "$portfile" 2>/dev/null &
relay=$!
exec 3> "$hold"
trap 'exec 3>&-; kill "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  port="$(head -n 1 "$portfile" 2>/dev/null || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "the local relay did not start" >&2; exit 1; }
symbol="${SYMBOL:-ABAT}"
"$bin" "$symbol" --remote "ws://127.0.0.1:${port}/api/ws/l2" --luld-enabled --chart "$@" 3>&-
