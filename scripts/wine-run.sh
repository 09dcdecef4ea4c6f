#!/usr/bin/env bash
# Runs a Windows program under Wine: CTest's and GoogleTest's emulator for the Windows build. Every run
# shares one Wine prefix and one wineserver. The first program of a new wineserver starts Wine's
# services, which keep its stdout and stderr open until they end: so a throwaway program starts them,
# with no output to hold, before the real one runs. With --console first, the program runs in the
# console of the terminal this is started in (Wine's console on its standard streams).
set -euo pipefail
export WINEPREFIX="${KESTRUNE_WINEPREFIX:-$HOME/.cache/kestrune-wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No .NET or HTML engine to install on first use, no menu entries on the build machine.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
mkdir -p "$(dirname "$WINEPREFIX")"
{
  flock 9
  # Exits 2 when this prefix's server already runs; stays up for 10 minutes after its last program.
  if wineserver -p600 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX.lock"
if [ "${1:-}" = "--console" ]; then
  shift
  exec wine "$@"
fi
# A Windows program writes its text-mode stdout with CRLF line ends; CTest and GoogleTest's test
# listing read lines ending in LF.
# Under load Wine now and then fails a start: the program ends at once and writes nothing at all, where
# a test binary's first line comes from its main(). Such a start is said and tried again, twice at most.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
  set +e
  wine "$@" 2> >(tee "$err" >&2) | tr -d '\r' | tee "$out"
  status=${PIPESTATUS[0]}
  set -e
  wait  # the stderr copy has written all
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 3 ]; then
    exit "$status"
  fi
  echo "wine-run.sh: $1 ended with status $status before writing anything; starting it again" >&2
done
