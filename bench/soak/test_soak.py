#!/usr/bin/python3
"""Checks of the soak run's screen reading: /usr/bin/python3 -m unittest discover -s bench/soak"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import random  # noqa: E402

from soak import order_fault, trade_sizes, updates_of  # noqa: E402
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


if __name__ == "__main__":
    unittest.main()
