#pragma once
// TWS API messages: the requests this client sends, encoded for the negotiated server version, and
// the incoming messages it understands, decoded from a frame's fields. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace kestrune::ibkr_client {

// Server versions at which fields appear (the protocol's own thresholds).
namespace sv {
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kReqSmartComponents = 114;
inline constexpr int kTickByTick = 137;
inline constexpr int kTickByTickIgnoreSize = 140;
inline constexpr int kSmartDepth = 146;
inline constexpr int kMktDepthPrimExchange = 149;
inline constexpr int kEncodeMsgAscii7 = 153;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kBondIssuerId = 176;
}  // namespace sv

struct Contract {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string last_trade_date_or_contract_month;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange = "SMART";
    std::string primary_exchange;
    std::string currency = "USD";
    std::string local_symbol;
    std::string trading_class;
};

// ---- requests: each returns the payload (not yet framed) or why it cannot be sent at this version.
Result<std::string> encode_start_api(std::int32_t client_id);
Result<std::string> encode_req_mkt_data(int server_version, std::int32_t req_id, const Contract& c,
                                        std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot);
Result<std::string> encode_cancel_mkt_data(std::int32_t req_id);
Result<std::string> encode_req_contract_details(int server_version, std::int32_t req_id, const Contract& c);
Result<std::string> encode_req_mkt_depth(int server_version, std::int32_t req_id, const Contract& c, std::int32_t rows,
                                         bool smart_depth);
Result<std::string> encode_cancel_mkt_depth(int server_version, std::int32_t req_id, bool smart_depth);
Result<std::string> encode_req_tick_by_tick(int server_version, std::int32_t req_id, const Contract& c,
                                            std::string_view tick_type, std::int32_t number_of_ticks, bool ignore_size);
Result<std::string> encode_cancel_tick_by_tick(std::int32_t req_id);

// ---- incoming messages.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kError = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMktDepth = 12;
inline constexpr int kMktDepthL2 = 13;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kMarketDataType = 58;
inline constexpr int kTickReqParams = 81;
inline constexpr int kTickByTick = 99;
}  // namespace in

struct ErrorMessage {
    std::int32_t id = -1;  // -1: not tied to a request
    std::int32_t code = 0;
    std::string text;
};
struct NextValidId {
    std::int64_t order_id = 0;
};
struct ManagedAccounts {
    std::string accounts;
};

struct ContractDetails {
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string currency;
    std::string local_symbol;
    std::string market_name;
    std::string trading_class;
    std::int32_t con_id = 0;
    double min_tick = 0.0;
    std::string long_name;
    std::string primary_exchange;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
};
struct ContractData {
    std::int32_t req_id = 0;
    ContractDetails details;
};
struct ContractDataEnd {
    std::int32_t req_id = 0;
};

// Numbers TWS may leave unset (see FieldReader::opt_f64 and decimal) are optional: nothing is "no value".
// Texts that go into errors and logs (error texts, contract names and categories, the connection time)
// arrive with their control characters escaped.

// One depth row; level 1 (message 12) has no market maker.
struct DepthRow {
    bool level2 = false;
    std::int32_t position = 0;
    std::string market_maker;
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int32_t side = 0;       // 0 ask, 1 bid
    std::optional<double> price;
    std::optional<double> size;
    bool smart_depth = false;
};
struct DepthMessage {
    std::int32_t req_id = 0;
    DepthRow row;
};

struct TickPrice {
    std::int32_t tick_type = 0;
    std::optional<double> price;
    std::optional<double> size;
    std::int32_t attr_mask = 0;
};
struct TickSize {
    std::int32_t tick_type = 0;
    std::optional<double> size;
};
struct TickString {
    std::int32_t tick_type = 0;
    std::string value;
};
struct TickGeneric {
    std::int32_t tick_type = 0;
    double value = 0.0;
};
struct TickReqParams {
    double min_tick = 0.0;
    std::string bbo_exchange;
    std::int32_t snapshot_permissions = 0;
};
struct MarketDataType {
    std::int32_t type = 0;
};
using MarketDataTick = std::variant<TickPrice, TickSize, TickString, TickGeneric, TickReqParams, MarketDataType>;
struct MarketDataMessage {
    std::int32_t req_id = 0;
    MarketDataTick tick;
};

// A tick-by-tick trade ("Last" or "AllLast").
struct TickByTickTrade {
    std::int32_t tick_type = 0;  // 1 Last, 2 AllLast
    std::int64_t time = 0;  // seconds since the Unix epoch, UTC; kUnsetLong, kUnsetLongLowest or kUnsetInt: unknown
    std::optional<double> price;
    std::optional<double> size;
    bool past_limit = false;
    bool unreported = false;
    std::string exchange;
    std::string special_conditions;
};
struct TickByTickMessage {
    std::int32_t req_id = 0;
    std::optional<TickByTickTrade> trade;  // absent for bid/ask, midpoint and empty ticks
};

// A message this client has no use for, skipped by its length.
struct Unhandled {
    std::int32_t msg_id = 0;
};

using Incoming = std::variant<ErrorMessage, NextValidId, ManagedAccounts, ContractData, ContractDataEnd, DepthMessage,
                              MarketDataMessage, TickByTickMessage, Unhandled>;

// Decodes one payload for the negotiated server version; an error says why it is malformed. Every text
// is cut to its cap (core/text_cap.hpp) and marked when cut: exchange, market-maker, currency, security
// type and condition codes to kCapCode, names, symbols, the time zone and tick texts to kCapName, error
// texts and the account list to kCapMessage.
Result<Incoming> decode_message(int server_version, std::string_view payload);

// The server's reply to the handshake: its version and connection time.
struct ServerHello {
    int server_version = 0;
    std::string connection_time;
};
Result<ServerHello> decode_server_hello(std::string_view payload);

}  // namespace kestrune::ibkr_client
