#!/usr/bin/python3
"""Busy L2 relay for the soak run: "/api/ws/l2" on 127.0.0.1, MessagePack envelopes at a fixed rate.

  soak_relay.py [--port N] [--rate MSGS_PER_S] [--rows ROWS_PER_SIDE] [--stats FILE] [--seed N]
                [--exit-on-stdin-eof]

The first line on stdout is the port. After the client's first text (the subscribe request) the
relay sends a synthetic market at --rate messages per second: mostly depth updates that keep a book
of --rows positions per side (insert, update, delete by position), trades, rt_volume, a snapshot of
the whole book every few seconds and LULD bands. Trade sizes are 1, 2, 3, ... in send order, so a
viewer's time and sales can be checked for missing or reordered trades.

Once a second a JSON line goes to --stats: {"second", "sent", "blocked_ms", "total", "depth_updates",
"trades", "connections"}; "blocked_ms" is the time spent waiting for the client to take data (TCP
back-pressure), "depth_updates" counts book changes (a snapshot row is one). SIGUSR1 pauses the
sending and writes a line of the totals with "paused": true; SIGUSR2 resumes it. SIGTERM ends the
process, and so does stdin EOF with --exit-on-stdin-eof.

Python cannot frame 20k messages a second one await at a time, so each event-loop turn frames the
messages that are due with the library's own writer and waits for the transport to drain once.
"""

import argparse
import asyncio
import json
import os
import random
import signal
import sys
import time

import msgpack
import websockets
from websockets.frames import Opcode

L2_PATH = "/api/ws/l2"
EXCHANGES = ["NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "AMEX"]
TURN_S = 0.005
# Behind schedule by more than this, the backlog is dropped rather than sent as a burst: the
# achieved rate then shows the shortfall honestly.
MAX_BACKLOG_S = 0.25


class Market:
    """A book of a fixed number of positions per side around a slowly moving mid."""

    def __init__(self, rng, rows, symbol):
        self.rng = rng
        self.rows = rows
        self.symbol = symbol
        self.mid = 25.0
        self.book = {"bid": {}, "ask": {}}
        self.seq = 0
        self.trades = 0
        self.depth_updates = 0
        self.volume = 1_000_000.0
        self.notional = self.volume * self.mid

    def next_seq(self):
        self.seq += 1
        return self.seq

    def price(self, side, position):
        offset = 0.01 * (1 + position // len(EXCHANGES))
        return round(self.mid - offset if side == "bid" else self.mid + offset, 2)

    def depth(self):
        rng = self.rng
        side = "bid" if rng.random() < 0.5 else "ask"
        position = rng.randrange(self.rows)
        rows = self.book[side]
        exchange = EXCHANGES[position % len(EXCHANGES)]
        if position in rows and rng.random() < 0.15:
            exchange, price, _ = rows.pop(position)
            op, size = 2, 0
        else:
            op = 1 if position in rows else 0
            size = rng.randrange(1, 80) * 100
            price = self.price(side, position)
            rows[position] = (exchange, price, size)
        self.depth_updates += 1
        return {"seq": self.next_seq(), "type": "depth", "symbol": self.symbol, "position": position,
                "operation": op, "side": side, "price": price, "size": size, "exchange": exchange}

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
                "exchange": rng.choice(EXCHANGES)}

    def rt_volume(self):
        return {"seq": self.next_seq(), "type": "rt_volume", "symbol": self.symbol, "total_volume": self.volume,
                "vwap": round(self.notional / self.volume, 4)}

    def snapshot(self):
        lists = {}
        for side in ("bid", "ask"):
            rows = self.book[side]
            out = []
            for position in range(self.rows):
                exchange = EXCHANGES[position % len(EXCHANGES)]
                row = (exchange, self.price(side, position), self.rng.randrange(1, 80) * 100)
                rows[position] = row
                out.append({"position": position, "side": side, "price": row[1], "size": row[2],
                            "exchange": exchange})
            lists[side] = out
        self.depth_updates += 2 * self.rows
        return {"seq": self.next_seq(), "type": "snapshot", "symbol": self.symbol, "bids": lists["bid"],
                "asks": lists["ask"]}

    def luld(self):
        return {"seq": self.next_seq(), "type": "luld", "symbol": self.symbol, "limit_up": round(self.mid * 1.1, 2),
                "limit_down": round(self.mid * 0.9, 2), "indicator": None}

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

    async def serve(self, ws):
        if ws.path.split("?", 1)[0] != L2_PATH:
            await ws.close(code=1008, reason="no such endpoint")
            return
        self.connections += 1
        try:
            first = await asyncio.wait_for(ws.recv(), timeout=30)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            return
        symbol = "ABAT"
        try:
            symbol = str(json.loads(first).get("symbol", symbol))
        except (ValueError, AttributeError):
            pass
        if self.market is None:
            self.market = Market(random.Random(self.args.seed), self.args.rows, symbol)
        # Reads (and so answers pings and Close) while the sender runs.
        reader = asyncio.ensure_future(self.drain_reads(ws))
        try:
            await self.send_loop(ws)
        except websockets.ConnectionClosed:
            pass
        finally:
            reader.cancel()

    @staticmethod
    async def drain_reads(ws):
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass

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
    parser = argparse.ArgumentParser(description="busy local L2 relay for the soak run")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate", type=int, default=20000)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--stats")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    sender = Sender(args)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, sender.pause)
    loop.add_signal_handler(signal.SIGUSR2, sender.resume)
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: os._exit(0))

    if args.exit_on_stdin_eof:
        def on_stdin():
            if not sys.stdin.buffer.raw.read(4096):
                os._exit(0)
        loop.add_reader(sys.stdin.fileno(), on_stdin)

    async with websockets.serve(sender.serve, "127.0.0.1", args.port, ping_interval=None, max_size=2 ** 20,
                                close_timeout=2) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await sender.stats_loop()


if __name__ == "__main__":
    asyncio.run(main())
