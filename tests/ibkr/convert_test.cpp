/*
 * Checks the conversions from broker wire records to feed records. These cover depth rows, trade
 * ticks and their time of day, the VWAP field of RT volume text, the test for a client id in use,
 * and the stock contract.
 */
#include "ibkr/convert.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ibkr_client/wire.hpp"

namespace kestrune::ibkr {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A level 2 row at position 4 from one market maker; only the side, the operation and the size
// vary.
ibkr_client::DepthRow l2(int side, int op, double size = 100.0, std::string mm = "NSDQ") {
    ibkr_client::DepthRow r;
    r.level2 = true;
    r.position = 4;
    r.market_maker = std::move(mm);
    r.operation = op;
    r.side = side;
    r.price = 185.5;
    r.size = size;
    return r;
}

TEST(BrokerDepthConversion, LevelOneRow) {
    ibkr_client::DepthRow r;
    r.level2 = false;
    r.position = 3;
    r.operation = 1;
    r.side = 0;
    r.price = 10.5;
    r.size = 200.7;
    r.market_maker = "ignored";
    EXPECT_EQ(depth_update_from_broker_row(r),
              (feed::DepthUpdate{"", 10.5, 200, 3, feed::Side::Ask, feed::DepthOperation::Update}));
}

// Side 1 is Bid and any other side is Ask. Operations 0 and 2 are Insert and Delete, and any other
// code, -1 and 7 included, is Update.
TEST(BrokerDepthConversion, SidesAndOperations) {
    struct Case {
        int side, op;
        feed::Side want_side;
        feed::DepthOperation want_op;
    };
    const std::vector<Case> cases{
        {1, 0, feed::Side::Bid, feed::DepthOperation::Insert},   {0, 1, feed::Side::Ask, feed::DepthOperation::Update},
        {1, 2, feed::Side::Bid, feed::DepthOperation::Delete},   {2, 7, feed::Side::Ask, feed::DepthOperation::Update},
        {-1, -1, feed::Side::Ask, feed::DepthOperation::Update}, {1, 3, feed::Side::Bid, feed::DepthOperation::Update},
    };
    for (const auto& c : cases) {
        const auto u = depth_update_from_broker_row(l2(c.side, c.op));
        EXPECT_EQ(u.side, c.want_side) << c.side;
        EXPECT_EQ(u.operation, c.want_op) << c.op;
        EXPECT_EQ(u.exchange, "NSDQ");
        EXPECT_EQ(u.position, 4);
        EXPECT_DOUBLE_EQ(u.price, 185.5);
    }
}

// Depth sizes and trade sizes share the saturating rule: 1e19 is past INT64_MAX and clamps, and
// -2.5 truncates to -2.
TEST(BrokerSizeConversion, TruncatesAndSaturates) {
    const std::vector<std::pair<double, std::int64_t>> cases{
        {100.0, 100},
        {200.7, 200},
        {0.4, 0},
        {-0.4, 0},
        {-0.9, 0},
        {-2.5, -2},
        {kNaN, 0},
        {1e19, kMax},
        {-1e19, kMin},
        {1e30, kMax},
        {-1e30, kMin},
        {kInf, kMax},
        {-kInf, kMin},
        {9223372036854775808.0, kMax},
        {-9223372036854775808.0, kMin},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(depth_update_from_broker_row(l2(1, 0, in)).size, want) << in;
        ibkr_client::TickByTickTrade t;
        t.size = in;
        EXPECT_EQ(trade_print_from_tick(t).size, want) << in;
    }
}

// The time is the seconds modulo one day, with the remainder taken as non-negative, so -1 wraps to
// 23:59:59 and -86400 to midnight; the int64 extremes still give a time.
TEST(BrokerTradeTimes, UtcTimeOfDayByArithmetic) {
    const std::int64_t midnight = 1705276800;  // 2024-01-15 00:00:00 UTC
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {midnight, "00:00:00"},
        {midnight + 22 * 3600 + 13 * 60 + 20, "22:13:20"},
        {midnight + 9 * 3600 + 5 * 60 + 3, "09:05:03"},
        {midnight - 1, "23:59:59"},
        {0, "00:00:00"},
        {-1, "23:59:59"},
        {-86400, "00:00:00"},
        {std::numeric_limits<std::int64_t>::max(), "15:30:07"},
        {std::numeric_limits<std::int64_t>::min(), "08:29:52"},
    };
    for (const auto& [secs, want] : cases) EXPECT_EQ(utc_time_of_day(secs), want) << secs;
}

