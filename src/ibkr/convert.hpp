#pragma once
// Pure conversions of the broker's items into the feed records, and the texts the retry logic reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feed/records.hpp"
#include "ibkr_client/messages.hpp"

namespace kestrune::ibkr {

// The contract of every request of a direct cycle: a stock on SMART in USD, no primary exchange.
ibkr_client::Contract stock_contract(const std::string& symbol);

// One depth row (level 1 or 2) as a book change: side 1 is Bid, anything else Ask; operation 0 Insert,
// 2 Delete, anything else Update; the size truncated toward zero with saturation, NaN giving 0, an
// unset price or size 0. The direct feed goes through DepthList, which keeps TWS's row list.
feed::DepthUpdate depth_update_from_broker_row(const ibkr_client::DepthRow& row);

// Seconds since the Unix epoch as the UTC time of day "HH:MM:SS", by arithmetic (floor modulo a day),
// so the machine's time zone never matters; times before 1970 work too.
std::string utc_time_of_day(std::int64_t epoch_seconds);

// A tick-by-tick trade as a time-and-sales record; the exchange text is taken over, an unset time is
// an empty text, an unset price or size 0 (the trade stream drops such trades before).
feed::TradePrint trade_print_from_tick(ibkr_client::TickByTickTrade trade);

// The VWAP of an RT Volume text: the fifth ';'-separated field, read whole as a decimal number
// (optional sign, digits with an optional point and exponent, or inf, infinity, nan in any case);
// the unset double 1.7976931348623157E308 is no value.
std::optional<double> parse_rt_volume_vwap(std::string_view text);

// True when a connection error's text says the client id is taken: "326", "already in use" or
// "early eof" anywhere, case-sensitive.
bool client_id_in_use(std::string_view error_text);

}  // namespace kestrune::ibkr
