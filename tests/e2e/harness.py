"""Runs the real kestrune-tui binary in a private tmux server against the local relay fixture.

Every wait polls with a deadline; nothing sleeps a fixed time and hopes.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
RELAY = os.path.join(SOURCE_DIR, "tests", "fixtures", "relay.py")
PYTHON = "/usr/bin/python3"
DEADLINE = 20.0


def binary():
    path = os.environ.get("KESTRUNE_BIN")
    if not path:
        raise RuntimeError("KESTRUNE_BIN is not set")
    return path


def sanitized():
    """Whether the binary under test is a sanitizer build: several times slower, and keeping freed memory
    resident on purpose."""
    path = os.environ.get("KESTRUNE_BIN")
    if not path:
        return False
    out = subprocess.run(["ldd", path], capture_output=True, text=True, timeout=20).stdout
    return any(lib in out for lib in ("libasan", "libtsan", "libubsan"))


SANITIZED = sanitized()
# A sanitizer build on a loaded machine may take several times as long: every wait gets as much more time.
TIME_SCALE = 4 if SANITIZED else 1


def windows_path(path):
    """A Linux path as a Windows program under Wine names it: Wine's drive Z: is the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_program(exe, windows_env=None):
    """The command that runs a Windows program under Wine in the pane's own console (scripts/wine-run.sh).
    windows_env: variables to set in its Windows environment, which Wine fills from its prefix's
    registry over the Linux ones (USERPROFILE, TMP) or leaves out (HOME); set through Wine's cmd."""
    launch = ["bash", os.path.join(SOURCE_DIR, "scripts", "wine-run.sh"), "--console"]
    if not windows_env:
        return [*launch, exe]
    sets = [w for k, v in windows_env.items() for w in ("set", f"{k}={v}", "&&")]
    return [*launch, "cmd", "/c", *sets, windows_path(exe)]


def wait_until(predicate, what, timeout=DEADLINE, interval=0.05):
    end = time.monotonic() + timeout * TIME_SCALE
    last = None
    while time.monotonic() < end:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class Relay:
    """The Python fixture relay on 127.0.0.1 with a port chosen at run time."""

    def __init__(self, workdir, scenario="live", luld_scenario="live", extra=(), program=RELAY, stderr=None):
        """program: relay.py, a relay built on it, or an executable taking the same options;
        stderr: a file for its standard error."""
        self.record = os.path.join(workdir, f"relay-{uuid.uuid4().hex[:8]}.jsonl")
        launch = [PYTHON, program] if program.endswith(".py") else [program]
        cmd = [*launch, "--scenario", scenario, "--luld-scenario", luld_scenario,
               "--record", self.record, "--interval", "0.05", "--exit-on-stdin-eof", *extra]
        err = open(stderr, "w") if stderr else subprocess.DEVNULL
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
        if stderr:
            err.close()
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            self.stop()
            raise RuntimeError(f"relay did not report a port: {line!r}")
        self.port = int(line)

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/api/ws/l2"

    def events(self):
        out = []
        try:
            with open(self.record, encoding="utf-8") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass  # a half-written last line is read next time
        except FileNotFoundError:
            pass
        return out

    def texts(self):
        return [e.get("data", "") for e in self.events() if e.get("event") == "text"]

    def requests(self):
        return [e.get("path", "") for e in self.events() if e.get("event") == "request"]

    def open_connections(self, path):
        """Upgraded connections to the endpoint `path` (e.g. "/api/ws/luld") not closed yet."""
        paths, live = {}, set()
        for e in self.events():
            conn, event = e.get("conn"), e.get("event")
            if event == "request":
                paths[conn] = e.get("path", "").split("?", 1)[0]
            elif event == "open" and paths.get(conn) == path:
                live.add(conn)
            elif event == "gone":
                live.discard(conn)
        return len(live)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc.stdout.close()