TEST(BrokerTradeTimes, TradePrintFields) {
    ibkr_client::TickByTickTrade t;
    t.time = 1705276800 + 9 * 3600 + 5 * 60 + 3;
    t.price = 185.52;
    t.size = 100.9;
    t.exchange = "";
    EXPECT_EQ(trade_print_from_tick(t), (feed::TradePrint{"09:05:03", "", 185.52, 100}));
    // Each unset sentinel time gives an empty time text instead of a clock time.
    for (std::int64_t unset :
         {ibkr_client::kUnsetLong, ibkr_client::kUnsetLongLowest, std::int64_t{ibkr_client::kUnsetInt}}) {
        t.time = unset;
        EXPECT_EQ(trade_print_from_tick(t).time, "") << unset;
    }
}

TEST(BrokerRtVolume, VwapField) {
    struct Case {
        std::string text;
        std::optional<double> want;  // NaN compared by isnan below
    };
    // The fifth semicolon field must be a whole number on its own. Spaces, commas, hex, trailing
    // text and nan payloads fail, while a sign, a bare leading or trailing dot, an exponent, and
    // inf or infinity in any case all parse. Fewer than five fields fail and later fields are
    // ignored. An out-of-range value becomes infinity or zero according to its digits, not the
    // sign of its exponent.
    const std::vector<Case> cases{
        {"12.50;100;999;500;12.43;true", 12.43},
        {"1;2;3;4;5", 5.0},
        {"1;2;3;4;5;6;7", 5.0},
        {"1;2;3;4", std::nullopt},
        {"", std::nullopt},
        {";;;;", std::nullopt},
        {"1;2;3;4;;true", std::nullopt},
        {"1;2;3;4; 12.5", std::nullopt},
        {"1;2;3;4;12.5 ", std::nullopt},
        {"1;2;3;4;12,5", std::nullopt},
        {"1;2;3;4;12.5x", std::nullopt},
        {"1;2;3;4;1,234.5", std::nullopt},
        {"1;2;3;4;0x1A", std::nullopt},
        {"1;2;3;4;+1.5e2", 150.0},
        {"1;2;3;4;-1.5E-1", -0.15},
        {"1;2;3;4;.5", 0.5},
        {"1;2;3;4;5.", 5.0},
        {"1;2;3;4;.", std::nullopt},
        {"1;2;3;4;+", std::nullopt},
        {"1;2;3;4;+-1", std::nullopt},
        {"1;2;3;4;1e", std::nullopt},
        {"1;2;3;4;1e+", std::nullopt},
        {"1;2;3;4;inf", kInf},
        {"1;2;3;4;-Infinity", -kInf},
        {"1;2;3;4;INF", kInf},
        {"1;2;3;4;infin", std::nullopt},
        {"1;2;3;4;nan(1)", std::nullopt},
        {"1;2;3;4;1e400", kInf},
        {"1;2;3;4;1e-400", 0.0},
        // Out of range the other way from what the exponent's sign suggests.
        {"1;2;3;4;0." + std::string(400, '0') + "1", 0.0},
        {"1;2;3;4;1" + std::string(400, '0') + "e-10", kInf},
        {"1;2;3;4;-1" + std::string(400, '0'), -kInf},
    };
    // Comparing optionals also checks that a failed parse gives nullopt rather than some value.
    for (const auto& c : cases) EXPECT_EQ(parse_rt_volume_vwap(c.text), c.want) << c.text;
    // NaN never equals itself, so the NaN spellings are checked with isnan rather than in the
    // table.
    for (const char* t : {"1;2;3;4;nan", "1;2;3;4;NaN", "1;2;3;4;NAN", "1;2;3;4;+nan"}) {
        auto v = parse_rt_volume_vwap(t);
        ASSERT_TRUE(v.has_value()) << t;
        EXPECT_TRUE(std::isnan(*v)) << t;
    }
}

TEST(BrokerClientIdInUse, Sequences) {
    // The match is on plain, case-sensitive substrings: 326 counts even inside 13260, while EARLY
    // EOF and Already in use do not.
    const std::vector<std::pair<std::string, bool>> cases{
        {"TWS refused the client id: error 326: Unable to connect", true},
        {"code 13260 happened", true},
        {"client id already in use", true},
        {"unexpected early eof", true},
        {"client id Already in use", false},
        {"EARLY EOF", false},
        {"could not connect to TWS: Connection refused", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(client_id_in_use(text), want) << text;
}

TEST(BrokerStockContract, SmartUsdWithoutPrimaryExchange) {
    // A SMART-routed USD stock with no primary exchange and no contract id.
    const auto c = stock_contract("ABAT");
    EXPECT_EQ(c.symbol, "ABAT");
    EXPECT_EQ(c.sec_type, "STK");
    EXPECT_EQ(c.exchange, "SMART");
    EXPECT_EQ(c.currency, "USD");
    EXPECT_EQ(c.primary_exchange, "");
    EXPECT_EQ(c.con_id, 0);
}

}  // namespace
}  // namespace kestrune::ibkr
