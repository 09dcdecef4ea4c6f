"""End-to-end: the terminal is given back on every signal, mouse reports are not keys, and a missing
terminal is an error before anything is drawn."""

import json
import os
import pty
import re
import shlex
import signal
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Relay, Viewer, Workdir, wait_until  # noqa: E402


class Shell(Viewer):
    """An interactive bash in a private tmux server, typed into as a person would."""

    def __init__(self, workdir, width=120, height=40):
        self.workdir = workdir
        self.socket = f"kestrune-e2e-{uuid.uuid4().hex[:10]}"
        env = {"HOME": workdir, "TERM": "xterm-256color", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LANG": "C.UTF-8", "PS1": "$ "}
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", str(height),
                  "env", "-i", *[f"{k}={v}" for k, v in env.items()], "bash", "--norc", "--noprofile", "-i")

    def run(self, line):
        self.literal(line)
        self.keys("Enter")


def viewer_pid(viewer):
    """The kestrune-tui process: the only child of the pane's shell."""
    shell = int(viewer.tmux("display-message", "-p", "#{pane_pid}").stdout.strip())

    def child():
        try:
            with open(f"/proc/{shell}/task/{shell}/children") as f:
                kids = f.read().split()
        except FileNotFoundError:
            return None
        return int(kids[0]) if kids else None

    return wait_until(child, "the viewer process")


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


