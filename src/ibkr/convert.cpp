/*
 * Converts broker items into feed records and reads two texts: the VWAP field of an RT Volume
 * string and the in-use markers of a connection error. The functions keep no state. The VWAP
 * parser checks the field against a strict decimal syntax, using two local helpers, before it
 * hands the text to ibkr_client::parse_f64.
 */
#include "ibkr/convert.hpp"

#include <limits>

#include <fmt/format.h>

#include "ibkr_client/wire.hpp"

namespace kestrune::ibkr {

ibkr_client::Contract stock_contract(const std::string& symbol) {
    ibkr_client::Contract c;
    c.symbol = symbol;
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

feed::DepthUpdate depth_update_from_broker_row(const ibkr_client::DepthRow& row) {
    feed::DepthUpdate u;
    // Only level-2 rows name a market maker; level-1 rows get an empty exchange.
    u.exchange = row.level2 ? row.market_maker : std::string();
    u.price = row.price.value_or(0.0);
    u.size = feed::saturating_i64(row.size.value_or(0.0));
    u.position = row.position;
    u.side = row.side == 1 ? feed::Side::Bid : feed::Side::Ask;
    // Example: operation 1, or any unknown code such as 5, becomes Update.
    u.operation = row.operation == 0   ? feed::DepthOperation::Insert
                  : row.operation == 2 ? feed::DepthOperation::Delete
                                       : feed::DepthOperation::Update;
    return u;
}

std::string utc_time_of_day(std::int64_t epoch_seconds) {
    constexpr std::int64_t kDay = 86400;
    // C++ % truncates toward zero, so -1 % 86400 is -1; adding kDay turns it into 86399, which is
    // 23:59:59.
    std::int64_t s = epoch_seconds % kDay;  // never overflows, unlike adding a day first
    if (s < 0) s += kDay;
    // Example: 3725 seconds gives "01:02:05".
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

feed::TradePrint trade_print_from_tick(ibkr_client::TickByTickTrade trade) {
    feed::TradePrint p;
    // Any of the three unset sentinels gives an empty time instead of a clock reading.
    const bool unset_time = trade.time == ibkr_client::kUnsetLong || trade.time == ibkr_client::kUnsetLongLowest ||
                            trade.time == ibkr_client::kUnsetInt;
    p.time = unset_time ? std::string() : utc_time_of_day(trade.time);
    p.exchange = std::move(trade.exchange);
    p.price = trade.price.value_or(0.0);
    p.size = feed::saturating_i64(trade.size.value_or(0.0));
    return p;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        // Only `a` is lowercased, so `b` must already be lowercase, as the literals passed here
        // are. Example: "INF" matches "inf".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal form alone: digits, an optional point and fraction (a digit on at least one side), an
// optional exponent with digits. std::from_chars also takes "nan(...)", which is not a number here.
bool is_plain_decimal(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        // An exponent marker without digits, as in "1e" or "1e+", rejects the whole text.
        if (i == exp_start) return false;
    }
    // Any character left over, such as a trailing space, rejects the text.
    return i == s.size();
}

}  // namespace

std::optional<double> parse_rt_volume_vwap(std::string_view text) {
    std::string_view field;
    std::size_t from = 0;
    // Fields 0 to 3 must each end in ';', and the fifth runs to the next ';' or to the end.
    // Example: "1.5;100;1700000000;1000;12.34;true" gives "12.34".
    for (int index = 0;; ++index) {
        const std::size_t sep = text.find(';', from);
        if (index == 4) {
            field = text.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from);
            break;
        }
        if (sep == std::string_view::npos) return std::nullopt;  // fewer than five fields
        from = sep + 1;
    }
    bool negative = false;
    std::string_view body = field;
    // The sign is taken off first so that the word check and the syntax check see only the body.
    // It is applied again at the end, so "-inf" gives negative infinity.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const bool word = iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan");
    if (!word && !is_plain_decimal(body)) return std::nullopt;
    // Checked above to be a whole number in the accepted form; out-of-range gives the nearest double.
    const auto v = ibkr_client::parse_f64(body);
    if (!v || *v == std::numeric_limits<double>::max()) return std::nullopt;  // the unset double
    return negative ? -*v : *v;
}

bool client_id_in_use(std::string_view error_text) {
    return error_text.find("326") != std::string_view::npos ||
           error_text.find("already in use") != std::string_view::npos ||
           error_text.find("early eof") != std::string_view::npos;
}

}  // namespace kestrune::ibkr
