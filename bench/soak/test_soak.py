#!/usr/bin/python3
"""Checks of the soak run's screen reading: /usr/bin/python3 -m unittest discover -s bench/soak"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import random  # noqa: E402

from soak import FrameCheck, TerminalScreen, order_fault, trade_sizes, updates_of  # noqa: E402
from soak_relay import Market  # noqa: E402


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
