"""End-to-end: the real binary in tmux against the local relay fixture."""

import json
import os
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Relay, Viewer, ViewerCase, Workdir, wait_until  # noqa: E402

API_KEY = "e2e-secret-KEY-4711"


class LiveSession(ViewerCase):
    """One viewer on the live synthetic market, per test."""

    extra_args = ()

    def setUp(self):
        super().setUp()
        self.relay = self.peer(Relay(self.dir))
        args = ["abat", "--remote", self.relay.url, "--api-key", API_KEY, "--luld-enabled", "--ibkr-rows", "20",
                *self.extra_args]
        self.viewer = Viewer(self.dir, args)

    def assert_quits_cleanly(self, *keys):
        self.quit_cleanly(*keys)
        self.assertNotIn(API_KEY, self.viewer.log())

    def test_book_statistics_volume_luld_and_trades_appear(self):
        screen = self.viewer.wait_for_text("ABAT L2 | Depth: 15", "Spread: $", "Pressure: ", "Vol: ", "VWAP: ",
                                           "LULD: ", "T&S")
        self.assertIn("Cum100/20/5: ", screen)
        self.viewer.wait_for(lambda s: "Waiting for trades..." not in s and "Time     Price     Size    Exch" in s,
                             "trades in time and sales")
        self.viewer.wait_for(lambda s: "LULD: connecting..." not in s and " / " in s, "LULD bands")
        self.assertIn("Updates: ", screen)
        self.assert_quits_cleanly("q")
        subscribe = [json.loads(t) for t in self.relay.texts() if t.startswith("{")]
        self.assertTrue(any(m.get("symbol") == "ABAT" for m in subscribe), subscribe)
        self.assertTrue(any(API_KEY in p for p in self.relay.requests()))
        log = self.viewer.log()
        self.assertIn(" INFO kestrune_tui: WebSocket relay mode: ws://127.0.0.1:", log)

    def test_depth_luld_chart_and_help_keys(self):
        self.viewer.wait_for_text("Depth: 15")
        self.viewer.keys("+")
        self.viewer.wait_for_text("Depth: 16")
        self.viewer.keys("-", "-")
        self.viewer.wait_for_text("Depth: 14")
        self.viewer.wait_for_text("LULD: ")
        self.viewer.keys("l")
        self.viewer.wait_for(lambda s: "LULD: " not in s, "the LULD line to go")
        self.viewer.keys("c")
        self.viewer.wait_for_text("┌ Price ")
        self.viewer.keys("c")
        self.viewer.wait_for(lambda s: "┌ Price " not in s, "the chart to go")
        self.viewer.keys("?")
        self.viewer.wait_for_text(" Keybindings ", "Press any key to close")
        self.viewer.keys("x")
        self.viewer.wait_for(lambda s: " Keybindings " not in s, "the help to close")
        self.assert_quits_cleanly("q")

    def test_change_symbol_starts_a_new_subscription(self):
        self.viewer.wait_for_text("ABAT L2 | Depth")
        self.viewer.keys("s")
        self.viewer.wait_for_text(" Change Symbol ")
        self.viewer.literal("msft")
        self.viewer.keys("Enter")
        self.viewer.wait_for_text("MSFT L2")
        wait_until(lambda: any('"MSFT"' in t for t in self.relay.texts()), "the new subscription at the relay")
        wait_until(lambda: "Switching symbol: ABAT -> MSFT" in self.viewer.log(), "the switch line")
        # Typed in one go: the key after Enter acts in the next cycle (the chart comes on).
        self.viewer.literal("saapl\rc")
        self.viewer.wait_for_text("AAPL L2", "\u250c Price ")
        self.assert_quits_cleanly("C-c")

    def test_settings_dialog_saves_owner_only_and_reconnects(self):
        self.viewer.wait_for_text("ABAT L2 | Depth")
        other = Relay(self.dir)
        try:
            self.viewer.keys("o")
            self.viewer.wait_for_text(" Settings ", "  Remote URL ")
            self.viewer.keys("Tab")  # focus moves from protocol to the relay URL
            for _ in range(80):
                self.viewer.keys("BSpace")
            self.viewer.literal(other.url)
            self.viewer.keys("Enter")
            path = os.path.join(self.viewer.home, ".config", "tarnvelde", "kestrune-tui.json")
            wait_until(lambda: os.path.exists(path), "the settings file")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, encoding="utf-8") as f:
                saved = json.load(f)
            self.assertEqual(saved["remote"], other.url)
            self.assertEqual(saved["api_key"], API_KEY)
            wait_until(lambda: any(t.startswith("{") for t in other.texts()), "a subscription at the new relay")
            self.viewer.wait_for_text("ABAT L2 | Depth")
            wait_until(lambda: "Settings reloaded (protocol=ws, remote=" + other.url in self.viewer.log(),
                       "the reload line")
            self.assert_quits_cleanly("q")
        finally:
            other.stop()


