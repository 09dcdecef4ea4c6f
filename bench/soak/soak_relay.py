#!/usr/bin/python3
"""Busy L2 relay for the soak run: the fixture relay (tests/fixtures/relay.py) with "/api/ws/l2" sending
MessagePack envelopes at a fixed rate.

  soak_relay.py [relay.py's options] [--rate MSGS_PER_S] [--rows ROWS_PER_SIDE] [--stats FILE]

The first line on stdout is the port. After the client's subscribe request the relay sends a
synthetic market at --rate messages per second: mostly depth updates that keep a book of --rows
positions per side (insert, update, delete by position), trades, rt_volume, a snapshot of the whole
book every few seconds and LULD bands. Trade sizes are 1, 2, 3, ... in send order, so a viewer's
time and sales can be checked for missing or reordered trades. "/api/ws/luld" follows
--luld-scenario, and --record records what the client sends, as in relay.py.

Once a second a JSON line goes to --stats: {"second", "sent", "blocked_ms", "total", "depth_updates",
"trades", "connections"}; "blocked_ms" is the time spent waiting for the client to take data (TCP
back-pressure), "depth_updates" counts book changes (a snapshot row is one). --trade-times FILE gets a
line "MONOTONIC_S TRADES" for every turn that made trades: the trades made so far and when (the
display lag is read from it). SIGUSR1 pauses the
sending and writes a line of the totals with "paused": true; SIGUSR2 resumes it. SIGTERM ends the
process, and so does stdin EOF with --exit-on-stdin-eof.

Python cannot frame 20k messages a second one await at a time, so each event-loop turn frames the
messages that are due with the library's own writer and waits for the transport to drain once. It
tops out near 75k messages a second: soak_relay.cpp speaks the same and keeps 100k. The market below
exists in both (each kept small): a change to one is made to the other.
"""

import asyncio
import json
import os
import random
import signal
import sys
import time

import msgpack
from websockets.frames import Opcode

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "fixtures"))
import relay  # noqa: E402

TURN_S = 0.005
# Behind schedule by more than this, the backlog is dropped rather than sent as a burst: the
# achieved rate then shows the shortfall honestly.
MAX_BACKLOG_S = 0.25


