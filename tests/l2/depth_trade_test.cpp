// Depth and Trade fields: types, ranges, defaults, keys by name and by index.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "l2/messages.hpp"

namespace kestrune::l2 {
namespace {

using namespace testing;

// On failure or another message kind this returns a default Depth, so the comparison that follows
// fails with a readable mismatch instead of std::get throwing.
Depth depth_of(const Entries& e) {
    auto r = decode(e);
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (!r.ok() || !std::holds_alternative<Depth>(r->message)) return {};
    return std::get<Depth>(r->message);
}

Trade trade_of(const Entries& e) {
    auto r = decode(e);
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (!r.ok() || !std::holds_alternative<Trade>(r->message)) return {};
    return std::get<Trade>(r->message);
}

TEST(DepthMessage, AcceptedValues) {
    struct Case {
        const char* name;
        Entries entries;
        Depth expected;
    };
    // The values depth_entries() carries; each case changes one field of a copy through with.
    const Depth base{"ABAT", 3, 1, "bid", 101.25, 300, "NSDQ"};
    auto with = [&](auto change) {
        Depth d = base;
        change(d);
        return d;
    };
    // Any integer encoding that fits the target type is accepted whatever its wire width: int32
    // fields take u64 and i64, and doubles take integers and widened float32. UINT64_MAX arrives
    // as 18446744073709551616.0, the nearest double. Names may be str or bin, exchange may be
    // absent, and unknown names such as "Price" and unknown indices 7 and 1000 are ignored
    // whatever their value.
    const std::vector<Case> cases = {
        {"no exchange", drop(depth_entries(), "exchange"), with([](Depth& d) { d.exchange = ""; })},
        {"operation 5", set(depth_entries(), "operation", U(5)), with([](Depth& d) { d.operation = 5; })},
        {"operation -1", set(depth_entries(), "operation", Mp().negfixint(-1)),
         with([](Depth& d) { d.operation = -1; })},
        {"side BID", set(depth_entries(), "side", S("BID")), with([](Depth& d) { d.side = "BID"; })},
        {"empty side", set(depth_entries(), "side", S("")), with([](Depth& d) { d.side = ""; })},
        {"position -2147483648", set(depth_entries(), "position", Mp().i32(INT32_MIN)),
         with([](Depth& d) { d.position = INT32_MIN; })},
        {"position 2147483647 as uint 64", set(depth_entries(), "position", Mp().u64(INT32_MAX)),
         with([](Depth& d) { d.position = INT32_MAX; })},
        {"position as int 64 in range", set(depth_entries(), "position", Mp().i64(-7)),
         with([](Depth& d) { d.position = -7; })},
        {"price integer 101", set(depth_entries(), "price", Mp().u8(101)), with([](Depth& d) { d.price = 101.0; })},
        {"price negative integer", set(depth_entries(), "price", Mp().i16(-300)),
         with([](Depth& d) { d.price = -300.0; })},
        {"price float 32", set(depth_entries(), "price", Mp().f32(0.1f)),
         with([](Depth& d) { d.price = static_cast<double>(0.1f); })},
        {"price largest uint 64", set(depth_entries(), "price", Mp().u64(UINT64_MAX)),
         with([](Depth& d) { d.price = 18446744073709551616.0; })},
        {"price infinite", set(depth_entries(), "price", F(-INFINITY)), with([](Depth& d) { d.price = -INFINITY; })},
        {"size 0", set(depth_entries(), "size", U(0)), with([](Depth& d) { d.size = 0; })},
        {"size negative", set(depth_entries(), "size", Mp().i8(-5)), with([](Depth& d) { d.size = -5; })},
        {"size largest int64 as uint 64", set(depth_entries(), "size", Mp().u64(INT64_MAX)),
         with([](Depth& d) { d.size = INT64_MAX; })},
        {"size smallest int64", set(depth_entries(), "size", Mp().i64(INT64_MIN)),
         with([](Depth& d) { d.size = INT64_MIN; })},
        {"symbol as bin", set(depth_entries(), "symbol", Mp().bin8("ÅBAT")), with([](Depth& d) { d.symbol = "ÅBAT"; })},
        {"exchange as str 32", set(depth_entries(), "exchange", Mp().str32("EDGX")),
         with([](Depth& d) { d.exchange = "EDGX"; })},
        {"unknown name and index ignored",
         add(add(add(depth_entries(), S("Price"), S("nonsense")), U(7), Nil()), Mp().u64(1000), Mp().fixarray(0)),
         base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(depth_of(c.entries), c.expected);
    }
}

TEST(DepthMessage, NanPriceIsKept) {
    // NaN is tested on its own because it never equals itself, which would fail the table's
    // EXPECT_EQ.
    const Depth d = depth_of(set(depth_entries(), "price", F(std::nan(""))));
    EXPECT_TRUE(std::isnan(d.price));
    EXPECT_EQ(d.symbol, "ABAT");
}

TEST(DepthMessage, Faults) {
    struct Case {
        const char* name;
        Entries entries;
        std::string error;
    };
    // Floats never fill an integer field, even 1.0, and text or nil never fills a price. Exchange
    // may be absent but not nil, and strings must be valid UTF-8 whether sent as str or bin. With
    // two fields missing, the earlier field in field order is named. A field given twice by name,
    // index or bin key is a duplicate even with the same value, and that error wins over the nil
    // value of the second exchange.
    const std::vector<Case> cases = {
        {"exchange nil", set(depth_entries(), "exchange", Nil()), "invalid type: nil, expected a string"},
        {"position 2147483648", set(depth_entries(), "position", Mp().u32(2147483648u)),
         "invalid value: integer 2147483648, expected int32"},
        {"position -2147483649", set(depth_entries(), "position", Mp().i64(-2147483649LL)),
         "invalid value: integer -2147483649, expected int32"},
        {"operation as float 1.0", set(depth_entries(), "operation", F(1.0)),
         "invalid type: float 1.0, expected int32"},
        {"position as float 12.0", set(depth_entries(), "position", F(12.0)),
         "invalid type: float 12.0, expected int32"},
        {"size as float 12.0", set(depth_entries(), "size", F(12.0)), "invalid type: float 12.0, expected int64"},
        {"size above int64", set(depth_entries(), "size", Mp().u64(9223372036854775808ull)),
         "invalid value: integer 9223372036854775808, expected int64"},
        {"price as text", set(depth_entries(), "price", S("101.25")), "invalid type: text \"101.25\", expected double"},
        {"price nil", set(depth_entries(), "price", Nil()), "invalid type: nil, expected double"},
        {"side as integer", set(depth_entries(), "side", U(0)), "invalid type: integer 0, expected a string"},
        {"side as array", set(depth_entries(), "side", array_of({S("bid")})),
         "invalid type: an array, expected a string"},
        {"symbol not UTF-8", set(depth_entries(), "symbol", S("AB\xff")),
         "invalid value: binary data, expected a string"},
        {"exchange bin not UTF-8", set(depth_entries(), "exchange", Mp().bin8("\xc0\xaf")),
         "invalid value: binary data, expected a string"},
        {"no symbol and no position", drop(drop(depth_entries(), "symbol"), "position"), "missing field `symbol`"},
        {"no size", drop(depth_entries(), "size"), "missing field `size`"},
        {"no position and no side", drop(drop(depth_entries(), "side"), "position"), "missing field `position`"},
        {"key 0 beside symbol", add(depth_entries(), U(0), S("ABAT")), "duplicate field `symbol`"},
        {"key 6 as uint 8 beside exchange", add(depth_entries(), Mp().u8(6), S("X")), "duplicate field `exchange`"},
        {"price twice, same value", add(depth_entries(), S("price"), F(101.25)), "duplicate field `price`"},
        {"exchange twice by bin key", add(depth_entries(), Mp().bin8("exchange"), Nil()), "duplicate field `exchange`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.entries), c.error);
    }
}

TEST(DepthMessage, FieldsByIndex) {
    // Every field is given by index, with key widths from fixint to uint64; the seq key sets the
    // envelope sequence, 1000 here.
    const Entries e = {{S("type"), U(0)},   {U(0), S("ABAT")}, {Mp().u8(1), U(4)},
                       {Mp().u64(2), U(2)}, {U(3), S("ask")},  {U(4), F(9.5)},
                       {U(5), U(10)},       {U(6), S("IEX")},  {S("seq"), Mp().u16(1000)}};
    auto r = decode(e);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value(), (L2Envelope{1000, Depth{"ABAT", 4, 2, "ask", 9.5, 10, "IEX"}}));
}

TEST(TradeMessage, AcceptedValues) {
    // The values trade_entries() carries; time stays text and is never parsed.
    const Trade base{"ABAT", "09:30:01", 4.5, 100, "ARCA"};
    struct Case {
        const char* name;
        Entries entries;
        Trade expected;
    };
    // Integer keys 0 to 3 fill symbol, time, price and size, in that order. Key 5 and the name
    // "venue" are ignored even with a map as value, and an absent exchange becomes empty.
    const std::vector<Case> cases = {
        {"all fields", trade_entries(), base},
        {"empty time", set(trade_entries(), "time", S("")), Trade{"ABAT", "", 4.5, 100, "ARCA"}},
        {"time kept unparsed", set(trade_entries(), "time", S("not a time")),
         Trade{"ABAT", "not a time", 4.5, 100, "ARCA"}},
        {"no exchange", drop(trade_entries(), "exchange"), Trade{"ABAT", "09:30:01", 4.5, 100, ""}},
        {"price integer 101", set(trade_entries(), "price", U(101)), Trade{"ABAT", "09:30:01", 101.0, 100, "ARCA"}},
        {"integer keys 0 to 3",
         {{S("seq"), U(3)},
          {S("type"), S("trade")},
          {U(0), S("ABAT")},
          {U(1), S("10:00:00")},
          {U(2), F(4.75)},
          {U(3), U(50)}},
         Trade{"ABAT", "10:00:00", 4.75, 50, ""}},
        {"integer keys with key 5 and an unknown name",
         {{S("seq"), U(3)},
          {S("type"), S("trade")},
          {U(0), S("ABAT")},
          {U(1), S("10:00:00")},
          {U(5), S("ignored")},
          {U(2), F(4.75)},
          {S("venue"), Mp().fixmap(1).raw(S("x")).raw(Nil())},
          {U(3), U(50)}},
         Trade{"ABAT", "10:00:00", 4.75, 50, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trade_of(c.entries), c.expected);
    }
}

TEST(TradeMessage, Faults) {
    struct Case {
        const char* name;
        Entries entries;
        std::string error;
    };
    // Floats and integers above INT64_MAX are refused for size. Key 1 beside the named time counts
    // as the same field.
    const std::vector<Case> cases = {
        {"time as integer", set(trade_entries(), "time", U(5)), "invalid type: integer 5, expected a string"},
        {"size as float 12.0", set(trade_entries(), "size", F(12.0)), "invalid type: float 12.0, expected int64"},
        {"size above int64", set(trade_entries(), "size", Mp().u64(UINT64_MAX)),
         "invalid value: integer 18446744073709551615, expected int64"},
        {"exchange nil", set(trade_entries(), "exchange", Nil()), "invalid type: nil, expected a string"},
        {"no symbol", drop(trade_entries(), "symbol"), "missing field `symbol`"},
        {"no time and no size", drop(drop(trade_entries(), "size"), "time"), "missing field `time`"},
        {"no price", drop(trade_entries(), "price"), "missing field `price`"},
        {"time twice", add(trade_entries(), U(1), S("x")), "duplicate field `time`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.entries), c.error);
    }
}

}  // namespace
}  // namespace kestrune::l2
