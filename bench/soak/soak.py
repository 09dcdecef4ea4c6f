#!/usr/bin/python3
"""Soak run of kestrune-tui under a busy book.

  soak.py --binary PATH [--relay PATH] [--seconds 300] [--rate 20000] [--rows 300] [--sample 5] [--keep]

Starts the busy relay on 127.0.0.1 (port chosen at run time): --relay names soak_relay.py (the fixture
relay, busy; near 75k messages a second at most) or the C++ soak_relay, which keeps 100k; by default
the C++ one of the viewer's build tree when it is built, else soak_relay.py. It runs the viewer
against it in a private tmux server (fixed size, HOME and log in a temporary folder) through the
end-to-end harness (tests/e2e/harness.py) and, for --seconds:
  - samples VmRSS and VmHWM of the viewer from /proc every --sample seconds;
  - reads the screen a few times a second: the header's "Updates: N" must keep growing, and the newest
    trade shown is set against the time the relay made it (the display lag);
then pauses the relay's sender, waits for the screen to show every depth update and the last trade
sent, checks every frame written so far (below), lets the sender go on again, quits with "q" under
that load and expects exit status 0. Prints a report; the exit status is 1 when a check failed. The report also holds the achieved send rate,
the relay's back-pressure (blocked writes, its send queue) after the first WARMUP_S seconds and the
display lag; they are weighed against the goals (GOAL_*) but do not fail the run.

In every frame time and sales must list trades newest first with no trade missing or out of order
between the rows shown (the relay numbers trade sizes 1, 2, 3, ... in send order), and "Updates"
must never fall.

A capture can catch tmux half way through a frame (the terminal gets each frame in several reads), so
the order is checked on the frames themselves: everything the viewer writes is recorded from its
start, replayed frame by frame at the end, and the replayed screen must agree with tmux's.
"""

import argparse
import bisect
import json
import os
import re
import shlex
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e"))
import harness  # noqa: E402

RELAY = os.path.join(HERE, "soak_relay.py")
API_KEY = "soak-api-key"

UPDATES_RE = re.compile(r"Updates: (\d+)")
FRAME_END = b"\x1b[?25l"  # every frame the viewer writes ends by hiding the cursor
TS_HEADER = " Time     Price     Size    Exch"
TRADE_ROW_RE = re.compile(r"^ (\S+) +(\S+) +(-?\d+)  (\S*)")
STALL_S = 2.0          # longest wait for a changed "Updates" counter while the relay sends
FLAT_PERCENT = 5.0     # peak resident size growth that still counts as flat
WARMUP_S = 5           # the first seconds, when the viewer may still hold the relay back
GOAL_RATE = 0.99       # of the target, the mean send rate of a run that tests the target
GOAL_LAG_MS = 200.0    # median display lag


def wait_until(predicate, timeout, interval=0.05):
    """The harness's bounded wait, giving None instead of failing: a soak reports every check."""
    try:
        return harness.wait_until(predicate, "", timeout, interval)
    except AssertionError:
        return None


def built_relay(binary):
    """The C++ relay of the build tree holding binary, or None when it is not built."""
    folder = os.path.dirname(os.path.realpath(binary))
    while True:
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            candidate = os.path.join(folder, "bench", "soak", "soak_relay")
            return candidate if os.access(candidate, os.X_OK) else None
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


class Relay(harness.Relay):
    def __init__(self, workdir, rate, rows, program=RELAY):
        self.stats_path = os.path.join(workdir, "relay-stats.jsonl")
        self.trade_times_path = os.path.join(workdir, "relay-trade-times.txt")
        self.err_path = os.path.join(workdir, "relay.err")
        # The LULD endpoint refuses: the run loads the L2 path only.
        super().__init__(workdir, luld_scenario="refuse", program=program, stderr=self.err_path,
                         extra=["--rate", str(rate), "--rows", str(rows), "--stats", self.stats_path,
                                "--trade-times", self.trade_times_path])

    def trade_times(self):
        """(times, trades): the monotonic time of each turn that made trades and the trades made by then."""
        times, trades = [], []
        try:
            with open(self.trade_times_path, encoding="utf-8") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2:
                        times.append(float(parts[0]))
                        trades.append(int(parts[1]))
        except (FileNotFoundError, ValueError):
            pass
        return times, trades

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
        self.stop()
        self.proc.stdout.close()


