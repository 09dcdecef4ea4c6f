#!/usr/bin/python3
"""Soak run of kestrune-tui under a busy book.

  soak.py --binary PATH [--seconds 300] [--rate 20000] [--rows 300] [--sample 5] [--keep]

Starts soak_relay.py on 127.0.0.1 (port chosen at run time), runs the viewer against it in a private
tmux server (fixed size, HOME and log in a temporary folder) and, for --seconds:
  - samples VmRSS and VmHWM of the viewer from /proc every --sample seconds;
  - reads the screen a few times a second: the header's "Updates: N" must keep growing, and time and
    sales must list trades newest first with no trade missing or out of order between the rows shown
    (the relay numbers trade sizes 1, 2, 3, ... in send order);
then pauses the relay's sender, waits for the screen to show every depth update and the last trade sent,
lets the sender go on again, quits with "q" under that load and expects exit status 0. Prints a report; the exit status is 1 when a check failed.

A capture can catch tmux half way through a frame (the terminal gets each frame in several reads), so
a capture that fails the order check is read again at once; only a failure that persists counts.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "soak_relay.py")
PYTHON = "/usr/bin/python3"
API_KEY = "soak-api-key"

UPDATES_RE = re.compile(r"Updates: (\d+)")
FRAME_END = b"\x1b[?25l"  # every frame the viewer writes ends by hiding the cursor
TS_HEADER = " Time     Price     Size    Exch"
TRADE_ROW_RE = re.compile(r"^ (\S+) +(\S+) +(-?\d+)  (\S*)")
STALL_S = 2.0          # longest wait for a changed "Updates" counter while the relay sends
FLAT_PERCENT = 5.0     # peak resident size growth that still counts as flat
RETRIES = 5            # re-reads of a capture that fails the order check


def wait_until(predicate, timeout, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return None


class Relay:
    def __init__(self, workdir, rate, rows):
        self.stats_path = os.path.join(workdir, "relay-stats.jsonl")
        self.err_path = os.path.join(workdir, "relay.err")
        self.proc = subprocess.Popen(
            [PYTHON, RELAY, "--rate", str(rate), "--rows", str(rows), "--stats", self.stats_path,
             "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.err_path, "w"),
            text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            self.close()
            raise RuntimeError(f"relay did not report a port: {line!r}")
        self.port = int(line)

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/api/ws/l2"

    def stats(self):
        try:
            with open(self.stats_path, encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except (FileNotFoundError, ValueError):
            return []

    def errors(self):
        try:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pause(self, timeout=10.0):
        """Pauses the sender and returns its totals."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)
        return wait_until(lambda: next((s for s in self.stats() if s.get("paused")), None), timeout)

    def resume(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR2)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait(timeout=5)