class Market(relay.Market):
    """The fixture's market with a book of a fixed number of positions per side, numbering every
    message and every trade as it is made."""

    EXCHANGES = ["NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "AMEX"]

    def __init__(self, rng, rows, symbol):
        super().__init__(rng, mid=25.0)
        self.positions = rows
        self.symbol = symbol
        self.seq = 0
        self.trades = 0
        self.depth_updates = 0
        self.volume = 1_000_000.0
        self.notional = self.volume * self.mid

    def next_seq(self):
        self.seq += 1
        return self.seq

    def depth(self):
        rng = self.rng
        side = "bid" if rng.random() < 0.5 else "ask"
        position = rng.randrange(self.positions)
        rows = self.rows[side]
        exchange = self.EXCHANGES[position % len(self.EXCHANGES)]
        if position in rows and rng.random() < 0.15:
            exchange, price, _ = rows.pop(position)
            op, size = 2, 0
        else:
            op = 1 if position in rows else 0
            size = rng.randrange(1, 80) * 100
            price = self.level_price(side, position)
            rows[position] = (exchange, price, size)
        self.depth_updates += 1
        return relay.depth(self.next_seq(), position=position, side=side, price=price, size=size, operation=op,
                           exchange=exchange, symbol=self.symbol)

    def trade(self):
        rng = self.rng
        if rng.random() < 0.002:
            self.mid = min(40.0, max(10.0, round(self.mid + rng.choice((-0.01, 0.01)), 2)))
        self.trades += 1
        price = round(self.mid + rng.choice((-0.01, 0.0, 0.0, 0.01)), 2)
        size = self.trades  # the check reads the send order from here
        self.volume += size
        self.notional += size * price
        return {"seq": self.next_seq(), "type": "trade", "symbol": self.symbol,
                "time": time.strftime("%H:%M:%S", time.gmtime()), "price": price, "size": size,
                "exchange": rng.choice(self.EXCHANGES)}

    def rt_volume(self):
        return self.volume_message(self.next_seq(), self.symbol)

    def snapshot(self):
        self.depth_updates += 2 * self.positions
        return super().snapshot(self.next_seq(), self.symbol, self.positions)

    def luld(self):
        up, down = self.bands()
        return {"seq": self.next_seq(), "type": "luld", "symbol": self.symbol, "limit_up": up, "limit_down": down,
                "indicator": None}

    def opening(self):
        return [
            {"seq": self.next_seq(), "type": "contract_info", "symbol": self.symbol,
             "long_name": f"{self.symbol} Soak Holdings", "industry": "Technology", "category": "Test Data"},
            {"seq": self.next_seq(), "type": "depth_status", "symbol": self.symbol, "message": ""},
            self.snapshot(),
        ]

    def mix(self, count):
        """count messages: about 88 % depth, 8 % trades, 4 % rt_volume."""
        rng = self.rng
        out = []
        for _ in range(count):
            r = rng.random()
            if r < 0.88:
                out.append(self.depth())
            elif r < 0.96:
                out.append(self.trade())
            else:
                out.append(self.rt_volume())
        return out

    def batch(self, count, snapshot, luld):
        """One turn's messages in send order: at least the snapshot and the bands when due, count in all."""
        # Sequence numbers are taken as the messages are made, so they must be made in send order.
        out = self.mix(max(0, count - snapshot - luld))
        if snapshot:
            out.append(self.snapshot())
        if luld:
            out.append(self.luld())
        return out


class Sender:
    def __init__(self, args):
        self.args = args
        self.market = None
        self.sent = 0
        self.sent_this_second = 0
        self.blocked_this_second = 0.0
        self.blocked_since = None  # start of the drain in progress, or of its part in this second
        self.connections = 0
        self.running = asyncio.Event()
        self.running.set()
        self.stats = open(args.stats, "a", encoding="utf-8") if args.stats else None
        self.trade_times = open(args.trade_times, "a", encoding="utf-8") if args.trade_times else None
        self.last_trades = 0

    def write_stats(self, second, sent, blocked, **flags):
        if self.stats is None:
            return
        m = self.market
        line = {"second": second, "sent": sent, "blocked_ms": round(blocked * 1000), "total": self.sent,
                "depth_updates": m.depth_updates if m else 0, "trades": m.trades if m else 0,
                "connections": self.connections}
        line.update(flags)
        self.stats.write(json.dumps(line) + "\n")
        self.stats.flush()

    async def stats_loop(self):
        second = 0
        next_tick = time.monotonic() + 1.0
        while True:
            await asyncio.sleep(max(0.0, next_tick - time.monotonic()))
            next_tick += 1.0
            if self.market is None:
                continue
            second += 1
            sent, self.sent_this_second = self.sent_this_second, 0
            if self.blocked_since is not None:  # a drain spanning seconds counts in each of them
                now = time.monotonic()
                self.blocked_this_second += now - self.blocked_since
                self.blocked_since = now
            blocked, self.blocked_this_second = self.blocked_this_second, 0.0
            self.write_stats(second, sent, blocked)

    def pause(self):
        if self.running.is_set():
            self.running.clear()
            self.write_stats(None, self.sent_this_second, self.blocked_this_second, paused=True)

    def resume(self):
        if not self.running.is_set():
            self.running.set()
            self.write_stats(None, 0, 0.0, resumed=True)

    async def serve(self, session, step):
        """The "soak" step of the fixture relay: sends until the connection ends."""
        self.connections += 1
        if self.market is None:
            self.market = Market(random.Random(self.args.seed), self.args.rows, session.symbol)
        await self.send_loop(session.ws)

    def frame(self, ws, packer, msg):
        ws.write_frame_sync(True, Opcode.BINARY, packer.pack(msg))

    async def send_loop(self, ws):
        m = self.market
        packer = msgpack.Packer()
        rate = self.args.rate
        opening = m.opening()
        for msg in opening:
            self.frame(ws, packer, msg)
        self.sent += len(opening)
        self.sent_this_second += len(opening)
        await ws.drain()
        start = time.monotonic()
        scheduled = 0
        last_snapshot = last_luld = start
        # The state goes to CLOSED only after the close handshake; a lost transport must stop the
        # writes at once.
        while ws.open and not ws.transport.is_closing():
            if not self.running.is_set():
                await self.running.wait()
                start, scheduled = time.monotonic(), 0
            now = time.monotonic()
            due = int((now - start) * rate) - scheduled
            if due > rate * MAX_BACKLOG_S:
                scheduled += due - int(rate * TURN_S)
                due = int(rate * TURN_S)
            snapshot_due = now - last_snapshot >= 10.0
            luld_due = now - last_luld >= 5.0
            batch = m.batch(due, snapshot_due, luld_due)
            if snapshot_due:
                last_snapshot = now
            if luld_due:
                last_luld = now
            scheduled += len(batch)
            if self.trade_times is not None and m.trades != self.last_trades:
                self.last_trades = m.trades
                self.trade_times.write(f"{now:.6f} {m.trades}\n")
                self.trade_times.flush()
            for msg in batch:
                if ws.transport.is_closing():
                    return
                self.frame(ws, packer, msg)
            self.sent += len(batch)
            self.sent_this_second += len(batch)
            self.blocked_since = time.monotonic()
            try:
                await ws.drain()
            finally:
                self.blocked_this_second += time.monotonic() - self.blocked_since
                self.blocked_since = None
            await asyncio.sleep(TURN_S)


async def main():
    parser = relay.arguments()
    parser.description = "busy local L2 relay for the soak run"
    parser.add_argument("--rate", type=int, default=20000)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--stats")
    parser.add_argument("--trade-times")
    parser.set_defaults(seed=7)
    args = parser.parse_args()

    sender = Sender(args)
    relay.OPS["soak"] = sender.serve
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, sender.pause)
    loop.add_signal_handler(signal.SIGUSR2, sender.resume)
    stats = asyncio.ensure_future(sender.stats_loop())
    try:
        await relay.serve(args, {"l2": [[{"op": "await_subscribe"}, {"op": "soak"}]]})
    finally:
        stats.cancel()


if __name__ == "__main__":
    asyncio.run(main())
