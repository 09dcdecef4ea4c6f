#!/usr/bin/python3
"""The fixture relay with steps of a hostile peer: what it sends grows without limit unless the viewer
bounds it. Same command line as relay.py; the steps go in --script.

  {"op": "wide_rows", "count": n, "exchange_bytes": b, "start_seq": s}
      n depth inserts at distinct bid positions from 1000 on, each with an exchange of b bytes
  {"op": "positions", "per_side": n, "rows_per_frame": r, "start_seq": s, "size": z}
      snapshots of r rows each giving both sides n distinct positions from 0 on (size z; 0 deletes)
  {"op": "bracket_texts", "count": n, "brackets": b}
      n text messages of b "[" each
  {"op": "distinct_texts", "count": n, "bytes": b}
      n unknown control texts of about b bytes, each different
  {"op": "same_texts", "count": n}
      n copies of one unknown control text
"""

import asyncio
import os
import sys

import msgpack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
import relay  # noqa: E402


async def wide_rows(session, step):
    exchange = "X" * int(step["exchange_bytes"])
    seq = int(step.get("start_seq", 1))
    for i in range(int(step["count"])):
        await session.ws.send(msgpack.packb(relay.depth(seq + i, position=1000 + i, price=1.0 + i / 10000,
                                                        exchange=exchange, symbol=session.symbol)))


async def positions(session, step):
    per_side, per_frame = int(step["per_side"]), int(step["rows_per_frame"])
    size = int(step.get("size", 7))
    seq = int(step.get("start_seq", 1))
    for side, price in (("bid", 0.5), ("ask", 500.0)):
        for start in range(0, per_side, per_frame):
            rows = [[p, side, price + p / 1e6, size, "H"] for p in range(start, min(start + per_frame, per_side))]
            frame = {"seq": seq, "type": "snapshot", "symbol": session.symbol,
                     "bids": rows if side == "bid" else [], "asks": rows if side == "ask" else []}
            seq += 1
            await session.ws.send(msgpack.packb(frame))


async def bracket_texts(session, step):
    text = "[" * int(step["brackets"])
    for _ in range(int(step["count"])):
        await session.ws.send(text)


async def distinct_texts(session, step):
    pad = "p" * int(step["bytes"])
    for i in range(int(step["count"])):
        await session.ws.send('{"type":"Noise","n":%d,"pad":"%s"}' % (i, pad))


async def same_texts(session, step):
    for _ in range(int(step["count"])):
        await session.ws.send('{"type":"Noise","same":true}')


async def main():
    relay.OPS.update({"wide_rows": wide_rows, "positions": positions, "bracket_texts": bracket_texts,
                      "distinct_texts": distinct_texts, "same_texts": same_texts})
    await relay.serve(relay.arguments().parse_args())


if __name__ == "__main__":
    asyncio.run(main())