class Viewer(harness.Viewer):
    def __init__(self, workdir, binary, url, width, height, depth):
        self.binary = os.path.realpath(binary)
        os.environ["KESTRUNE_BIN"] = self.binary
        go = shlex.quote(os.path.join(workdir, "go"))
        # The viewer starts only once its output is being recorded, so the record holds every byte.
        wait_for_go = f"i=0; while [ ! -e {go} ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
        self.output_file = os.path.join(workdir, "pane-output")
        # A sanitizer build writes its reports next to the log instead of into the pane.
        self.sanitizer_prefix = os.path.join(workdir, "sanitizer")
        env = {f"{tool}_OPTIONS": f"log_path={self.sanitizer_prefix}" for tool in ("ASAN", "UBSAN", "TSAN")}
        super().__init__(workdir, ["ABAT", "--remote", url, "--api-key", API_KEY, "--depth", str(depth),
                                   "--log-level", "warn"],
                         width=width, height=height, env=env, before=wait_for_go)
        self.record_output(self.output_file)
        open(os.path.join(workdir, "go"), "w").close()
        self.started = time.monotonic()
        # KESTRUNE_BIN names this binary, so the harness finds its process.
        self.pid = wait_until(lambda: harness.Viewer.pid(self), 10.0)
        if self.pid is None:
            raise RuntimeError(f"kestrune-tui did not start; screen:\n{self.screen()}")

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
        try:
            return self.wait_exit(timeout)
        except AssertionError:
            return None

    def exit_status(self):
        try:
            with open(self.status_file) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def log_lines(self):
        return self.log().splitlines()

    def record_output(self, path):
        """Appends what the viewer writes to the terminal to path; None stops it."""
        if path is None:
            self.tmux("pipe-pane", check=False)
        else:
            self.tmux("pipe-pane", "-O", "cat >> " + shlex.quote(path))

    def output_size(self):
        try:
            return os.path.getsize(self.output_file)
        except OSError:
            return 0

    def stop_recording(self):
        """Stops the record and waits (bounded) until the writer has flushed it."""
        self.record_output(None)
        last = [-1]

        def settled():
            size = self.output_size()
            done = size == last[0]
            last[0] = size
            return done
        wait_until(settled, 3.0, 0.3)

    def sanitizer_reports(self):
        folder, prefix = os.path.split(self.sanitizer_prefix)
        reports = []
        for name in sorted(os.listdir(folder)):
            if name.startswith(prefix + "."):
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    reports.append(f.read())
        return reports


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


def display_lags(shown, times, trades):
    """[(lag_s, trades_behind)] of captures shown = [(t, newest trade on screen)]: how long ago the relay
    made that trade, and how many it had made since, by its record (times, trades: rising)."""
    out = []
    for t, newest in shown:
        made = bisect.bisect_left(trades, newest)
        if made == len(trades):
            continue
        latest = bisect.bisect_right(times, t) - 1
        out.append((t - times[made], (trades[latest] if latest >= 0 else 0) - newest))
    return out


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else None


TOKEN_RE = re.compile(r"\x1b\[([0-9;?]*)([@-~])|\x1b(.)|([\r\n\b])|([^\x1b\r\n\b]+)", re.S)


class TerminalScreen:
    """Replays what the viewer wrote to its terminal, so every frame can be read whole.

    Knows the sequences the viewer's toolkit writes (cursor position H, cursor forward C, erase 2J,
    the alternate screen, SGR, which is ignored) and takes every character as one column; no
    library of Debian reads a byte stream into a screen for Python, and tmux only shows the state
    of the moment, which may be half a frame.
    """

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.row = self.col = 0
        self.clear()

    def clear(self):
        self.cells = [[" "] * self.width for _ in range(self.height)]

    def put(self, run):
        while run:
            if self.col >= self.width:
                self.col = 0
                self.line_feed()
            n = min(len(run), self.width - self.col)
            self.cells[self.row][self.col:self.col + n] = run[:n]
            self.col += n
            run = run[n:]

    def line_feed(self):
        if self.row + 1 < self.height:
            self.row += 1
        else:
            self.cells.pop(0)
            self.cells.append([" "] * self.width)

    def feed(self, text, on_frame=None):
        """Applies text; on_frame(self) runs at every frame end (the viewer hides the cursor last)."""
        for params, final, esc, control, run in TOKEN_RE.findall(text):
            if run:
                self.put(run)
            elif final:
                if final in "Hf":
                    parts = [int(x) if x.isdigit() else 1 for x in (params.split(";") + ["", ""])[:2]]
                    self.row = min(max(parts[0], 1), self.height) - 1
                    self.col = min(max(parts[1], 1), self.width) - 1
                elif final == "C":
                    self.col = min(self.col + (int(params) if params.isdigit() else 1), self.width - 1)
                elif final == "J" and params in ("2", "3"):
                    self.clear()
                elif final in "hl" and params == "?1049":
                    self.clear()
                elif final == "l" and params == "?25" and on_frame is not None:
                    on_frame(self)
            elif control == "\r":
                self.col = 0
            elif control == "\n":
                self.line_feed()
            elif control == "\b":
                self.col = max(0, self.col - 1)

    def text(self):
        return normalized("\n".join("".join(r) for r in self.cells))


