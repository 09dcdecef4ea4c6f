// RtVolume, ContractInfo, DepthStatus and Luld: required fields, the optional indicator, key forms;
// the length caps of every kind's texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "l2/messages.hpp"

namespace kestrune::l2 {
namespace {

using namespace testing;

// EXPECT instead of ASSERT because the helper returns a value; on failure it returns a default
// message, so the caller's comparison fails as well and the case name shows in the trace.
L2Message message_of(const Entries& e) {
    auto r = decode(e);
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (!r.ok()) return {};
    return std::move(r).value().message;
}

// Numeric fields take integer or float forms and come back as doubles: uint 32 1500000, negative
// fixint -2, an f32 infinity widened. Text fields take str or bin, so an empty bin indicator gives
// an empty string, while a nil or missing indicator gives nullopt.
TEST(OtherKinds, AcceptedValues) {
    struct Case {
        const char* name;
        Entries entries;
        L2Message expected;
    };
    // Index keys name fields in the order the record lists them: rt_volume has symbol 0,
    // total_volume 1 and vwap 2, so index 3 lies past its fields and is ignored. The same holds
    // for index 4 on luld, whose indicator is 3, and depth_status takes message under 1.
    const std::vector<Case> cases = {
        {"rt_volume", rt_volume_entries(), RtVolume{"ABAT", 1500.0, 4.25}},
        {"rt_volume with uint 32 volume", set(rt_volume_entries(), "total_volume", Mp().u32(1500000)),
         RtVolume{"ABAT", 1500000.0, 4.25}},
        {"rt_volume negative and zero",
         set(set(rt_volume_entries(), "total_volume", Mp().negfixint(-2)), "vwap", F(0.0)),
         RtVolume{"ABAT", -2.0, 0.0}},
        {"rt_volume extra index 3 ignored", add(rt_volume_entries(), U(3), S("x")), RtVolume{"ABAT", 1500.0, 4.25}},
        {"contract_info", contract_info_entries(),
         ContractInfo{"ABAT", "American Battery Technology", "Industrial", "Metals"}},
        {"contract_info empty texts",
         set(set(set(set(contract_info_entries(), "symbol", S("")), "long_name", S("")), "industry", S("")), "category",
             S("")),
         ContractInfo{"", "", "", ""}},
        {"contract_info extra exchange ignored",
         add(contract_info_entries(), S("exchange"), Mp().fixarray(1).raw(Nil())),
         ContractInfo{"ABAT", "American Battery Technology", "Industrial", "Metals"}},
        {"depth_status", depth_status_entries(), DepthStatus{"ABAT", "no depth for this symbol"}},
        {"depth_status message before symbol",
         {{S("message"), S("m")}, {S("seq"), U(1)}, {S("symbol"), S("X")}, {S("type"), S("depth_status")}},
         DepthStatus{"X", "m"}},
        {"depth_status message under key 1", add(drop(depth_status_entries(), "message"), U(1), S("halted")),
         DepthStatus{"ABAT", "halted"}},
        {"depth_status empty message", set(depth_status_entries(), "message", S("")), DepthStatus{"ABAT", ""}},
        {"luld", luld_entries(), Luld{"ABAT", 5.5, 3.5, std::string("A")}},
        {"luld without indicator", drop(luld_entries(), "indicator"), Luld{"ABAT", 5.5, 3.5, std::nullopt}},
        {"luld indicator nil", set(luld_entries(), "indicator", Nil()), Luld{"ABAT", 5.5, 3.5, std::nullopt}},
        {"luld indicator bin", set(luld_entries(), "indicator", Mp().bin8("")), Luld{"ABAT", 5.5, 3.5, std::string()}},
        {"luld limit_down negative fixint", set(luld_entries(), "limit_down", Mp().negfixint(-5)),
         Luld{"ABAT", 5.5, -5.0, std::string("A")}},
        {"luld limits infinite", set(set(luld_entries(), "limit_up", F(INFINITY)), "limit_down", Mp().f32(-INFINITY)),
         Luld{"ABAT", INFINITY, -INFINITY, std::string("A")}},
        {"luld extra index 4 ignored", add(luld_entries(), U(4), U(1)), Luld{"ABAT", 5.5, 3.5, std::string("A")}},
    };
    // Key order does not matter, as the depth_status case with message and seq ahead of symbol and
    // type shows. Unknown name keys, such as exchange on contract_info, are passed over together
    // with their nested values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(c.entries), c.expected);
    }
}

// Every text field has a length cap well above real values: past it the text is cut at a character
// boundary, marked, and the message decodes as usual. A text of exactly the cap is kept whole.
TEST(LongTexts, AreCutAndTheMessageGoesOn) {
    // The mark takes three bytes and counts inside the cap, so a cut text keeps the cap minus
    // three bytes.
    const std::string mark = "\xE2\x80\xA6";
    // Repeats a unit n times; units of two or three bytes test that cuts fall on a character
    // boundary.
    auto rep = [](std::string_view unit, std::size_t n) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += unit;
        return s;
    };
    struct Case {
        const char* name;
        Entries entries;
        L2Message expected;
    };
    // The records the unedited depth and trade entries decode to; each case changes one field
    // through with.
    const Depth depth{"ABAT", 3, 1, "bid", 101.25, 300, "NSDQ"};
    const Trade trade{"ABAT", "09:30:01", 4.5, 100, "ARCA"};
    // Copies the record and overwrites the string member the member pointer names.
    auto with = [](auto record, auto field, std::string value) {
        record.*field = std::move(value);
        return record;
    };
    // Caps worked from the cases: exchange, side and indicator hold 32 bytes, so 33 X keep 29 plus
    // the mark. Symbol, time and the contract names hold 256 and keep 253, and the depth status
    // message holds 4096 and keeps 4093. For category, 84 three-byte units fill 252 of the 253
    // bytes of room, while an 85th would need 255. A bin exchange is cut like a str.
    const std::vector<Case> cases = {
        {"exchange at the cap", set(depth_entries(), "exchange", S(rep("X", 32))),
         with(depth, &Depth::exchange, rep("X", 32))},
        {"exchange one past", set(depth_entries(), "exchange", S(rep("X", 33))),
         with(depth, &Depth::exchange, rep("X", 29) + mark)},
        {"exchange of 900 kB", set(depth_entries(), "exchange", S(rep("X", 900'000))),
         with(depth, &Depth::exchange, rep("X", 29) + mark)},
        // 29 bytes of room end inside the fifteenth two-byte letter: it goes whole.
        {"exchange cut before a split letter", set(depth_entries(), "exchange", S(rep("\xC3\xA9", 20))),
         with(depth, &Depth::exchange, rep("\xC3\xA9", 14) + mark)},
        {"side", set(depth_entries(), "side", S("bid" + rep("d", 40))),
         with(depth, &Depth::side, "bid" + rep("d", 26) + mark)},
        {"depth symbol", set(depth_entries(), "symbol", S(rep("A", 300))),
         with(depth, &Depth::symbol, rep("A", 253) + mark)},
        {"trade time", set(trade_entries(), "time", S(rep("9", 257))), with(trade, &Trade::time, rep("9", 253) + mark)},
        {"trade exchange", set(trade_entries(), "exchange", Mp().bin16(rep("E", 1000))),
         with(trade, &Trade::exchange, rep("E", 29) + mark)},
        {"contract names",
         set(set(set(contract_info_entries(), "long_name", S(rep("N", 5000))), "industry", S(rep("I", 257))),
             "category", S(rep("\xE2\x82\xAC", 100))),
         ContractInfo{"ABAT", rep("N", 253) + mark, rep("I", 253) + mark, rep("\xE2\x82\xAC", 84) + mark}},
        {"depth status message", set(depth_status_entries(), "message", S(rep("m", 100'000))),
         DepthStatus{"ABAT", rep("m", 4093) + mark}},
        {"luld indicator", set(luld_entries(), "indicator", S(rep("A", 64))),
         Luld{"ABAT", 5.5, 3.5, rep("A", 29) + mark}},
        {"snapshot row exchange and side",
         snapshot_entries({row_map(1, "bid", 1.5, 10, rep("Q", 50)), row_map(2, rep("b", 33), 1.25, 20, "Q")}, {}),
         Snapshot{"ABAT",
                  {SnapshotEntry{1, "bid", 1.5, 10, rep("Q", 29) + mark},
                   SnapshotEntry{2, rep("b", 29) + mark, 1.25, 20, "Q"}},
                  {}}},
    };
    // Every case must still decode: a cut text never turns into an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(c.entries), c.expected);
    }
}

// An error text quotes a long value cut, so it never grows with what the relay sent.
TEST(LongTexts, ErrorTextsQuoteThemCut) {
    const std::string mark = "\xE2\x80\xA6";
    // A value quoted in an invalid type error is cut at 4096 bytes, keeping 4093 plus the mark.
    EXPECT_EQ(error_of(set(rt_volume_entries(), "vwap", S(std::string(10'000, 'v')))),
              "invalid type: text \"" + std::string(4093, 'v') + mark + "\", expected double");
    // An unknown type name is quoted with 256 bytes kept before the mark.
    EXPECT_EQ(
        error_of(set(rt_volume_entries(), "type", S(std::string(1'000, 'z')))),
        "unknown variant `" + std::string(256, 'z') + mark +
            "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`");
}

// Name keys match case-sensitively, so Symbol leaves symbol missing. A str that is not UTF-8 and a
// bin that is not are both reported as binary data under invalid value.
TEST(OtherKinds, Faults) {
    struct Case {
        const char* name;
        Entries entries;
        std::string error;
    };
    // When several required fields are missing, the first in record order is reported: symbol
    // before vwap, long_name before industry. A duplicate counts whether the second copy arrives
    // by name or by index. It is reported even when the second value has the wrong type, as
    // limit_up with a text shows. A nil indicator still counts as seen, so a later index 3 is a
    // duplicate.
    const std::vector<Case> cases = {
        {"rt_volume without vwap", drop(rt_volume_entries(), "vwap"), "missing field `vwap`"},
        {"rt_volume without symbol and vwap", drop(drop(rt_volume_entries(), "vwap"), "symbol"),
         "missing field `symbol`"},
        {"rt_volume without total_volume", drop(rt_volume_entries(), "total_volume"), "missing field `total_volume`"},
        {"rt_volume vwap as text", set(rt_volume_entries(), "vwap", S("4.25")),
         "invalid type: text \"4.25\", expected double"},
        {"rt_volume symbol nil", set(rt_volume_entries(), "symbol", Nil()), "invalid type: nil, expected a string"},
        {"rt_volume symbol not UTF-8", set(rt_volume_entries(), "symbol", S("\xc3")),
         "invalid value: binary data, expected a string"},
        {"rt_volume vwap twice", add(rt_volume_entries(), U(2), F(1.0)), "duplicate field `vwap`"},
        {"contract_info without category", drop(contract_info_entries(), "category"), "missing field `category`"},
        {"contract_info without long_name and industry", drop(drop(contract_info_entries(), "industry"), "long_name"),
         "missing field `long_name`"},
        {"contract_info industry as integer", set(contract_info_entries(), "industry", U(3)),
         "invalid type: integer 3, expected a string"},
        {"contract_info long_name not UTF-8", set(contract_info_entries(), "long_name", Mp().bin8("\x80")),
         "invalid value: binary data, expected a string"},
        {"contract_info category twice", add(contract_info_entries(), U(3), S("x")), "duplicate field `category`"},
        {"depth_status with Symbol", add(drop(depth_status_entries(), "symbol"), S("Symbol"), S("ABAT")),
         "missing field `symbol`"},
        {"depth_status without message", drop(depth_status_entries(), "message"), "missing field `message`"},
        {"depth_status message as boolean", set(depth_status_entries(), "message", Mp().boolean(true)),
         "invalid type: boolean true, expected a string"},
        {"depth_status message twice", add(depth_status_entries(), S("message"), S("again")),
         "duplicate field `message`"},
        {"luld indicator integer", set(luld_entries(), "indicator", U(1)),
         "invalid type: integer 1, expected a string"},
        {"luld indicator not UTF-8", set(luld_entries(), "indicator", S("\xff")),
         "invalid value: binary data, expected a string"},
        {"luld limit_up twice", add(luld_entries(), S("limit_up"), S("whatever")), "duplicate field `limit_up`"},
        {"luld indicator twice after nil", add(set(luld_entries(), "indicator", Nil()), U(3), S("B")),
         "duplicate field `indicator`"},
        {"luld without limit_down", drop(luld_entries(), "limit_down"), "missing field `limit_down`"},
        {"luld without symbol and indicator", drop(drop(luld_entries(), "indicator"), "symbol"),
         "missing field `symbol`"},
        {"luld limit_up as array", set(luld_entries(), "limit_up", array_of({F(1.0)})),
         "invalid type: an array, expected double"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // error_of gives ok when decoding succeeds, so an unexpected success shows up as ok in the
        // failure output.
        EXPECT_EQ(error_of(c.entries), c.error);
    }
}

}  // namespace
}  // namespace kestrune::l2