def stop_process(proc):
    """Terminates a fixture process, killing it if it does not end within 5 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


# The viewer's bound on a write the relay takes nothing of, in seconds.
WRITE_BOUND = 10


def assert_cut_when_the_relay_stops_reading(case, viewer, relay):
    """The viewer against the relay's "ping_flood" scenario: once it stops reading, the connection is
    failed within the write bound and as much again, with the lines of every build, and the normal relay
    the next connection on the same port meets is shown."""
    wait_until(lambda: any(e.get("event") == "flood_stuck" for e in relay.events()), "the viewer's reads to stop")
    stuck = time.monotonic()
    warn = f"WebSocket peer 127.0.0.1:{relay.port} stopped reading"
    wait_until(lambda: warn in viewer.log(), "the connection to be failed", timeout=2 * WRITE_BOUND)
    print(f"FIGURE a relay that stopped reading: left {time.monotonic() - stuck:.1f} s after the viewer's reads "
          f"stopped (bound {WRITE_BOUND} s)", file=sys.stderr)
    viewer.wait_for_text("Kestrel Batteries Inc", "Vol: ", "14:30:01")
    lines = [l.split("Z ", 1)[1] for l in viewer.log().splitlines() if " kestrune::ws_client: " in l]
    case.assertEqual(lines, [
        " INFO kestrune::ws_client: L2 WS connected, subscribed to ABAT",
        f" WARN kestrune::ws_client: {warn}; closing the connection",
        "ERROR kestrune::ws_client: L2 WS error: the peer stopped reading: nothing it was sent was taken for "
        f"{WRITE_BOUND * 1000} ms",
        " INFO kestrune::ws_client: L2 WS disconnected for ABAT, reconnecting in 5s...",
        " INFO kestrune::ws_client: L2 WS connected, subscribed to ABAT"])


class Viewer:
    """kestrune-tui in a private tmux server with a fixed window size."""

    def __init__(self, workdir, args, width=120, height=40, env=None, before="", program=None,
                 log_path=lambda p: p, settle_seconds=0):
        """before: shell commands run in the pane before the viewer starts; program: the command that
        starts the viewer (the binary by default); log_path: the log file as the viewer names it, or None
        to leave it at its default; settle_seconds: how long the terminal's settings may take to come
        back once the viewer has ended (where another process gives them back)."""
        self.workdir = workdir
        self.socket = f"kestrune-e2e-{uuid.uuid4().hex[:10]}"
        self.status_file = os.path.join(workdir, "status")
        self.stty_before = os.path.join(workdir, "stty-before")
        self.stty_after = os.path.join(workdir, "stty-after")
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.log_file = os.path.join(workdir, "viewer.log")
        log_args = ["--log-file", log_path(self.log_file)] if log_path else []
        cmdline = " ".join(shlex.quote(a) for a in [*(program or [binary()]), *args, *log_args])
        settle = ""
        if settle_seconds:
            settle = (f"i=0; while [ \"$(stty -g)\" != \"$(cat {shlex.quote(self.stty_before)})\" ] && "
                      f"[ $i -lt {int(settle_seconds * 10)} ]; do sleep 0.1; i=$((i + 1)); done; ")
        script = (f"stty -g > {shlex.quote(self.stty_before)}; {before}{cmdline}; echo $? > {shlex.quote(self.status_file)}.tmp; "
                  f"{settle}stty -g > {shlex.quote(self.stty_after)}; mv {shlex.quote(self.status_file)}.tmp "
                  f"{shlex.quote(self.status_file)}; sleep 60")
        full_env = {"HOME": self.home, "TERM": "xterm-256color", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "LANG": "C.UTF-8"}
        if env:
            full_env.update(env)
        env_args = [f"{k}={v}" for k, v in full_env.items()]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", str(height),
                  "env", "-i", *env_args, "sh", "-c", script)

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=check, capture_output=True, text=True,
                              timeout=10)

    def screen(self):
        out = self.tmux("capture-pane", "-p", check=False)
        return out.stdout if out.returncode == 0 else ""

    def wait_for_text(self, *needles, timeout=DEADLINE):
        def seen():
            s = self.screen()
            return s if all(n in s for n in needles) else None
        try:
            return wait_until(seen, f"screen text {needles!r}", timeout)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {needles!r}; screen was:\n{self.screen()}")

    def wait_for(self, predicate, what, timeout=DEADLINE):
        try:
            return wait_until(lambda: predicate(self.screen()), what, timeout)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; screen was:\n{self.screen()}")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def literal(self, text):
        self.tmux("send-keys", "-l", text)

    def change_symbol(self, symbol):
        """Opens the symbol dialog, types the symbol and waits for the header to name it."""
        self.keys("s")
        self.wait_for_text(" Change Symbol ")
        self.literal(symbol.lower())
        self.keys("Enter")
        self.wait_for_text(f"{symbol.upper()} L2")

    def pane_flag(self, name):
        return self.tmux("display-message", "-p", "#{" + name + "}").stdout.strip()

    def wait_exit(self, timeout=DEADLINE):
        wait_until(lambda: os.path.exists(self.status_file), "the viewer to exit", timeout)
        with open(self.status_file) as f:
            return int(f.read().strip())

    def stty_restored(self):
        with open(self.stty_before) as a, open(self.stty_after) as b:
            return a.read() == b.read()

    def log(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def pid(self):
        """The viewer's process id (a child of the pane's shell), or None while it is not running."""
        out = self.tmux("display-message", "-p", "#{pane_pid}", check=False).stdout.strip()
        if not out.isdigit():
            return None
        shell, exe = int(out), os.path.realpath(binary())
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
                parent = int(stat[stat.rindex(")") + 2:].split()[1])
                if parent == shell and os.path.realpath(f"/proc/{entry}/exe") == exe:
                    return int(entry)
            except (OSError, ValueError):
                continue
        return None

    def close(self):
        self.tmux("kill-server", check=False)


def process_figures(pid):
    """{"rss_kb", "hwm_kb" (peak resident size), "threads", "fds"} of a running process, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return {"rss_kb": int(fields["VmRSS"].split()[0]), "hwm_kb": int(fields["VmHWM"].split()[0]),
            "threads": int(fields["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Workdir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="kestrune-e2e-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


class ViewerCase(unittest.TestCase):
    """A test's work folder, its peers and its viewer. At the end the viewer is closed first, then the
    peers stop in the order they came, then the folder goes."""

    def setUp(self):
        self._work = Workdir()
        self.dir = self._work.__enter__()
        self.viewer = None
        self.peers = []

    def tearDown(self):
        if self.viewer:
            self.viewer.close()
        for p in self.peers:
            p.stop()
        self._work.__exit__(None, None, None)

    def peer(self, p):
        """p, stopped at the end of the test."""
        self.peers.append(p)
        return p

    def quit_cleanly(self, *keys):
        """Keys that end the viewer (q when none are given), then its ending checked."""
        self.viewer.keys(*(keys or ("q",)))
        self.assert_terminal_given_back()

    def assert_terminal_given_back(self, status=0, timeout=DEADLINE):
        """The exit status, then the terminal as it was: main screen, cursor shown, settings restored."""
        self.assertEqual(self.viewer.wait_exit(timeout=timeout), status)
        self.assertEqual(self.viewer.pane_flag("alternate_on"), "0")
        self.assertEqual(self.viewer.pane_flag("cursor_flag"), "1")
        self.assertTrue(self.viewer.stty_restored(), "the terminal's settings not given back")


class FakeTwsProgram:
    """The fake TWS program on 127.0.0.1 (port chosen at run time), following the number of
    connections its client has not closed (it reports each change)."""

    def __init__(self, scenario="live", extra=()):
        cmd = [os.environ["KESTRUNE_FAKE_TWS"], "--scenario", scenario, "--report-connections", *extra]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        marker = "listening on 127.0.0.1:"
        if marker not in line:
            self.proc.kill()
            self.proc.wait(timeout=5)
            self.proc.stdout.close()
            raise RuntimeError(f"fake TWS did not report a port: {line!r}")
        self.port = int(line.split(marker, 1)[1].split()[0])
        self._open = None
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            if len(words) == 2 and words[0] == "connections" and words[1].isdigit():
                with self._lock:
                    self._open = int(words[1])

    def open_connections(self):
        with self._lock:
            return self._open

    def stop(self):
        stop_process(self.proc)
        self._reader.join(timeout=5)
        self.proc.stdout.close()


class Fixture:
    """A fixture program that prints its port on its first line of standard output."""

    def __init__(self, cmd, parse):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        self.info = parse(line)
        if self.info is None:
            self.stop()
            raise RuntimeError(f"fixture did not report a port: {line!r}")

    def stop(self):
        stop_process(self.proc)