def normalized(screen):
    lines = [l.rstrip() for l in screen.splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    return "\n".join(lines)


class FrameCheck:
    """Every frame the viewer wrote: time and sales in order, the Updates counter never falling."""

    def __init__(self):
        self.frames = 0
        self.rows = 0
        self.faults = []       # (frame, text, sizes)
        self.no_panel = 0
        self.updates_fell = []  # (frame, before, after)
        self.last_updates = None

    def __call__(self, screen):
        self.frames += 1
        text = screen.text()
        sizes = trade_sizes(text)
        if sizes is None:
            self.no_panel += 1
        else:
            self.rows += len(sizes)
            fault = order_fault(sizes)
            if fault:
                self.faults.append((self.frames, fault, sizes))
        updates = updates_of(text)
        if updates is not None:
            if self.last_updates is not None and updates < self.last_updates:
                self.updates_fell.append((self.frames, self.last_updates, updates))
            self.last_updates = updates


class Soak:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.failures = []
        self.memory = []        # (t, rss, hwm)
        self.captures = 0
        self.changed = 0
        self.updates = []       # (t, updates)
        self.shown = []         # (monotonic time after the capture, newest trade on screen)
        self.capture_s = []     # time each capture took
        self.longest_still = 0.0
        self.sanitizer = []
        self.check = FrameCheck()
        self.memory_file = open(os.path.join(workdir, "memory.tsv"), "w", encoding="utf-8")
        self.memory_file.write("t_s\tvmrss_kb\tvmhwm_kb\n")

    def fail(self, text):
        self.failures.append(text)

    def run(self):
        args = self.args
        relay = Relay(self.workdir, args.rate, args.rows, args.relay)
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
            self.lags = display_lags(self.shown, *relay.trade_times())
            self.relay_errors = relay.errors()

    def watch(self, viewer):
        args = self.args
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
            before = time.monotonic()
            screen = viewer.screen()
            after = time.monotonic()
            self.captures += 1
            sizes = trade_sizes(screen)
            if sizes and now - start >= WARMUP_S:
                self.shown.append((after, sizes[0]))
                self.capture_s.append(after - before)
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
            time.sleep(args.poll)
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
        self.replay(viewer)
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

    def replay(self, viewer):
        """Checks every frame recorded so far; the screen must be still (the sender paused)."""
        viewer.stop_recording()
        self.output_seconds = time.monotonic() - viewer.started
        with open(viewer.output_file, "rb") as f:
            data = f.read()
        self.output_bytes = len(data)
        screen = TerminalScreen(self.args.width, self.args.height)
        screen.feed(data.decode("utf-8", errors="replace"), self.check)
        # The replay is only as good as its agreement with tmux on the same bytes.
        self.replay_agrees = screen.text() == normalized(viewer.screen())
        if not self.replay_agrees:
            self.fail("the replayed screen differs from tmux's: the frame checks are not valid")
            with open(os.path.join(self.workdir, "replayed-screen"), "w", encoding="utf-8") as f:
                f.write(screen.text() + "\n----- tmux\n" + normalized(viewer.screen()) + "\n")

    def report(self):
        args = self.args
        out = []
        paused_at = next((i for i, s in enumerate(self.relay_stats) if s.get("paused")), len(self.relay_stats))
        stats = [s for s in self.relay_stats[:paused_at] if s.get("second")]
        # Whole seconds while the sender ran, blocked ones included: the first and the last (cut by
        # the pause) are partial.
        active = [i for i, s in enumerate(stats) if s["sent"] > 0]
        seconds = stats[active[0] + 1:active[-1]] if active else []
        sending = [s["sent"] for s in seconds]
        out.append(f"kestrune-tui soak: {args.seconds:.0f} s at a target of {args.rate} msg/s, "
                   f"{args.rows} positions per side, screen {args.width}x{args.height}")
        out.append(f"  relay               {args.relay}")
        goals = []
        if sending:
            mean = sum(sending) / len(sending)
            out.append(f"  send rate           mean {mean:.0f} msg/s, min {min(sending)}, max {max(sending)} "
                       f"over {len(sending)} full seconds")
            short = [s for s in seconds if s["sent"] < 0.95 * args.rate]
            held = [s for s in short if s.get("blocked_ms", 0) >= 100]
            out.append(f"                      {len(short)} seconds below 95 % of the target, {len(held)} of them "
                       f"with the viewer holding the relay back (>= 100 ms of TCP back-pressure); "
                       f"back-pressure in all: {sum(s.get('blocked_ms', 0) for s in seconds) / 1000:.1f} s")
            window = max(1, round(args.sample))
            windows = [sum(sending[i:i + window]) / window for i in range(0, len(sending) - window + 1, window)]
            if windows:
                out.append(f"                      per {window} s: mean {sum(windows) / len(windows):.0f} msg/s, "
                           f"min {min(windows):.0f} msg/s over {len(windows)} intervals")
            goals.append(f"rate {'met' if mean >= GOAL_RATE * args.rate else 'NOT met'} "
                         f"(mean {100.0 * mean / args.rate:.1f} % of the target)")
            first = stats[active[0]]["second"]
            late = [s for s in seconds if s["second"] - first > WARMUP_S]
            blocked = [s for s in late if s.get("blocked_ms", 0) > 0]
            line = (f"  back-pressure       after the first {WARMUP_S} s: {len(blocked)} of {len(late)} seconds with "
                    f"blocked writes, {sum(s['blocked_ms'] for s in blocked) / 1000:.2f} s in all")
            queues = [s["queue_max_kb"] for s in late if "queue_max_kb" in s]
            if queues:
                line += (f"; send queue per second at most: median {percentile(queues, 0.5):.1f} KiB, "
                         f"max {max(queues):.1f} KiB")
            out.append(line)
            goals.append(f"no back-pressure after {WARMUP_S} s {'met' if late and not blocked else 'NOT met'}")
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
            step = max(1, len(self.memory) // 10)
            out.append("  VmRSS samples       " + ", ".join(f"{m[1] / 1024:.1f}" for m in self.memory[::step])
                       + f" MiB (every {step * args.sample:.0f} s)")
            out.append(f"  memory              {'flat' if flat else 'GROWING'} (limit {FLAT_PERCENT:.0f} %)")
            if not flat:
                self.fail(f"peak resident size grew {growth:+.1f} % after {base[0]:.0f} s")
        if len(self.updates) >= 2:
            (t0, u0), (t1, u1) = self.updates[0], self.updates[-1]
            rate = (u1 - u0) / (t1 - t0) if t1 > t0 else 0.0
            out.append(f"  screen              {self.changed} of {self.captures} captures changed; "
                       f"Updates grew {rate:.0f}/s shown; longest still {self.longest_still:.2f} s")
        check = self.check
        if getattr(self, "output_seconds", 0):
            out.append(f"  frames              {check.frames} written, {check.frames / self.output_seconds:.1f}/s, "
                       f"{self.output_bytes / self.output_seconds / 1024:.0f} KiB/s to the terminal; replay "
                       f"{'agrees' if self.replay_agrees else 'DISAGREES'} with tmux")
        if getattr(self, "cpu_share", None) is not None:
            out.append(f"  viewer CPU          {100.0 * self.cpu_share:.0f} % of one core")
        out.append(f"  trade order         {check.frames} frames, {check.rows} rows checked, "
                   f"{len(check.faults)} frames with a trade missing or out of order")
        for frame, text, sizes in check.faults[:5]:
            out.append(f"    frame {frame}: {text}: {sizes[:12]}")
        if check.faults:
            self.fail(f"{len(check.faults)} frames with trades missing or out of order")
        if check.no_panel:
            self.fail(f"{check.no_panel} frames without time and sales")
        for frame, before, after in check.updates_fell[:5]:
            self.fail(f"frame {frame}: Updates went down from {before} to {after}")
        lags = getattr(self, "lags", [])
        if lags:
            ms = [1000.0 * l for l, _ in lags]
            behind = [b for _, b in lags]
            median = percentile(ms, 0.5)
            out.append(f"  display lag         newest trade on screen against the time it was made, {len(ms)} captures "
                       f"after the first {WARMUP_S} s: median {median:.0f} ms, p90 {percentile(ms, 0.9):.0f} ms, "
                       f"max {max(ms):.0f} ms")
            out.append(f"                      trades made since the one shown: median {percentile(behind, 0.5)}, "
                       f"max {max(behind)}; a capture takes {1000.0 * percentile(self.capture_s, 0.5):.0f} ms "
                       f"(median), counted in the lag")
            goals.append(f"median lag under {GOAL_LAG_MS:.0f} ms {'met' if median < GOAL_LAG_MS else 'NOT met'}")
        else:
            out.append("  display lag         not measured (no trade on screen after the first seconds)")
        if goals:
            out.append("  goals               " + "; ".join(goals))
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
    parser.add_argument("--relay", help="soak_relay.py or the C++ soak_relay (default: the C++ one of the "
                                        "viewer's build tree when built, else soak_relay.py)")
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
    args.relay = os.path.realpath(args.relay or built_relay(args.binary) or RELAY)
    if not (args.relay.endswith(".py") or os.access(args.relay, os.X_OK)):
        parser.error(f"not a relay: {args.relay}")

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
