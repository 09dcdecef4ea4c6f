"""End-to-end: a hostile WebSocket relay sends what would grow memory or the log without limit. Each case
checks that the figure stays bounded, that the normal feed after it goes on, and that what fits is kept.
Each prints its peak resident size and log size ("FIGURE ..." on standard error) for the record."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Relay, Viewer, ViewerCase, process_figures, wait_until  # noqa: E402

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_relay.py")
API_KEY = "e2e-hostile-KEY-0815"
MB = 1024 * 1024
NORMAL = [{"op": "normal"}, {"op": "hold"}]
FULL_LOG = "the log file reached its limit of 67108864 bytes: nothing more is written until the next start"


# A sanitizer keeps freed memory resident on purpose: the bounds on the peak resident size then say
# nothing, and are left out.
SANITIZED = harness.SANITIZED


class HostileRelay(ViewerCase):
    def start(self, l2_steps, *args, luld=None, url_key=None):
        script = {"l2": [[{"op": "await_subscribe"}, *l2_steps]]}
        if luld:
            script["luld"] = luld
        path = os.path.join(self.dir, "script.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(script, f)
        self.relay = self.peer(Relay(self.dir, program=HOSTILE, extra=("--script", path)))
        remote = f"{self.relay.url}?api_key={url_key}" if url_key else self.relay.url
        self.viewer = Viewer(self.dir, ["abat", "--remote", remote, *args])

    def normal_feed_shown(self):
        """The normal messages after the hostile ones: contract, ladder, trade and volume."""
        return self.viewer.wait_for_text("Kestrel Batteries Inc", "Vol: ", "14:30:01", timeout=90)

    def figures(self, name):
        """Peak resident size and log size, printed for the record, then the viewer quits."""
        pid = wait_until(self.viewer.pid, "the viewer's process id")
        peak = process_figures(pid)["hwm_kb"] * 1024
        self.viewer.keys("q")
        self.assertEqual(self.viewer.wait_exit(), 0)
        log_size = os.path.getsize(self.viewer.log_file)
        print(f"FIGURE {name}: peak resident {peak / MB:.1f} MiB, log {log_size} bytes", file=sys.stderr)
        return peak, log_size

    def assert_peak_below(self, peak, bound):
        if not SANITIZED:
            self.assertLess(peak, bound)

    def log_lines(self):
        return self.viewer.log().splitlines()

    def test_wide_exchanges_are_cut_and_their_rows_kept(self):
        # 1,500 rows at new positions, each with an exchange of 900 kB: 1.35 GB if kept whole.
        # Fewer under a sanitizer, which measures nothing here and is slower.
        rows = 300 if SANITIZED else 1500
        self.start([{"op": "wide_rows", "count": rows, "exchange_bytes": 900_000, "start_seq": 100}, *NORMAL])
        screen = self.normal_feed_shown()
        self.assertIn("NSDQ", screen)
        peak, _ = self.figures("1,500 depth rows with a 900 kB exchange")
        self.assert_peak_below(peak, 150 * MB)

    def test_ever_new_positions_stop_at_the_bound(self):
        # 2,006,000 distinct positions per side; the normal feed's positions are among the kept ones.
        per_side = 150_000 if SANITIZED else 2_006_000  # past the bound either way
        self.start([{"op": "positions", "per_side": per_side, "rows_per_frame": 40_000, "start_seq": 100},
                    *NORMAL])
        self.normal_feed_shown()
        peak, _ = self.figures("2,006,000 distinct positions per side")
        self.assert_peak_below(peak, 150 * MB)
        warnings = [l for l in self.log_lines() if "new positions are refused" in l]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].endswith(" WARN kestrune_tui: ABAT book: the bid side holds 100000 positions; "
                                             "new positions are refused"), warnings[0])

    def test_bracket_texts_build_no_tree(self):
        self.start([{"op": "bracket_texts", "count": 15, "brackets": 999_000}, *NORMAL], "--log-level", "debug")
        self.normal_feed_shown()
        peak, _ = self.figures("15 text messages of 999,000 [")
        self.assert_peak_below(peak, 60 * MB)
        # Refused at the depth limit like a text that is no JSON: nothing is logged for it.
        self.assertFalse([l[:100] for l in self.log_lines() if "L2 WS unknown text message" in l])

    def test_the_log_stops_at_its_limit_and_repeats_are_counted(self):
        # 20,000 different texts of 4 kB each (80 MB of log lines), then 100,000 equal ones.
        self.start([{"op": "distinct_texts", "count": 20_000, "bytes": 4_000}, {"op": "same_texts", "count": 100_000},
                    *NORMAL], "--log-level", "debug")
        self.normal_feed_shown()
        _, log_size = self.figures("20,000 distinct 4 kB texts at debug level")
        self.assertLessEqual(log_size, 64 * MB)
        lines = self.log_lines()
        self.assertTrue(lines[-1].endswith(" WARN kestrune_tui: " + FULL_LOG), lines[-1][:200])
        self.assertEqual(sum(FULL_LOG in l for l in lines), 1)
        self.assertGreater(log_size, 63 * MB)

    def test_repeats_collapse_into_a_count_line(self):
        self.start([{"op": "same_texts", "count": 100_000}, *NORMAL], "--log-level", "debug")
        self.normal_feed_shown()
        _, log_size = self.figures("100,000 equal texts at debug level")
        self.assertLess(log_size, 64 * 1024)
        lines = self.log_lines()
        self.assertEqual(sum("L2 WS unknown text message" in l for l in lines), 1)
        self.assertTrue(any(l.endswith("kestrune::ws_client: the message before came 99999 more times")
                            for l in lines))

    def test_url_key_and_hiding_characters_never_reach_the_log(self):
        # The key comes in the URL only; the relay echoes it with characters that break or hide text.
        hiding = "\u2028\u2029\u200d\u00ad\ufeff\u200b\U000e0041"
        status = '{"type":"Status","echo":"' + API_KEY + '","x":"a' + hiding + 'b"}'
        self.start([{"op": "text", "data": status}, *NORMAL], "--log-level", "debug", "--luld-enabled",
                   url_key=API_KEY)
        self.normal_feed_shown()
        wait_until(lambda: "L2 WS status message" in self.viewer.log(), "the status line")
        self.figures("a URL key and hiding characters")
        self.assertTrue(any(API_KEY in p for p in self.relay.requests()), "the key was not sent")
        with open(self.viewer.log_file, "rb") as f:
            data = f.read()
        self.assertNotIn(API_KEY.encode(), data)
        for ch in hiding:
            self.assertNotIn(ch.encode(), data, hex(ord(ch)))
        self.assertIn(b'"echo":"***"', data)
        self.assertIn(b"a\\u2028\\u2029\\u200d\\u00ad\\ufeff\\u200b\\u{e0041}b", data)
        self.assertIn(b"?api_key=***", data)

    def test_quic_url_key_never_reaches_the_log(self):
        # The QUIC URL's key sits where the port is read: the error that quotes the port must not show it.
        self.viewer = Viewer(self.dir, ["abat", "--protocol", "quic", "--quic-url",
                                        f"quic://127.0.0.1:9?api_key={API_KEY}", "--log-level", "debug"])
        wait_until(lambda: "L2 QUIC connection error" in self.viewer.log(), "the connection error")
        self.figures("a QUIC URL key")
        log = self.viewer.log()
        self.assertNotIn(API_KEY, log)
        self.assertIn("QUIC relay mode: quic://127.0.0.1:9?api_key=***", log)
        self.assertIn("Invalid port '9?api_key=***'", log)

    def test_luld_off_ends_a_stalled_connection(self):
        # The direct mode's LULD server never answers the upgrade, or never answers the Close: switching
        # the line off still ends the connection, and the line comes back on a new one.
        bands = {"op": "text", "data": '{"type":"Luld","data":{"limit_up":12.25,"limit_down":8.75}}'}
        cases = (("stalled upgrade", [{"op": "stall"}]), ("unanswered close", [{"op": "await_subscribe"}, {"op": "deaf"}]))
        outer = self.dir
        tws = self.peer(harness.FakeTwsProgram())
        for name, steps in cases:
            with self.subTest(name):
                self.dir = os.path.join(outer, name.replace(" ", "-"))
                os.makedirs(self.dir)
                self.start([], "--direct", "--host", "127.0.0.1", "--port", str(tws.port), "--luld-enabled",
                           "--log-level", "debug", luld=[steps, [{"op": "await_subscribe"}, bands, {"op": "hold"}]])
                self.viewer.wait_for_text("ABAT SYNTHETIC INC")

                def luld_conn():
                    return next((e["conn"] for e in self.relay.events()
                                 if e["event"] == "request" and e["path"].startswith("/api/ws/luld")), None)
                wait_until(luld_conn, "the LULD attempt")
                if name == "unanswered close":
                    wait_until(lambda: self.relay.open_connections("/api/ws/luld") == 1, "the LULD connection")
                pressed = time.monotonic()
                self.viewer.keys("l")
                wait_until(lambda: "LULD display off and the connection still open: aborting it"
                           in self.viewer.log(), "the stuck connection to be aborted")
                print(f"FIGURE LULD off, {name}: aborted {time.monotonic() - pressed:.2f} s after the key",
                      file=sys.stderr)
                self.viewer.keys("l")
                self.viewer.wait_for_text("12.25")
                self.figures(f"LULD off, {name}")
                self.viewer.close()
                self.relay.stop()
                self.viewer = self.relay = None
        self.dir = outer


if __name__ == "__main__":
    unittest.main()