class Session(unittest.TestCase):
    """One viewer on the live synthetic market per case."""

    def setUp(self):
        self._work = Workdir()
        self.dir = self._work.__enter__()
        self.relay = Relay(self.dir)
        self.viewers = []
        self.shells = []

    def tearDown(self):
        for v in self.viewers + self.shells:
            v.close()
        self.relay.stop()
        self._work.__exit__(None, None, None)

    def start(self, name):
        work = os.path.join(self.dir, name)
        os.makedirs(work)
        viewer = Viewer(work, ["abat", "--remote", self.relay.url, "--ibkr-rows", "20"])
        self.viewers.append(viewer)
        viewer.wait_for_text("ABAT L2 | Depth: 15")
        return viewer

    def pane_stty(self, viewer):
        tty = viewer.tmux("display-message", "-p", "#{pane_tty}").stdout.strip()
        return subprocess.run(["stty", "-g", "-F", tty], capture_output=True, text=True, timeout=10).stdout

    def assert_terminal_given_back(self, viewer):
        self.assertEqual(viewer.pane_flag("alternate_on"), "0")
        self.assertEqual(viewer.pane_flag("cursor_flag"), "1")

    def test_ending_signals_restore_the_terminal_and_end_by_the_signal(self):
        # None: the signal is ignored and the viewer goes on (a broken pipe is an error of its write).
        cases = [(sig, 128 + sig) for sig in (
            signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
            signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGIO,
            signal.SIGPWR)] + [(signal.SIGPIPE, None)]
        for sig, status in cases:
            with self.subTest(signal=sig.name):
                viewer = self.start(sig.name)
                os.kill(viewer_pid(viewer), sig)
                if status is None:
                    viewer.keys("+")
                    viewer.wait_for_text("Depth: 16")
                    self.assertEqual(viewer.pane_flag("alternate_on"), "1")
                    viewer.keys("q")
                    status = 0
                self.assertEqual(viewer.wait_exit(), status)  # as the shell reports a death by a signal
                self.assert_terminal_given_back(viewer)
                self.assertTrue(viewer.stty_restored(), "terminal settings not restored")

    def test_stop_gives_the_terminal_back_and_fg_takes_it_again(self):
        # Job control needs an interactive shell: a stopped job of a plain `sh -c` would be an orphan,
        # and the system discards a stop sent to one.
        work = os.path.join(self.dir, "tstp")
        os.makedirs(work)
        q = shlex.quote
        shell = Shell(work)
        self.shells.append(shell)
        shell.run(f"stty -g > {q(work)}/before")
        shell.run(" ".join(q(a) for a in [harness.binary(), "abat", "--remote", self.relay.url, "--ibkr-rows", "20",
                                          "--log-file", os.path.join(work, "viewer.log")]))
        shell.wait_for_text("ABAT L2 | Depth: 15")
        pid = viewer_pid(shell)
        read = lambda name: open(os.path.join(work, name)).read()
        # Raw mode keeps the terminal from turning Ctrl+Z into the signal, so the viewer reads the key.
        stops = (("kill -TSTP", lambda: os.kill(pid, signal.SIGTSTP)), ("Ctrl+Z", lambda: shell.keys("C-z")))
        for depth, (how, stop) in enumerate(stops, start=16):
            with self.subTest(stop=how):
                stop()
                wait_until(lambda: process_state(pid) == "T", "the viewer to stop")
                shell.wait_for_text("Stopped")
                self.assert_terminal_given_back(shell)
                shell.run(f"stty -g > {q(work)}/stopped.tmp; mv {q(work)}/stopped.tmp {q(work)}/stopped-{depth}")
                wait_until(lambda: os.path.exists(os.path.join(work, f"stopped-{depth}")), "stty while stopped")
                self.assertEqual(read(f"stopped-{depth}"), read("before"), "cooked mode while stopped")
                shell.run("fg")
                wait_until(lambda: shell.pane_flag("alternate_on") == "1", "the alternate screen again")
                # Parts that never change are on the freshly entered screen only if the frame was drawn whole.
                shell.wait_for_text("ABAT L2 Book", " T&S ", "Time     Price     Size    Exch", "q quit")
                shell.keys("+")  # acts without Enter: raw mode is back
                shell.wait_for_text(f"Depth: {depth}")
        shell.keys("q")
        wait_until(lambda: shell.pane_flag("alternate_on") == "0", "the viewer to quit")
        shell.run(f"echo $? > {q(work)}/status.tmp; stty -g > {q(work)}/after; mv {q(work)}/status.tmp {q(work)}/status")
        wait_until(lambda: os.path.exists(os.path.join(work, "status")), "the status")
        self.assertEqual(read("status").strip(), "0")
        self.assertEqual(read("after"), read("before"), "terminal settings not restored")
        self.assert_terminal_given_back(shell)

    def test_old_style_mouse_report_is_not_read_as_keys(self):
        viewer = self.start("mouse")
        # A click at column 81, row 1: ESC [ M, then button, column and row as 32 + value ("q" is 81).
        viewer.tmux("send-keys", "-H", "1b", "5b", "4d", "20", "71", "21")
        # SGR and urxvt forms of the same click.
        viewer.literal("\x1b[<0;81;1M\x1b[<0;81;1m\x1b[32;81;1M")
        viewer.keys("+")
        viewer.wait_for_text("Depth: 16")
        self.assertFalse(os.path.exists(viewer.status_file), "the report was read as keys")
        viewer.keys("q")
        self.assertEqual(viewer.wait_exit(), 0)
        self.assert_terminal_given_back(viewer)


# A number as drawn: a run of digits with its sign, point, colons, unit and band marks.
NUMBER = re.compile(r"[-+$.:0-9KM\u25b2\u25bc]*[0-9][-+$.:0-9KM\u25b2\u25bc]*")


def panel(screen, title):
    """The inner rows of the box whose top border starts with the title."""
    lines = screen.splitlines()
    left = lines[0].index("\u250c" + title)
    right = lines[0].index("\u2510", left)
    rows = []
    for line in lines[1:]:
        if line[left] == "\u2514":
            break
        rows.append(line[left + 1:right])
    return rows


