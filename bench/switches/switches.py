#!/usr/bin/python3
"""Many symbol switches in the direct mode: memory, threads and connections must stay flat.

  switches.py --binary PATH --fake-tws PATH [--switches 200] [--rss-tolerance 10] [--keep]

Starts the fake TWS (live market, any symbol) and the fixture relay (serving /api/ws/luld) on
127.0.0.1 with ports chosen at run time, runs the viewer with --direct against them in a private tmux
server through the end-to-end harness (tests/e2e/harness.py), and switches symbol --switches times
with "s", the symbol and Enter, waiting each time for the new cycle's contract line. The LULD line
(off in every new cycle) is switched on after each of the first half of the switches and of the last
quarter, so those cycles open a LULD connection of their own; the quarter between runs with the
line off.

At switch 10, at the end of each part and at the last switch, once the peers have settled, it samples
the viewer's VmRSS, VmHWM, thread count and open descriptors (/proc) and the open connections the
fake TWS and the relay count. There is no live-task counter in the program; the descriptors, the
threads and the peers' connection counts stand for what an old cycle could leave behind.

Checks (exit status 1 when one fails): at every sample one broker connection and one LULD connection
(none while the line is off); at the last sample no more threads or descriptors than at switch 10 and
VmRSS at most --rss-tolerance percent above its figure at switch 10. Prints a table of the samples.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e"))
import harness  # noqa: E402
from direct_luld_test import LULD_PATH, luld_on, switch, symbols  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fake-tws", required=True)
    parser.add_argument("--switches", type=int, default=200)
    parser.add_argument("--rss-tolerance", type=float, default=10.0)
    parser.add_argument("--keep", action="store_true", help="keep the work folder (log, relay record)")
    args = parser.parse_args()
    if args.switches < 20:
        raise SystemExit("--switches must be at least 20")
    os.environ["KESTRUNE_BIN"] = os.path.realpath(args.binary)
    os.environ["KESTRUNE_FAKE_TWS"] = os.path.realpath(args.fake_tws)

    n = args.switches
    off = range(n // 2 + 1, n * 3 // 4 + 1)  # 1-based switch numbers with the line left off
    marks = sorted({10, off.start - 1, off.stop - 1, n})
    names = symbols(n)

    work = tempfile.mkdtemp(prefix="kestrune-switches-")
    tws = relay = viewer = None
    failures, rows = [], []
    try:
        tws = harness.FakeTwsProgram()
        relay = harness.Relay(work, luld_scenario="normal")
        viewer = harness.Viewer(work, ["ABAT", "--direct", "--host", "127.0.0.1", "--port", str(tws.port),
                                       "--remote", relay.url])
        viewer.wait_for_text("ABAT SYNTHETIC INC")
        luld_on(viewer, relay, "ABAT")
        pid = viewer.pid()
        started = time.monotonic()
        for i, symbol in enumerate(names, start=1):
            switch(viewer, relay, symbol, luld=i not in off)
            if i not in marks:
                continue
            want_luld = 0 if i in off else 1

            def settled():
                return tws.open_connections() == 1 and relay.open_connections(LULD_PATH) == want_luld
            try:
                harness.wait_until(settled, "", timeout=20)
            except AssertionError:
                pass
            row = dict(harness.process_figures(pid), switch=i, luld="off" if i in off else "on",
                       tws=tws.open_connections(), relay=relay.open_connections(LULD_PATH),
                       seconds=time.monotonic() - started)
            rows.append(row)
            if row["tws"] != 1:
                failures.append(f"switch {i}: {row['tws']} broker connections open, want 1")
            if row["relay"] != want_luld:
                failures.append(f"switch {i}: {row['relay']} LULD connections open, want {want_luld}")
        viewer.keys("q")
        status = viewer.wait_exit()
        if status != 0:
            failures.append(f"exit status {status}")
    finally:
        if viewer:
            viewer.close()
        if relay:
            relay.stop()
        if tws:
            tws.stop()
        if args.keep:
            print(f"work folder: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    print(f"{'switch':>6} {'luld':>4} {'VmRSS kB':>9} {'VmHWM kB':>9} {'threads':>7} {'fds':>4} "
          f"{'TWS conns':>9} {'LULD conns':>10} {'elapsed s':>9}")
    for r in rows:
        print(f"{r['switch']:>6} {r['luld']:>4} {r['rss_kb']:>9} {r['hwm_kb']:>9} {r['threads']:>7} {r['fds']:>4} "
              f"{r['tws']:>9} {r['relay']:>10} {r['seconds']:>9.1f}")
    if not rows:
        print("FAILED: no sample taken")
        return 1
    first, last = rows[0], rows[-1]
    growth = 100.0 * (last["rss_kb"] - first["rss_kb"]) / first["rss_kb"]
    print(f"VmRSS from switch {first['switch']} to {last['switch']}: {growth:+.1f}%")
    if growth > args.rss_tolerance:
        failures.append(f"VmRSS grew {growth:.1f}% (more than {args.rss_tolerance}%)")
    for key in ("threads", "fds"):
        if last[key] > first[key]:
            failures.append(f"{key}: {first[key]} at switch {first['switch']}, {last[key]} at {last['switch']}")
    for f in failures:
        print(f"FAIL: {f}")
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
