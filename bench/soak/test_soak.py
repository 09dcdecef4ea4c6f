#!/usr/bin/python3
"""Checks of the soak run's screen reading and of its two relays:
/usr/bin/python3 -m unittest discover -s bench/soak

The C++ relay is taken from $KESTRUNE_SOAK_RELAY, else from build/bench/soak/soak_relay; its case is
skipped when it is not built (`cmake --build build --target soak_relay`).
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import random  # noqa: E402

import msgpack  # noqa: E402
import websockets  # noqa: E402

from soak import (RELAY, FrameCheck, Relay, TerminalScreen, display_lags, order_fault, trade_sizes,  # noqa: E402
                  updates_of)
from soak_relay import Market  # noqa: E402

CPP_RELAY = os.environ.get("KESTRUNE_SOAK_RELAY") or os.path.join(os.path.dirname(os.path.dirname(HERE)), "build",
                                                                 "bench", "soak", "soak_relay")


def screen(rows, header=True):
    """A 2-column main view as capture-pane gives it: book on the left, time and sales on the right."""
    def line(book, trades):
        return "│" + book.ljust(60) + "││" + trades.ljust(36) + "│"
    lines = ["┌ ABAT L2 Book " + "─" * 47 + "┐┌ T&S " + "─" * 31 + "┐",
             line(" ABAT L2 | Depth: 15 | Spread: $0.0100 | Updates: 70484",
                  " Time     Price     Size    Exch" if header else ""),
             line(" ABAT Soak Holdings", " " + "─" * 33)]
    lines += [line("     7900 [BATS]", r) for r in rows]
    lines += [line("", ""), "└" + "─" * 60 + "┘└" + "─" * 36 + "┘"]
    return "\n".join(lines) + "\n"


def row(size, exchange="NSDQ", price="24.85", time="08:44:28"):
    return f" {time} {price:>8} {size:>7}  {exchange}"


class ScreenReading(unittest.TestCase):
    def test_trade_rows_are_read_top_first(self):
        cases = [
            ("consecutive", [row(6405), row(6404), row(6403)], [6405, 6404, 6403]),
            ("empty exchange", [row(12, exchange=""), row(11)], [12, 11]),
            ("size wider than its field", [row(12345678), row(12345677)], [12345678, 12345677]),
            ("sub-dollar price", [row(3, price="0.5000"), row(2, price="0.4900")], [3, 2]),
            ("no trades yet", [], []),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                self.assertEqual(trade_sizes(screen(rows)), want)

    def test_panel_missing_is_none(self):
        self.assertIsNone(trade_sizes(screen([row(1)], header=False)))

    def test_order_faults(self):
        cases = [
            ("newest first, none missing", [9, 8, 7, 6], None),
            ("one row", [9], None),
            ("nothing", [], None),
            ("a trade missing", [9, 8, 6], "trade 6 below trade 8 (1 missing)"),
            ("older above newer", [9, 7, 8], "trade 7 below trade 9 (1 missing)"),
            ("oldest first", [6, 7, 8], "trade 7 below trade 6 (out of order)"),
            ("a trade twice", [9, 8, 8], "trade 8 below trade 8 (out of order)"),
        ]
        for name, sizes, want in cases:
            with self.subTest(name):
                self.assertEqual(order_fault(sizes), want)

    def test_updates_counter(self):
        self.assertEqual(updates_of(screen([])), 70484)
        self.assertIsNone(updates_of(" ABAT L2 | Waiting for data...\n"))


class RelayMarket(unittest.TestCase):
    def test_turns_keep_sequence_trade_numbers_and_book_bound(self):
        market = Market(random.Random(3), rows=40, symbol="ABAT")
        sent = market.opening()
        for turn in range(400):
            sent += market.batch(100, snapshot=turn % 50 == 0, luld=turn % 25 == 0)
        self.assertEqual([m["seq"] for m in sent], list(range(1, len(sent) + 1)))
        trades = [m["size"] for m in sent if m["type"] == "trade"]
        self.assertEqual(trades, list(range(1, len(trades) + 1)))
        self.assertEqual(market.trades, len(trades))
        depth = [m for m in sent if m["type"] == "depth"]
        snapshots = [m for m in sent if m["type"] == "snapshot"]
        self.assertEqual(market.depth_updates, len(depth) + sum(len(m["bids"]) + len(m["asks"]) for m in snapshots))
        self.assertTrue(all(0 <= m["position"] < 40 for m in depth))
        self.assertEqual({m["operation"] for m in depth}, {0, 1, 2})
        self.assertTrue(all((m["size"] == 0) == (m["operation"] == 2) for m in depth))
        kinds = {m["type"] for m in sent}
        self.assertLessEqual({"depth", "trade", "rt_volume", "snapshot", "luld", "contract_info"}, kinds)

    def test_a_turn_sends_what_is_due(self):
        market = Market(random.Random(3), rows=10, symbol="ABAT")
        cases = [(0, False, False, 0), (0, True, True, 2), (1, True, True, 2), (50, True, False, 50),
                 (50, False, False, 50)]
        for count, snapshot, luld, want in cases:
            with self.subTest(count=count, snapshot=snapshot, luld=luld):
                self.assertEqual(len(market.batch(count, snapshot, luld)), want)


class DisplayLag(unittest.TestCase):
    def test_lag_and_trades_behind_from_the_relays_record(self):
        times, trades = [10.0, 10.1, 10.2, 10.3], [5, 9, 14, 20]
        cases = [
            ("shown as made", [(10.1, 9)], [(0.0, 0)]),
            ("made in the turn that ended at 9", [(10.25, 7)], [(0.15, 7)]),
            ("newest of a later turn", [(10.35, 15)], [(0.05, 5)]),
            ("never made", [(10.35, 21)], []),
        ]
        for name, shown, want in cases:
            with self.subTest(name):
                got = display_lags(shown, times, trades)
                self.assertEqual([(round(l, 6), b) for l, b in got], want)


class Relays(unittest.TestCase):
    """Both relays speak the same to a client: the mix in send order, pause totals, pings, the record."""

    async def client(self, relay, messages):
        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            async with websockets.connect(f"ws://127.0.0.1:{relay.port}/api/ws/luld"):
                pass
        self.assertEqual(refused.exception.status_code, 403)
        got = []
        async with websockets.connect(relay.url + "?api_key=k", max_size=2 ** 24) as ws:
            await ws.send(json.dumps({"action": "subscribe", "symbol": "ZZZZ"}))
            while len(got) < messages:
                got.append(msgpack.unpackb(await asyncio.wait_for(ws.recv(), 10.0)))
            totals = await asyncio.get_running_loop().run_in_executor(None, relay.pause)
            self.assertIsNotNone(totals)
            while len(got) < totals["total"]:
                got.append(msgpack.unpackb(await asyncio.wait_for(ws.recv(), 10.0)))
            await asyncio.wait_for(await ws.ping(b"hi"), 10.0)
        return got, totals

    def test_relays(self):
        relays = [("python", RELAY), ("c++", CPP_RELAY)]
        for name, program in relays:
            with self.subTest(name):
                if not program.endswith(".py") and not os.access(program, os.X_OK):
                    self.skipTest(f"{program} is not built")
                workdir = tempfile.mkdtemp(prefix="kestrune-soak-test-")
                relay = Relay(workdir, rate=20000, rows=40, program=program)
                try:
                    sent, totals = asyncio.run(self.client(relay, 3000))
                finally:
                    relay.close()
                self.check_sent(sent, totals, relay)
                shutil.rmtree(workdir, ignore_errors=True)

    def check_sent(self, sent, totals, relay):
        self.assertEqual(len(sent), totals["total"])
        self.assertEqual([m["seq"] for m in sent], list(range(1, len(sent) + 1)))
        self.assertEqual({m["symbol"] for m in sent}, {"ZZZZ"})
        self.assertEqual([m["type"] for m in sent[:3]], ["contract_info", "depth_status", "snapshot"])
        self.assertLessEqual({"depth", "trade", "rt_volume"}, {m["type"] for m in sent})
        trades = [m["size"] for m in sent if m["type"] == "trade"]
        self.assertEqual(trades, list(range(1, totals["trades"] + 1)))
        depth = [m for m in sent if m["type"] == "depth"]
        rows = sum(len(m["bids"]) + len(m["asks"]) for m in sent if m["type"] == "snapshot")
        self.assertEqual(totals["depth_updates"], len(depth) + rows)
        self.assertTrue(all(0 <= m["position"] < 40 for m in depth))
        self.assertEqual({m["operation"] for m in depth}, {0, 1, 2})
        self.assertTrue(all((m["size"] == 0) == (m["operation"] == 2) for m in depth))
        times, made = relay.trade_times()
        self.assertTrue(made and made[-1] <= totals["trades"])
        self.assertTrue(all(a < b for a, b in zip(made, made[1:])))
        self.assertTrue(all(a <= b for a, b in zip(times, times[1:])))
        events = relay.events()
        self.assertEqual([e["path"] for e in events if e["event"] == "request"], ["/api/ws/luld", "/api/ws/l2?api_key=k"])
        self.assertEqual([json.loads(e["data"]) for e in events if e["event"] == "text"],
                         [{"action": "subscribe", "symbol": "ZZZZ"}])
        self.assertIn({"conn": 2, "event": "ping", "hex": "6869"}, events)


HIDE = "\x1b[?25l"


def draw(text, start_row=1, clear=True):
    """Text drawn the way the viewer's toolkit does: one cursor position per line, styled, then the frame end."""
    out = "\x1b[0m\x1b[2J" if clear else ""
    for i, line in enumerate(text.splitlines()):
        out += f"\x1b[{start_row + i};1H\x1b[0;1;97m{line}"
    return out + "\x1b[0m" + HIDE