class StoppedReader(ViewerCase):
    def test_a_relay_that_stops_reading_is_left_within_the_bound_and_the_next_one_shown(self):
        relay = self.peer(Relay(self.dir, scenario="ping_flood"))
        self.viewer = Viewer(self.dir, ["abat", "--remote", relay.url])
        harness.assert_cut_when_the_relay_stops_reading(self, self.viewer, relay)
        self.quit_cleanly()


class OtherTransports(ViewerCase):
    """The QUIC relay and the direct broker feed, each against its local fixture."""

    def test_quic_relay_shows_the_ladder(self):
        def parse(line):
            parts = dict(p.split("=", 1) for p in line.split() if "=" in p)
            return parts if "port" in parts and "ca" in parts else None
        certs = os.path.join(self.dir, "certs")
        os.makedirs(certs)
        self.fixture = self.peer(harness.Fixture([os.environ["KESTRUNE_QUIC_RELAY"], "--cert-dir", certs],
                                                 parse))
        url = f"quic://127.0.0.1:{self.fixture.info['port']}"
        self.viewer = Viewer(self.dir, ["abat", "--protocol", "quic", "--quic-url", url, "--api-key", API_KEY],
                             env={"SSL_CERT_FILE": self.fixture.info["ca"]})
        self.viewer.wait_for_text("ABAT L2 | Depth: 15", "Spread: $")
        self.quit_cleanly()
        self.assertIn(" INFO kestrune_tui: QUIC relay mode: " + url, self.viewer.log())
        self.assertNotIn(API_KEY, self.viewer.log())

    def test_direct_feed_shows_contract_ladder_trades_and_volume(self):
        def parse(line):
            marker = "listening on 127.0.0.1:"
            if marker not in line:
                return None
            return {"port": line.split(marker, 1)[1].split()[0]}
        self.fixture = self.peer(harness.Fixture([os.environ["KESTRUNE_FAKE_TWS"]], parse))
        self.viewer = Viewer(self.dir, ["abat", "--direct", "--host", "127.0.0.1", "--port", self.fixture.info["port"]])
        screen = self.viewer.wait_for_text("ABAT L2 | Depth: 15", "Vol: ")
        self.viewer.wait_for(lambda s: "Waiting for trades..." not in s and "Waiting for data..." not in s,
                             "trades and depth from the broker")
        self.viewer.wait_for(lambda s: s.split("\n")[2].strip("│ ") != "", "the contract line")
        self.assertNotIn("DISCONNECTED", screen)
        self.quit_cleanly()
        self.assertIn(" INFO kestrune_tui: Direct IBKR mode: 127.0.0.1:" + self.fixture.info["port"], self.viewer.log())

    def test_direct_ladder_follows_shifting_rows_a_reset_and_lost_data(self):
        def parse(line):
            marker = "listening on 127.0.0.1:"
            if marker not in line:
                return None
            return {"port": line.split(marker, 1)[1].split()[0]}
        self.fixture = self.peer(harness.Fixture([os.environ["KESTRUNE_FAKE_TWS"], "--scenario", "session"], parse))
        self.viewer = Viewer(self.dir, ["abat", "--direct", "--host", "127.0.0.1", "--port", self.fixture.info["port"]])

        def ladder(screen):
            """(bid size, bid price, ask price, ask size) per ladder line, venue lines left out."""
            rows = []
            for line in screen.split("\n"):
                book = line.split("││")[0].lstrip("│")  # the book panel, left of the trades panel
                halves = book.split("│")
                if len(halves) != 2:
                    continue
                left, right = halves[0].split(), halves[1].split()
                if (left and left[0] == "Size") or (right and right[0].startswith("[")):
                    continue
                nums = [w for w in left + right if w.replace(".", "", 1).isdigit()]
                if nums:
                    rows.append(tuple(nums))
            return rows

        def shows(want):
            return lambda s: s if ladder(s) == want else None

        # Inserts and deletes at the top and in the middle, a size with a separator, unknown sizes.
        first = [("900", "185.51", "185.53", "300"), ("300", "185.50", "185.54", "300"),
                 ("120", "185.49", "185.55", "1000"), ("400", "185.48", "185.56", "400"), ("500", "185.47")]
        screen = self.viewer.wait_for(shows(first), "the ladder after inserts, updates and deletes")
        self.assertIn("[IEX ] 200", screen)
        self.assertIn("[ARCA] 100", screen)
        self.assertNotIn("9223372036854775807", screen)
        self.assertNotIn("2147483647", screen)
        self.assertIn("Spread: $0.0200", screen)

        os.kill(self.fixture.proc.pid, signal.SIGUSR1)  # error 317, then a new book
        screen = self.viewer.wait_for(shows([("100", "186.00", "186.02", "300"), ("200", "185.99", "186.03", "400")]),
                                      "the ladder rebuilt after the reset")
        self.assertIn("Spread: $0.0200", screen)

        os.kill(self.fixture.proc.pid, signal.SIGUSR1)  # 1101: subscribed again, the book starts empty
        screen = self.viewer.wait_for(shows([("700", "186.10", "186.12", "800")]), "the ladder after data was lost")
        self.assertNotIn("DISCONNECTED", screen)
        self.quit_cleanly()
        log = self.viewer.log()
        self.assertIn(" INFO kestrune::ibkr: Market depth for ABAT was reset by TWS; the book starts again", log)
        self.assertIn(" WARN kestrune::ibkr_client: TWS connectivity 1100: ", log)
        self.assertIn(" WARN kestrune::ibkr_client: TWS notice 2103: ", log)
        self.assertIn(" INFO kestrune::ibkr_client: TWS connectivity 1101: ", log)
        self.assertIn(" INFO kestrune::ibkr: Market depth subscribed again for ABAT", log)