class Viewer:
    def __init__(self, workdir, binary, url, width, height, depth):
        self.socket = f"kestrune-soak-{uuid.uuid4().hex[:10]}"
        self.binary = os.path.realpath(binary)
        self.status_file = os.path.join(workdir, "status")
        home = os.path.join(workdir, "home")
        os.makedirs(home, exist_ok=True)
        self.log_file = os.path.join(workdir, "viewer.log")
        cmd = " ".join(shlex.quote(a) for a in [self.binary, "ABAT", "--remote", url, "--api-key", API_KEY,
                                                 "--depth", str(depth), "--log-level", "warn",
                                                 "--log-file", self.log_file])
        status = shlex.quote(self.status_file)
        script = f"{cmd}; echo $? > {status}.tmp; mv {status}.tmp {status}; sleep 600"
        # A sanitizer build writes its reports next to the log instead of into the pane.
        self.sanitizer_prefix = os.path.join(workdir, "sanitizer")
        env = [f"HOME={home}", "TERM=xterm-256color", "LANG=C.UTF-8", f"PATH={os.environ.get('PATH', '/usr/bin:/bin')}",
               *(f"{tool}_OPTIONS=log_path={self.sanitizer_prefix}" for tool in ("ASAN", "UBSAN", "TSAN"))]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", str(height),
                  "env", "-i", *env, "sh", "-c", script)
        self.pid = wait_until(self.find_pid, 10.0)
        if self.pid is None:
            raise RuntimeError(f"kestrune-tui did not start; screen:\n{self.screen()}")

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=check, capture_output=True, text=True,
                              timeout=10)

    def find_pid(self):
        out = self.tmux("display-message", "-p", "#{pane_pid}", check=False).stdout.strip()
        if not out.isdigit():
            return None
        shell = int(out)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
                ppid = int(stat[stat.rindex(")") + 2:].split()[1])
                if ppid == shell and os.path.realpath(f"/proc/{entry}/exe") == self.binary:
                    return int(entry)
            except (OSError, ValueError):
                continue
        return None

    def screen(self):
        out = self.tmux("capture-pane", "-p", check=False)
        return out.stdout if out.returncode == 0 else ""

    def memory(self):
        """(VmRSS, VmHWM) in kB, or None once the process is gone."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                fields = dict(l.split(":", 1) for l in f if ":" in l)
            return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])
        except (OSError, KeyError, ValueError):
            return None

    def cpu_seconds(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            return None

    def alive(self):
        return os.path.exists(f"/proc/{self.pid}") and not os.path.exists(self.status_file)

    def quit(self, timeout=20.0):
        self.tmux("send-keys", "q", check=False)
        if not wait_until(lambda: os.path.exists(self.status_file), timeout):
            return None
        with open(self.status_file) as f:
            return int(f.read().strip())

    def exit_status(self):
        try:
            with open(self.status_file) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def log_lines(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def record_output(self, path):
        """Appends what the viewer writes to the terminal to path; None stops it."""
        if path is None:
            self.tmux("pipe-pane", check=False)
        else:
            self.tmux("pipe-pane", "-O", "cat >> " + shlex.quote(path), check=False)

    def sanitizer_reports(self):
        folder, prefix = os.path.split(self.sanitizer_prefix)
        reports = []
        for name in sorted(os.listdir(folder)):
            if name.startswith(prefix + "."):
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    reports.append(f.read())
        return reports

    def close(self):
        self.tmux("kill-server", check=False)


def updates_of(screen):
    m = UPDATES_RE.search(screen)
    return int(m.group(1)) if m else None


def trade_sizes(screen):
    """Sizes of the time-and-sales rows, top (newest) first; None when the panel is not on screen."""
    lines = screen.splitlines()
    for i, line in enumerate(lines):
        col = line.find(TS_HEADER)
        if col < 0:
            continue
        sizes = []
        for row in lines[i + 2:]:
            cell = row[col:].split("│", 1)[0]
            m = TRADE_ROW_RE.match(cell)
            if not m:
                break
            sizes.append(int(m.group(3)))
        return sizes
    return None


def order_fault(sizes):
    """Text of the first break in a newest-first run of consecutive trade numbers, or None."""
    for upper, lower in zip(sizes, sizes[1:]):
        if lower != upper - 1:
            what = "out of order" if lower >= upper else f"{upper - lower - 1} missing"
            return f"trade {lower} below trade {upper} ({what})"
    return None


class Soak:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.failures = []
        self.memory = []        # (t, rss, hwm)
        self.captures = 0
        self.changed = 0
        self.torn = 0
        self.order_faults = []  # (t, text, sizes)
        self.rows_checked = 0
        self.updates = []       # (t, updates)
        self.longest_still = 0.0
        self.sanitizer = []
        self.panel_missing = 0
        self.memory_file = open(os.path.join(workdir, "memory.tsv"), "w", encoding="utf-8")
        self.memory_file.write("t_s\tvmrss_kb\tvmhwm_kb\n")

    def fail(self, text):
        self.failures.append(text)

    def run(self):
        args = self.args
        relay = Relay(self.workdir, args.rate, args.rows)
        viewer = None
        try:
            viewer = Viewer(self.workdir, args.binary, relay.url, args.width, args.height, args.depth)
            if not wait_until(lambda: updates_of(viewer.screen()), 30.0):
                self.fail("the header never showed \"Updates: N\"")
                print(viewer.screen(), file=sys.stderr)
                return
            cpu_start, t0 = viewer.cpu_seconds(), time.monotonic()
            self.watch(viewer)
            cpu_end = viewer.cpu_seconds()
            if cpu_start is not None and cpu_end is not None:
                self.cpu_share = (cpu_end - cpu_start) / (time.monotonic() - t0)
            self.finish(relay, viewer)
        finally:
            if viewer is not None:
                self.log_lines = viewer.log_lines()
                viewer.close()
                self.sanitizer = viewer.sanitizer_reports()
            else:
                self.log_lines = []
            relay.close()
            self.relay_stats = relay.stats()
            self.relay_errors = relay.errors()

    def check_capture(self, viewer, t, screen):
        sizes = trade_sizes(screen)
        if sizes is None:
            if not self.panel_missing:
                self.fail(f"t={t:.0f}s: time and sales not on screen")
            self.panel_missing += 1
            return
        fault = order_fault(sizes)
        tries = 0
        while fault and tries < RETRIES:
            tries += 1
            sizes = trade_sizes(viewer.screen()) or []
            fault = order_fault(sizes)
        if fault:
            self.order_faults.append((t, fault, sizes))
        elif tries:
            self.torn += 1
        self.rows_checked += len(sizes)

    def watch(self, viewer):
        args = self.args
        output = os.path.join(self.workdir, "pane-output")
        viewer.record_output(output)
        start = time.monotonic()
        end = start + args.seconds
        next_sample = start
        last_screen = None
        last_change = start
        last_updates = None
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if not viewer.alive():
                self.fail(f"t={now - start:.0f}s: kestrune-tui ended under load (status {viewer.exit_status()})")
                return
            if now >= next_sample:
                mem = viewer.memory()
                if mem:
                    self.memory.append((now - start, *mem))
                    self.memory_file.write(f"{now - start:.1f}\t{mem[0]}\t{mem[1]}\n")
                    self.memory_file.flush()
                next_sample += args.sample
            screen = viewer.screen()
            self.captures += 1
            if screen != last_screen:
                self.changed += 1
            last_screen = screen
            updates = updates_of(screen)
            if updates is not None and updates != last_updates:
                if last_updates is not None and updates < last_updates:
                    self.fail(f"t={now - start:.0f}s: Updates went down from {last_updates} to {updates}")
                self.longest_still = max(self.longest_still, now - last_change)
                last_updates, last_change = updates, now
                self.updates.append((now - start, updates))
            self.check_capture(viewer, now - start, screen)
            time.sleep(args.poll)
        viewer.record_output(None)
        self.output_seconds = time.monotonic() - start
        try:
            with open(output, "rb") as f:
                data = f.read()
            self.frames, self.output_bytes = data.count(FRAME_END), len(data)
        except FileNotFoundError:
            self.frames = self.output_bytes = 0
        self.longest_still = max(self.longest_still, time.monotonic() - last_change)
        mem = viewer.memory()
        if mem:
            self.memory.append((time.monotonic() - start, *mem))
            self.memory_file.write(f"{time.monotonic() - start:.1f}\t{mem[0]}\t{mem[1]}\n")
        if self.longest_still > STALL_S:
            self.fail(f"the Updates counter stood still for {self.longest_still:.1f}s while the relay sent")

    def finish(self, relay, viewer):
        totals = relay.pause()
        self.totals = totals
        if totals is None:
            self.fail("the relay did not report its totals")
            return
        want_updates, want_trade = totals["depth_updates"], totals["trades"]

        def caught_up():
            s = viewer.screen()
            sizes = trade_sizes(s) or []
            return s if updates_of(s) == want_updates and sizes[:1] == [want_trade] else None
        screen = wait_until(caught_up, 20.0, 0.1)
        self.caught_up = screen is not None
        if screen is None:
            s = viewer.screen()
            self.fail(f"after the sender paused the screen shows Updates {updates_of(s)} of {want_updates} sent "
                      f"and newest trade {(trade_sizes(s) or [None])[0]} of {want_trade}")
        else:
            sizes = trade_sizes(screen)
            fault = order_fault(sizes)
            if fault:
                self.fail(f"still screen after the sender paused: {fault}")
        # The user quits while the market is busy: the feed must let go under full load.
        relay.resume()
        if not wait_until(lambda: (updates_of(viewer.screen()) or 0) > want_updates, 10.0, 0.1):
            self.fail("the screen did not move again after the sender resumed")
        status = viewer.quit()
        self.status = status
        if status is None:
            self.fail("kestrune-tui did not exit within 20 s of \"q\"")
        elif status != 0:
            self.fail(f"kestrune-tui exited with status {status}")

    def report(self):
        args = self.args
        out = []
        paused_at = next((i for i, s in enumerate(self.relay_stats) if s.get("paused")), len(self.relay_stats))
        stats = [s for s in self.relay_stats[:paused_at] if s.get("second")]
        # Whole seconds while the sender ran: the first and the last (cut by the stop) are partial.
        seconds = [s for s in stats if s["sent"] > 0][1:-1]
        sending = [s["sent"] for s in seconds]
        out.append(f"kestrune-tui soak: {args.seconds:.0f} s at a target of {args.rate} msg/s, "
                   f"{args.rows} positions per side, screen {args.width}x{args.height}")
        if sending:
            mean = sum(sending) / len(sending)
            out.append(f"  send rate           mean {mean:.0f} msg/s, min {min(sending)}, max {max(sending)} "
                       f"over {len(sending)} full seconds")
            short = [s for s in seconds if s["sent"] < 0.95 * args.rate]
            held = [s for s in short if s.get("blocked_ms", 0) >= 100]
            out.append(f"                      {len(short)} seconds below 95 % of the target, {len(held)} of them "
                       f"with the viewer holding the relay back (>= 100 ms of TCP back-pressure); "
                       f"back-pressure in all: {sum(s.get('blocked_ms', 0) for s in seconds) / 1000:.1f} s")
        totals = getattr(self, "totals", None)
        if totals:
            out.append(f"  sent                {totals['total']} messages: {totals['depth_updates']} depth updates "
                       f"(snapshot rows included), {totals['trades']} trades; {totals['connections']} connection(s)")
            if totals["connections"] != 1:
                self.fail(f"the viewer connected {totals['connections']} times")
        if self.memory:
            base_t = min(60.0, args.seconds / 2)
            base = next((m for m in self.memory if m[0] >= base_t), self.memory[-1])
            last = self.memory[-1]
            growth = 100.0 * (last[2] - base[2]) / base[2]
            out.append(f"  VmHWM               {base[2] / 1024:.1f} MiB at {base[0]:.0f} s, "
                       f"{last[2] / 1024:.1f} MiB at {last[0]:.0f} s ({growth:+.1f} %)")
            out.append(f"  VmRSS               {base[1] / 1024:.1f} MiB at {base[0]:.0f} s, "
                       f"{last[1] / 1024:.1f} MiB at {last[0]:.0f} s; "
                       f"min {min(m[1] for m in self.memory) / 1024:.1f}, "
                       f"max {max(m[1] for m in self.memory) / 1024:.1f} MiB over {len(self.memory)} samples")
            flat = abs(growth) <= FLAT_PERCENT
            out.append(f"  memory              {'flat' if flat else 'GROWING'} (limit {FLAT_PERCENT:.0f} %)")
            if not flat:
                self.fail(f"peak resident size grew {growth:+.1f} % after {base[0]:.0f} s")
        if len(self.updates) >= 2:
            (t0, u0), (t1, u1) = self.updates[0], self.updates[-1]
            rate = (u1 - u0) / (t1 - t0) if t1 > t0 else 0.0
            out.append(f"  screen              {self.changed} of {self.captures} captures changed; "
                       f"Updates grew {rate:.0f}/s shown; longest still {self.longest_still:.2f} s")
        if getattr(self, "output_seconds", 0):
            out.append(f"  frames              {self.frames / self.output_seconds:.1f} frames/s written, "
                       f"{self.output_bytes / self.output_seconds / 1024:.0f} KiB/s to the terminal")
        if getattr(self, "cpu_share", None) is not None:
            out.append(f"  viewer CPU          {100.0 * self.cpu_share:.0f} % of one core")
        out.append(f"  trade order         {self.captures} captures, {self.rows_checked} rows checked, "
                   f"{len(self.order_faults)} persistent faults, {self.torn} torn captures passed on re-read")
        for t, text, sizes in self.order_faults[:5]:
            out.append(f"    t={t:.1f}s {text}: {sizes[:12]}")
        if self.order_faults:
            self.fail(f"{len(self.order_faults)} captures with trades missing or out of order")
        if totals:
            out.append(f"  caught up           {'yes' if getattr(self, 'caught_up', False) else 'NO'}: "
                       f"screen shows all {totals['depth_updates']} depth updates and trade {totals['trades']} on top")
        status = getattr(self, "status", None)
        out.append(f"  exit status         {status if status is not None else 'none (did not exit)'} "
                   f"(\"q\" under load)")
        if self.sanitizer:
            self.fail(f"{len(self.sanitizer)} sanitizer report(s)")
            for text in self.sanitizer[:2]:
                out.extend("    " + l for l in text.splitlines()[:20])
        noisy = [l for l in self.log_lines if " WARN " in l or " ERROR " in l]
        out.append(f"  log                 {len(noisy)} warn/error lines")
        for line in noisy[:5]:
            out.append(f"    {line}")
        relay_errors = getattr(self, "relay_errors", [])
        if relay_errors:
            out.append(f"  relay stderr        {len(relay_errors)} lines")
            out.extend(f"    {l}" for l in relay_errors[-5:])
            if any(l.startswith("Traceback") for l in relay_errors):
                self.fail("the relay raised an exception: the run is not valid")
        out.append("  result              " + ("PASS" if not self.failures else "FAIL"))
        for text in self.failures:
            out.append(f"    - {text}")
        return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description="soak run of kestrune-tui against a busy local relay")
    parser.add_argument("--binary", required=True, help="path of the kestrune-tui executable")
    parser.add_argument("--seconds", type=float, default=300.0, help="length of the loaded run (default 300)")
    parser.add_argument("--rate", type=int, default=20000, help="relay messages per second (default 20000)")
    parser.add_argument("--rows", type=int, default=300, help="book positions per side (default 300)")
    parser.add_argument("--sample", type=float, default=5.0, help="seconds between memory samples (default 5)")
    parser.add_argument("--poll", type=float, default=0.2, help="seconds between screen captures (default 0.2)")
    parser.add_argument("--width", type=int, default=160)
    parser.add_argument("--height", type=int, default=50)
    parser.add_argument("--depth", type=int, default=15, help="display depth given to the viewer")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (log, relay stats)")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        parser.error(f"not an executable: {args.binary}")
    if shutil.which("tmux") is None:
        parser.error("tmux is required")

    workdir = tempfile.mkdtemp(prefix="kestrune-soak-")
    soak = Soak(args, workdir)
    try:
        soak.run()
    except Exception as e:  # a broken harness is a failed run, with the cause shown
        soak.fail(f"soak harness error: {e!r}")
        soak.log_lines = getattr(soak, "log_lines", [])
        soak.relay_stats = getattr(soak, "relay_stats", [])
    print(soak.report(), flush=True)
    if args.keep:
        print(f"  files               {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if soak.failures else 0


if __name__ == "__main__":
    sys.exit(main())
