// The one-pass reader on its own: decode_envelope falls back to the exact reader whenever it fails,
// so the other tests would pass even if it failed on a layout the relay may send. Every readable
// layout must read in one pass, to the envelope and the length the exact reader gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "l2/decode_detail.hpp"
#include "l2/messages.hpp"

namespace kestrune::l2 {
namespace {

using namespace testing;

// Writes a fixmap header for entries pairs but only the seq and type pairs, so the caller must
// append entries minus two more pairs.
Mp seq_type(std::uint8_t entries, std::string_view type) {
    Mp m;
    m.fixmap(entries).raw(S("seq")).raw(U(5)).raw(S("type")).raw(S(type));
    return m;
}

TEST(OnePassReader, ReadsEveryReadableLayoutAsTheExactReaderDoes) {
    const Entries depth = depth_entries();
    // All nine depth entries backwards, so type arrives after every payload field and the reader
    // cannot learn the kind first.
    const Entries reversed(depth.rbegin(), depth.rend());
    // Payload fields first, then type (depth[1]) and seq (depth[0]) at the end.
    Entries tag_last(depth.begin() + 2, depth.end());
    tag_last.push_back(depth[1]);
    tag_last.push_back(depth[0]);
    Mp by_index = seq_type(9, "depth");
    // Payload fields keyed by index instead of name, using fixint, uint 8 and uint 64, the key
    // forms is_index_form accepts.
    by_index.raw(U(0)).raw(S("ABAT")).raw(Mp().u8(1)).raw(U(3)).raw(Mp().u64(2)).raw(U(1));
    by_index.raw(U(3)).raw(S("bid")).raw(U(4)).raw(F(1.5)).raw(U(5)).raw(U(9)).raw(U(6)).raw(S("X"));
    by_index.raw(U(7)).raw(Mp().fixarray(1).fixmap(1).nil().ext8(3, "ab"));  // an index no field has
    // A valid map followed by the byte 0xc1: both readers must stop at the map's end and report
    // the same consumed length.
    Mp trailing = map_of(depth);
    trailing.raw(0xc1);
    // Five declared pairs: seq, type, then symbol as a bin, bids and asks.
    Mp row_arrays = seq_type(5, "snapshot");
    row_arrays.raw(S("symbol")).raw(Mp().bin8("ABAT"));
    row_arrays.raw(S("bids")).raw(Mp().array16(2));
    // Rows as arrays of four and five elements, with mixed integer widths, a bin side and a str16
    // exchange.
    row_arrays.raw(Mp().fixarray(4).negfixint(-1).str8("bid").f32(1.5f).u32(7));
    row_arrays.raw(Mp().fixarray(5).i64(2).bin16("ask").i8(-3).u16(8).str16("ARCA"));
    row_arrays.raw(S("asks")).raw(Mp().array32(1));
    // One row as a map that mixes index keys and name keys, including an operation key whose
    // nested value has to be passed over.
    row_arrays.raw(map_of({{U(0), U(1)},
                           {S("operation"), Mp().fixmap(1).fixstr("k").fixarray(0)},
                           {Mp().u8(1), S("ask")},
                           {U(2), Mp().u64(3)},
                           {S("size"), Mp().i16(-4)},
                           {U(5), Nil()}}));
    const std::string long_text(300, 'n');
    // The edits cover type given as integer 0 in fixint and uint 8 forms, seq at UINT64_MAX and as
    // int 64, wider number forms, a 300-byte symbol, a bin exchange, unknown keys with nested
    // values, and a dropped field.
    const std::vector<Mp> cases = {
        map_of(depth),
        map_of(reversed),
        map_of(tag_last),
        map_of(set(set(depth, "type", U(0)), "seq", Mp().u64(UINT64_MAX))),
        map_of(set(set(depth, "type", Mp().u8(0)), "seq", Mp().i64(7))),
        map_of(set(set(set(depth, "price", Mp().i32(-7)), "size", Mp().u64(INT64_MAX)), "position", Mp().i8(-2))),
        map_of(set(set(depth, "symbol", Mp().str16(long_text)), "exchange", Mp().bin32("\xc3\xa9"))),
        map_of(add(add(depth, Mp().bin8("Price"), Mp().fixext(1, "x")), S("nested"), Mp().fixarray(1).fixarray(0))),
        map_of(drop(depth, "exchange")),
        by_index,
        trailing,
        map_of(trade_entries()),
        map_of(set(trade_entries(), "time", Mp().str16("09:30:01.123456"))),
        map_of(rt_volume_entries()),
        map_of(set(rt_volume_entries(), "total_volume", Mp().u32(1500000))),
        map_of(contract_info_entries()),
        map_of(depth_status_entries()),
        map_of(add(drop(depth_status_entries(), "message"), U(1), S(""))),
        map_of(luld_entries()),
        map_of(set(luld_entries(), "indicator", Nil())),
        map_of(drop(luld_entries(), "indicator")),
        map_of(snapshot_entries({row_map(1, "bid", 1.5, 2, "X"), row_map(2, "bid", 1.25, 3, "")}, {})),
        row_arrays,
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        std::size_t exact_consumed = 0;
        // decode_exact must accept each case first, so every layout in the list is one the exact
        // reader reads.
        const DecodeResult exact = detail::decode_exact(cases[k].span(), exact_consumed);
        ASSERT_TRUE(exact.ok()) << exact.error().text;
        L2Envelope fast;
        std::size_t consumed = 0;
        // read_envelope reports only success or failure, so success is asserted, and then both the
        // envelope and the consumed length must match the exact reader.
        ASSERT_TRUE(detail::read_envelope(cases[k].span(), fast, consumed));
        EXPECT_EQ(fast, exact.value());
        EXPECT_EQ(consumed, exact_consumed);
    }
}

}  // namespace
}  // namespace kestrune::l2
