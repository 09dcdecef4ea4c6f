#!/usr/bin/python3
"""Writes the seed corpus: one valid relay envelope per file, every message kind and several encodings."""
import os
import struct

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))


def depth(**extra):
    m = {"seq": 42, "type": "depth", "symbol": "ABAT", "position": 3, "operation": 1, "side": "bid",
         "price": 101.25, "size": 300, "exchange": "NSDQ"}
    m.update(extra)
    return m


def row(pos, side, price, size, exch=None):
    r = {"position": pos, "side": side, "price": price, "size": size}
    if exch is not None:
        r["exchange"] = exch
    return r


SEEDS = {
    "depth": depth(),
    "depth_no_exchange": {k: v for k, v in depth().items() if k != "exchange"},
    "depth_index_tag": depth(type=0),
    "depth_int_keys": {"seq": 2**64 - 1, "type": 0, 0: "ABAT", 1: -5, 2: 2, 3: "ask", 4: float("nan"), 5: -7, 6: b"IEX"},
    "depth_unknown_keys": depth(Price=[1, {"a": msgpack.ExtType(1, b"x")}, None], extra={"deep": [[[[]]]]}),
    "trade": {"type": "trade", "symbol": "ABAT", "time": "09:30:01", "price": 4.5, "size": 100,
              "exchange": "ARCA", "seq": 7},
    "trade_int_keys": {"seq": 8, "type": "trade", 0: "ABAT", 1: "", 2: 101, 3: 1, 5: "ignored"},
    "rt_volume": {"seq": 1, "type": "rt_volume", "symbol": "ABAT", "total_volume": 1500000, "vwap": 4.25},
    "contract_info": {"seq": 1, "type": "contract_info", "symbol": "ABAT", "long_name": "American Battery",
                      "industry": "Industrial", "category": "Metals", "exchange": "NASDAQ"},
    "snapshot": {"seq": 9, "type": "snapshot", "symbol": "ABAT",
                 "bids": [row(1, "bid", 10.5, 100, "NSDQ"), [2, "bid", 10.25, 5], [3, "bid", 10.0, 7, "ARCA"]],
                 "asks": [row(1, "ask", 10.75, 200), {0: 2, 1: "ask", 2: 11, 3: 0, 4: "IEX", 5: None}]},
    "snapshot_empty": {"seq": 10, "type": 4, "symbol": "ABAT", "bids": [], "asks": []},
    "depth_status": {"seq": 1, "type": "depth_status", "message": "no depth", "symbol": "ABAT"},
    "depth_status_index_key": {"seq": 1, "type": 5, "symbol": "ABAT", 1: ""},
    "luld": {"seq": 1, "type": "luld", "symbol": "ABAT", "limit_up": 5.5, "limit_down": -5, "indicator": "A"},
    "luld_nil_indicator": {"seq": 1, "type": "luld", "symbol": "ABAT", "limit_up": 5.5, "limit_down": 3.5,
                           "indicator": None},
    "luld_no_indicator": {"seq": 1, "type": 6, "symbol": "ABAT", "limit_up": float("inf"), "limit_down": 3},
}


def write(name, data):
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    for name, msg in SEEDS.items():
        write(name, msgpack.packb(msg, use_bin_type=True))
    # Forms the packer never picks on its own: map 32, str 32 and bin keys, uint 64 tag, float 32 price.
    wide = b"\xdf" + struct.pack(">I", 8)
    wide += b"\xdb" + struct.pack(">I", 3) + b"seq" + b"\xcf" + struct.pack(">Q", 5)
    wide += b"\xc4\x04type" + b"\xcf" + struct.pack(">Q", 1)
    wide += b"\xda\x00\x06symbol" + b"\xc4\x04ABAT"
    wide += b"\xd9\x04time" + b"\xc6\x00\x00\x00\x0810:00:00"
    wide += b"\xa5price" + b"\xca" + struct.pack(">f", 4.5)
    wide += b"\xa4size" + b"\xd3" + struct.pack(">q", 2**62)
    wide += b"\xa3ext" + b"\xc8\x00\x02\x05ab"
    wide += b"\xa8exchange" + b"\xdb" + struct.pack(">I", 4) + b"EDGX"
    write("trade_wide_forms", wide)


if __name__ == "__main__":
    main()