class Replay(unittest.TestCase):
    def test_sequences_of_the_toolkit(self):
        cases = [
            ("positions", "\x1b[2;3Hab\x1b[1;1Hc", "c\n  ab"),
            ("home without numbers", "xy\x1b[Hz", "zy"),
            ("cursor forward", "\x1b[1;1Ha\x1b[Cb\x1b[3Cc", "a b   c"),
            ("styles take no cell", "\x1b[0;1;32ma\x1b[22;31mb\x1b[0m", "ab"),
            ("erase", "abc\x1b[0m\x1b[2Jd", "   d"),
            ("alternate screen", "abc\x1b[?1049h\x1b[1;1Hd", "d"),
            ("box drawing is one cell", "\x1b[1;1H┌─┐\x1b[2;1H│█│", "┌─┐\n│█│"),
            ("right edge wraps", "\x1b[1;9Habc", "        ab\nc"),
            ("clamped position", "\x1b[99;99Hz", "\n\n\n         z"),
            ("unknown sequences ignored", "\x1b[?2004h\x1b=\x1b[1;1Hq", "q"),
        ]
        for name, stream, want in cases:
            with self.subTest(name):
                screen = TerminalScreen(10, 4)
                screen.feed(stream)
                self.assertEqual(screen.text(), want)

    def test_frames_are_checked_only_whole(self):
        good = screen([row(5), row(4), row(3)])
        later = screen([row(9), row(8), row(7)])
        check = FrameCheck()
        term = TerminalScreen(100, 12)
        term.feed(draw(good), check)
        # Half of the next frame: its rows are new above the cut and old below, which reads as a gap.
        half = draw(later, clear=False)
        term.feed(half[:half.index("08:44:28    24.85       7")], check)
        self.assertEqual(order_fault(trade_sizes(term.text())), "trade 3 below trade 8 (4 missing)")
        self.assertEqual((check.frames, check.faults), (1, []))
        term.feed(half[half.index("08:44:28    24.85       7"):], check)
        self.assertEqual((check.frames, check.faults, check.rows), (2, [], 6))

    def test_faults_in_whole_frames(self):
        cases = [
            ("a trade missing", [row(9), row(7)], 1, []),
            ("older above newer", [row(7), row(8)], 1, []),
            ("in order", [row(9), row(8)], 0, []),
        ]
        for name, rows, faults, fell in cases:
            with self.subTest(name):
                check = FrameCheck()
                term = TerminalScreen(100, 12)
                term.feed(draw(screen(rows)), check)
                self.assertEqual((len(check.faults), check.updates_fell), (faults, fell))

    def test_updates_never_fall(self):
        check = FrameCheck()
        term = TerminalScreen(100, 12)
        for updates in (70484, 70490, 70311):
            term.feed(draw(screen([row(1)]).replace("70484", str(updates))), check)
        self.assertEqual(check.updates_fell, [(3, 70490, 70311)])

    def test_no_panel_is_counted(self):
        check = FrameCheck()
        TerminalScreen(100, 12).feed(draw(screen([], header=False)), check)
        self.assertEqual((check.frames, check.no_panel), (1, 1))


if __name__ == "__main__":
    unittest.main()