class NarrowScreens(unittest.TestCase):
    """On a small terminal a number is drawn whole or left out, never cut into another number."""

    def test_numbers_are_whole_or_left_out(self):
        with Workdir() as d:
            relay = Relay(d, scenario="normal", luld_scenario="normal")
            viewer = Viewer(d, ["abat", "--remote", relay.url], width=200, height=40)
            try:
                # The scenario sends its messages once and holds: the screen stays as it is.
                wide = viewer.wait_for_text("Vol: ", "14:30:01", "Kestrel", "10.60")
                reference = {title: panel(wide, title) for title in (" ABAT L2 Book ", " T&S ")}
                for width, height, shown in ((54, 14, " 14:30:01"), (80, 24, "10.60")):
                    viewer.tmux("resize-window", "-x", str(width), "-y", str(height))
                    def redrawn(s, width=width, height=height):
                        lines = s.splitlines()
                        # The new frame's boxes reach the new right and bottom edges.
                        whole = (len(lines) == height and len(lines[0]) == width and lines[0].endswith("\u2510")
                                 and lines[-1].startswith("\u2514"))
                        return s if whole else None
                    screen = viewer.wait_for(redrawn, f"the frame at {width}x{height}")
                    self.assertIn(shown, screen)
                    for title, full_rows in reference.items():
                        for y, cut in enumerate(panel(screen, title)):
                            full, end = full_rows[y], len(cut.rstrip())
                            where = f"{width}x{height}{title}row {y}: {cut!r}"
                            self.assertEqual(cut[:end], full[:end], where)
                            for m in NUMBER.finditer(full):
                                self.assertFalse(m.start() < end < m.end(), f"{where} cuts {m.group()!r}")
                viewer.keys("q")
                self.assertEqual(viewer.wait_exit(), 0)
            finally:
                viewer.close()
                relay.stop()


SGR = re.compile(r"\x1b\[([0-9;:]*)m")


def sgr_params(screen):
    """Every SGR parameter of a capture taken with its escapes."""
    return {p for m in SGR.finditer(screen) for p in m.group(1).replace(":", ";").split(";") if p}


def is_colour(param):
    return param.isdigit() and (30 <= int(param) <= 38 or 90 <= int(param) <= 97)


class JoinersAndSoftHyphens(unittest.TestCase):
    """Terminals disagree on the width of U+200D and U+00AD, so peer text reaches the screen without them."""

    def test_they_never_shift_a_row(self):
        zwj, shy = "\u200d", "\u00ad"
        with Workdir() as d:
            path = os.path.join(d, "script.json")
            trade = {"seq": 1, "type": "trade", "symbol": "ABAT", "time": "14:30:01", "price": 10.55, "size": 100,
                     "exchange": f"N{zwj}{shy}S{zwj}\U0001F600{zwj}\U0001F600DQ{shy}"}
            status = {"seq": 2, "type": "depth_status", "symbol": "ABAT", "message": f"depth{shy} ok{zwj}|"}
            with open(path, "w") as f:
                json.dump({"l2": [[{"op": "await_subscribe"}, {"op": "bin", "msg": trade}, {"op": "bin", "msg": status},
                                   {"op": "hold"}]]}, f)
            relay = Relay(d, extra=("--script", path))
            viewer = Viewer(d, ["abat", "--remote", relay.url], width=140, height=20)
            try:
                screen = viewer.wait_for_text("\u26a0 Depth: depth ok|", "14:30:01")
                self.assertNotIn(zwj, screen)
                self.assertNotIn(shy, screen)
                self.assertIn(" 14:30:01    10.55     100  NS\U0001F600\U0001F600DQ", screen)
                # Every row keeps its right border in the last column (a wide emoji counts two).
                for line in screen.splitlines():
                    cells = sum(2 if ch == "\U0001F600" else 1 for ch in line)
                    self.assertEqual(cells, 140, repr(line))
                    self.assertIn(line[-1], "\u2502\u2510\u2518", repr(line))
                viewer.keys("q")
                self.assertEqual(viewer.wait_exit(), 0)
            finally:
                viewer.close()
                relay.stop()


