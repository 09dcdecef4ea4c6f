"""End-to-end: the direct mode's broker and LULD connections across symbol switches, and a LULD server
that never reads."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import FakeTwsProgram, Relay, Viewer, ViewerCase, process_figures, wait_until  # noqa: E402

LULD_PATH = "/api/ws/luld"
BANDS = "LULD: ▲11.50 / ▼9.50"  # the relay's "normal" LULD reply


def symbols(count):
    """Distinct three-letter symbols: SAA, SAB, ..."""
    return [f"S{chr(65 + i // 26 % 26)}{chr(65 + i % 26)}" for i in range(count)]


def subscribed(relay, symbol):
    return any(f'"symbol":"{symbol}"' in t for t in relay.texts())


def luld_on(viewer, relay, symbol):
    """Switches the LULD line on and waits for the cycle's own connection and its bands."""
    viewer.keys("l")
    wait_until(lambda: subscribed(relay, symbol), f"the LULD subscription for {symbol}")
    viewer.wait_for_text(BANDS)


def switch(viewer, relay, symbol, luld):
    """One symbol switch, waiting until the new cycle has its broker data; with `luld` the LULD line
    (off in a new cycle) is then switched on."""
    viewer.change_symbol(symbol)
    viewer.wait_for_text(f"{symbol} SYNTHETIC INC")
    if luld:
        luld_on(viewer, relay, symbol)


class Peers(ViewerCase):
    """A fake TWS serving any symbol and a relay for the LULD feed, per test."""

    def setUp(self):
        super().setUp()
        self.relay = None
        self.tws = self.peer(FakeTwsProgram())

    def start(self, relay, *extra, workdir=None):
        self.relay = self.peer(relay)
        self.viewer = Viewer(workdir or self.dir, ["abat", "--direct", "--host", "127.0.0.1", "--port",
                                                   str(self.tws.port), "--remote", relay.url, *extra])


class SymbolSwitches(Peers):
    def test_old_cycles_close_their_broker_and_luld_connections(self):
        # Each cycle starts with the LULD line off (no --luld-enabled); it is switched on in some.
        self.start(Relay(self.dir, luld_scenario="normal"))
        self.viewer.wait_for_text("ABAT SYNTHETIC INC")
        luld_on(self.viewer, self.relay, "ABAT")
        names = symbols(20)
        off = names[8:14]
        for i, symbol in enumerate(names):
            switch(self.viewer, self.relay, symbol, luld=symbol not in off)
            if i == 1:
                baseline = process_figures(self.viewer.pid())
            if symbol == off[-1]:
                wait_until(lambda: self.relay.open_connections(LULD_PATH) == 0, "no LULD connection")

        # Every old cycle has let its connections go: one to the broker and one LULD connection are left.
        wait_until(lambda: self.tws.open_connections() == 1, "one broker connection")
        wait_until(lambda: self.relay.open_connections(LULD_PATH) == 1, "one LULD connection")
        self.assertEqual([s for s in off if subscribed(self.relay, s)], [])
        self.assertEqual(len([p for p in self.relay.requests() if p.startswith(LULD_PATH)]), 1 + len(names) - len(off))
        # Nothing of an old cycle keeps a socket or a thread: back to the figures of the second cycle.
        pid = self.viewer.pid()
        wait_until(lambda: process_figures(pid)["fds"] <= baseline["fds"], f"the descriptors of {baseline}")
        self.assertLessEqual(process_figures(pid)["threads"], baseline["threads"])
        self.quit_cleanly()
        wait_until(lambda: self.tws.open_connections() == 0, "the broker connection to close at the end")


class DeafLuldServer(Peers):
    def test_switching_the_line_off_closes_a_connection_whose_writes_are_blocked(self):
        # The server floods pings (text or frames) and reads nothing, so the answers block the LULD
        # task's writes; a second connection gets bands.
        for frames in (False, True):
            with self.subTest(frames=frames):
                script = {"luld": [
                    [{"op": "await_subscribe"}, {"op": "ping_flood", "count": 2000000, "frames": frames}],
                    [{"op": "await_subscribe"},
                     {"op": "text", "data": '{"type":"Luld","data":{"limit_up":12.25,"limit_down":8.75}}'},
                     {"op": "hold"}]]}
                path = os.path.join(self.dir, f"script-{frames}.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(script, f)
                work = os.path.join(self.dir, f"frames-{frames}")
                os.makedirs(work)
                self.start(Relay(work, extra=("--script", path)), "--luld-enabled", "--log-level", "debug",
                           workdir=work)
                self.viewer.wait_for_text("ABAT SYNTHETIC INC")
                events = self.relay.events
                wait_until(lambda: any(e["event"] == "flood_stuck" for e in events()), "the flood to stick",
                           timeout=60)
                self.viewer.keys("l")
                wait_until(lambda: any(e["event"] == "gone" and e["conn"] == 1 for e in events()),
                           "the server to see the connection closed", timeout=30)
                self.viewer.wait_for(lambda s: "LULD: " not in s, "the LULD line to go")
                wait_until(lambda: "LULD display off and the connection still open: aborting it"
                           in self.viewer.log(), "the abort in the log")
                # Still responsive: the line comes back with a connection of its own, and q quits.
                self.viewer.keys("l")
                self.viewer.wait_for_text("LULD: ▲12.25 / ▼8.75")
                self.quit_cleanly()
                self.viewer.close()
                self.relay.stop()


if __name__ == "__main__":
    unittest.main()