class CommandLine(unittest.TestCase):
    """Exits that happen before the interface starts."""

    def run_viewer(self, args, home):
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        return subprocess.run([harness.binary(), *args], capture_output=True, text=True, timeout=20, env=env)

    def test_help_and_usage_errors_touch_no_log_file(self):
        with Workdir() as d:
            log = os.path.join(d, "x.log")
            out = self.run_viewer(["--help", "--log-file", log], d)
            self.assertEqual(out.returncode, 0)
            self.assertIn("Level II market depth viewer", out.stdout)
            out = self.run_viewer(["ABAT", "--port", "65536", "--log-file", log], d)
            self.assertEqual(out.returncode, 2)
            self.assertIn("65536", out.stderr)
            self.assertEqual(out.stdout, "")
            self.assertFalse(os.path.exists(log))

    def test_missing_symbol_is_an_error_before_logging(self):
        with Workdir() as d:
            log = os.path.join(d, "x.log")
            with open(log, "w") as f:
                f.write("earlier\n")
            out = self.run_viewer(["--log-file", log], d)
            self.assertEqual(out.returncode, 1)
            self.assertEqual(out.stderr, "Error: Symbol is required. Usage: kestrune-tui ABAT\n")
            with open(log) as f:
                self.assertEqual(f.read(), "earlier\n")

    def test_bad_log_level_and_unopenable_log_file(self):
        with Workdir() as d:
            log = os.path.join(d, "x.log")
            out = self.run_viewer(["ABAT", "--log-level", "verbose", "--log-file", log], d)
            self.assertEqual(out.returncode, 1)
            self.assertTrue(out.stderr.startswith("Error: "), out.stderr)
            self.assertEqual(os.path.getsize(log), 0)
            out = self.run_viewer(["ABAT", "--log-file", os.path.join(d, "no", "such", "x.log")], d)
            self.assertEqual(out.returncode, 1)
            self.assertTrue(out.stderr.startswith("Error: "), out.stderr)


if __name__ == "__main__":
    unittest.main()