class NoColor(unittest.TestCase):
    """NO_COLOR set and not empty: no colour reaches the terminal; bold and the layout stay."""

    def test_no_color_leaves_bold_and_layout(self):
        with Workdir() as d:
            relay = Relay(d, scenario="normal", luld_scenario="normal")
            try:
                for value, coloured in (("1", False), ("", True)):
                    with self.subTest(NO_COLOR=value):
                        work = os.path.join(d, f"no-color-{len(value)}")
                        os.makedirs(work)
                        viewer = Viewer(work, ["abat", "--remote", relay.url], env={"NO_COLOR": value})
                        try:
                            plain = viewer.wait_for_text("Vol: ", "14:30:01", "10.60")
                            escaped = viewer.tmux("capture-pane", "-p", "-e").stdout
                            params = sgr_params(escaped)
                            self.assertIn("1", params, "the header and titles are bold")
                            self.assertEqual(any(is_colour(p) for p in params), coloured, sorted(params))
                            self.assertIn("ABAT L2 | Depth: 15 | Spread: $0.1000 | Updates: 3", plain)
                            self.assertIn("\u2502      300     \u2588\u2588\u2588\u2588\u2588\u2588    10.50 \u2502 10.60", plain)
                            viewer.keys("q")
                            self.assertEqual(viewer.wait_exit(), 0)
                        finally:
                            viewer.close()
            finally:
                relay.stop()


class NoTerminal(unittest.TestCase):
    """Standard input or output that is not a terminal stops the viewer before anything is drawn."""

    def test_each_stream_is_named(self):
        with Workdir() as d:
            relay = Relay(d)
            try:
                args = [harness.binary(), "abat", "--remote", relay.url, "--log-file", os.path.join(d, "x.log")]
                env = {"HOME": d, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm-256color"}
                master, slave = pty.openpty()
                out_path = os.path.join(d, "out")
                cases = [
                    ("standard input is not a terminal", subprocess.DEVNULL, slave),
                    ("standard output is not a terminal", slave, "file"),
                ]
                try:
                    for message, stdin, stdout in cases:
                        with self.subTest(message=message), open(out_path, "wb") as out_file:
                            proc = subprocess.run(args, stdin=stdin, stdout=out_file if stdout == "file" else stdout,
                                                  stderr=subprocess.PIPE, env=env, timeout=20)
                            self.assertEqual(proc.returncode, 1)
                            self.assertEqual(proc.stderr.decode(), f"Error: {message}\n")
                            with open(out_path, "rb") as f:
                                self.assertEqual(f.read(), b"", "nothing written to the redirected output")
                finally:
                    os.close(master)
                    os.close(slave)
            finally:
                relay.stop()

    def test_a_terminal_type_that_cannot_show_the_screen_is_named(self):
        with Workdir() as d:
            relay = Relay(d)
            try:
                args = [harness.binary(), "abat", "--remote", relay.url, "--log-file", os.path.join(d, "x.log")]
                base = {"HOME": d, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
                cases = [
                    ("dumb", {"TERM": "dumb"}, "the terminal type TERM=dumb cannot show the full-screen view"),
                    ("unset", {}, "TERM is not set: the full-screen view needs the terminal type, "
                                  "such as TERM=xterm-256color"),
                    ("empty", {"TERM": ""}, "TERM is not set: the full-screen view needs the terminal type, "
                                            "such as TERM=xterm-256color"),
                ]
                for name, env, message in cases:
                    with self.subTest(term=name):
                        master, slave = pty.openpty()
                        try:
                            proc = subprocess.run(args, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                                  env={**base, **env}, timeout=20)
                            self.assertEqual(proc.returncode, 1)
                            self.assertEqual(proc.stderr.decode(), f"Error: {message}\n")
                            os.set_blocking(master, False)
                            try:
                                written = os.read(master, 4096)
                            except BlockingIOError:
                                written = b""
                            self.assertEqual(written, b"", "nothing reached the terminal")
                        finally:
                            os.close(master)
                            os.close(slave)
            finally:
                relay.stop()


if __name__ == "__main__":
    unittest.main()
