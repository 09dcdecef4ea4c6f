/*
 * Builds the request payloads sent to TWS and turns incoming payloads into typed messages. Each
 * encoder fills a PayloadBuilder field by field and adds or leaves out fields according to the
 * negotiated server version. It returns an Error instead when a requested feature needs a newer
 * version. Decoding runs one FieldReader through a payload in wire order: decode_message reads the
 * message id, then a case or helper reads the fields in sequence. finish turns a failed read into
 * an error named after the message. Texts are cut to their caps as they are read, so a long field
 * costs a bounded amount of work.
 */
#include "ibkr_client/messages.hpp"

#include <fmt/format.h>

#include "core/printable.hpp"
#include "core/text_cap.hpp"
#include "ibkr_client/wire.hpp"

namespace kestrune::ibkr_client {

namespace {

// The contract fields common to market data, depth and tick-by-tick requests, up to the exchange.
void add_contract_head(PayloadBuilder& b, const Contract& c) {
    // The server reads these fields by position. Inserting, dropping or reordering one shifts
    // every later field in each request that calls this.
    b.add(std::int64_t{c.con_id})
        .add(c.symbol)
        .add(c.sec_type)
        .add(c.last_trade_date_or_contract_month)
        .add_double(c.strike)
        .add(c.right)
        .add(c.multiplier)
        .add(c.exchange);
}

}  // namespace

Result<std::string> encode_start_api(std::int32_t client_id) {
    PayloadBuilder b;
    b.add(std::int64_t{71}).add(std::int64_t{2}).add(std::int64_t{client_id}).add("");
    return std::move(b).finish();
}

Result<std::string> encode_req_mkt_data(int server_version, std::int32_t req_id, const Contract& c,
                                        std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot) {
    // This is checked before anything is built. Below kReqSmartComponents the regulatory flag has
    // no field to go in, so asking for it fails instead of being dropped without notice. Example:
    // version 113 with regulatory_snapshot true returns the error; version 113 with it false
    // encodes without the flag.
    if (regulatory_snapshot && server_version < sv::kReqSmartComponents)
        return Error("TWS is too old for regulatory snapshots");
    // Combo legs are never encoded, so a BAG contract is refused rather than sent without them.
    if (c.sec_type == "BAG") return Error("combo contracts are not supported");
    PayloadBuilder b;
    b.add(std::int64_t{1}).add(std::int64_t{11}).add(std::int64_t{req_id});
    add_contract_head(b, c);
    b.add(c.primary_exchange).add(c.currency).add(c.local_symbol).add(c.trading_class);
    b.add_bool(false);  // no delta-neutral contract
    b.add(generic_ticks).add_bool(snapshot);
    // The flag field exists only from kReqSmartComponents on. Below that, the flags end at
    // snapshot, which is why a requested regulatory snapshot was refused above.
    if (server_version >= sv::kReqSmartComponents) b.add_bool(regulatory_snapshot);
    b.add("");  // market data options
    return std::move(b).finish();
}

Result<std::string> encode_cancel_mkt_data(std::int32_t req_id) {
    PayloadBuilder b;
    b.add(std::int64_t{2}).add(std::int64_t{1}).add(std::int64_t{req_id});
    return std::move(b).finish();
}

Result<std::string> encode_req_contract_details(int server_version, std::int32_t req_id, const Contract& c) {
    PayloadBuilder b;
    b.add(std::int64_t{9}).add(std::int64_t{8}).add(std::int64_t{req_id});
    add_contract_head(b, c);
    b.add(c.primary_exchange).add(c.currency).add(c.local_symbol).add(c.trading_class);
    b.add_bool(false);                                   // include expired
    b.add("").add("");                                   // security id type and id
    // The issuer id field is appended only from kBondIssuerId on. At version 175 the payload ends
    // after the security id fields.
    if (server_version >= sv::kBondIssuerId) b.add("");  // issuer id
    return std::move(b).finish();
}

Result<std::string> encode_req_mkt_depth(int server_version, std::int32_t req_id, const Contract& c, std::int32_t rows,
                                         bool smart_depth) {
    // Both checks run before the builder, so an unsupported request is never partly encoded. A
    // non-empty primary exchange is refused below kMktDepthPrimExchange because that field is not
    // written there; an empty one encodes at any version.
    if (smart_depth && server_version < sv::kSmartDepth)
        return Error("TWS is too old for smart depth (it needs a newer TWS or IB Gateway)");
    if (!c.primary_exchange.empty() && server_version < sv::kMktDepthPrimExchange)
        return Error("TWS is too old for a primary exchange in depth requests");
    PayloadBuilder b;
    b.add(std::int64_t{10}).add(std::int64_t{5}).add(std::int64_t{req_id});
    add_contract_head(b, c);
    // Each optional field here is written exactly when the version checks above allow it, which
    // keeps the server's positional reader aligned.
    if (server_version >= sv::kMktDepthPrimExchange) b.add(c.primary_exchange);
    b.add(c.currency).add(c.local_symbol).add(c.trading_class);
    b.add(std::int64_t{rows});
    if (server_version >= sv::kSmartDepth) b.add_bool(smart_depth);
    b.add("");  // depth options
    return std::move(b).finish();
}

Result<std::string> encode_cancel_mkt_depth(int server_version, std::int32_t req_id, bool smart_depth) {
    PayloadBuilder b;
    b.add(std::int64_t{11}).add(std::int64_t{1}).add(std::int64_t{req_id});
    // The cancel carries the same smart_depth flag as the request it ends, under the same version
    // threshold.
    if (server_version >= sv::kSmartDepth) b.add_bool(smart_depth);
    return std::move(b).finish();
}

Result<std::string> encode_req_tick_by_tick(int server_version, std::int32_t req_id, const Contract& c,
                                            std::string_view tick_type, std::int32_t number_of_ticks,
                                            bool ignore_size) {
    // Unlike the other encoders, every tick-by-tick request needs a minimum version. Between
    // kTickByTick and kTickByTickIgnoreSize only the defaults (0 ticks, ignore_size false) can be
    // sent, since those fields are not written there. For example, version 138 with
    // number_of_ticks 10 fails.
    if (server_version < sv::kTickByTick) return Error("TWS is too old for tick-by-tick data");
    if (server_version < sv::kTickByTickIgnoreSize && (number_of_ticks != 0 || ignore_size))
        return Error("TWS is too old for a tick count or ignore-size in tick-by-tick requests");
    PayloadBuilder b;
    // Only one integer comes before the request id here, where the other requests write two.
    b.add(std::int64_t{97}).add(std::int64_t{req_id});
    add_contract_head(b, c);
    b.add(c.primary_exchange).add(c.currency).add(c.local_symbol).add(c.trading_class);
    b.add(tick_type);
    if (server_version >= sv::kTickByTickIgnoreSize) b.add(std::int64_t{number_of_ticks}).add_bool(ignore_size);
    return std::move(b).finish();
}

Result<std::string> encode_cancel_tick_by_tick(std::int32_t req_id) {
    PayloadBuilder b;
    b.add(std::int64_t{98}).add(std::int64_t{req_id});
    return std::move(b).finish();
}

namespace {

// Only the start of an oversized field is worked on: an escape gives at least one byte for six, so
// this much always fills the cap, and what was left off shows as the cut mark.
std::string_view field_start(std::string_view s, std::size_t cap) { return s.substr(0, 6 * cap + 12); }

// A text that may hold \uXXXX escapes and ends up in log lines, at most `cap` bytes.
std::string text_field(FieldReader& r, int server_version, std::size_t cap) {
    // With cap 100, at most 612 bytes of the raw field are decoded or escaped, however long the
    // field is.
    const auto s = field_start(r.str(), cap);
    std::string out = server_version >= sv::kEncodeMsgAscii7 ? printable(decode_unicode_escapes(s)) : printable(s);
    // The cut comes last because decoding and escaping change the length, so cutting earlier could
    // still leave the text over the cap.
    cap_text(out, cap);
    return out;
}

// A text without \uXXXX escapes that still ends up in log lines, at most `cap` bytes.
std::string plain_text(FieldReader& r, std::size_t cap) {
    std::string out = printable(field_start(r.str(), cap));
    cap_text(out, cap);
    return out;
}

// Any other text, at most `cap` bytes.
std::string capped(FieldReader& r, std::size_t cap) { return capped_text(r.str(), cap); }

// The reader's state is checked once here after all reads, and its error gets the message name in
// front.
Result<Incoming> finish(FieldReader& r, Incoming msg, std::string_view name) {
    if (!r.ok()) return Error(fmt::format("{}: {}", name, r.error()));
    return msg;
}

Result<Incoming> decode_contract_data(int server_version, FieldReader& r) {
    // Below kSizeRules the message starts with a version field; from kSizeRules on it starts with
    // the request id.
    if (server_version < sv::kSizeRules) r.skip();  // version
    ContractData m;
    m.req_id = r.i32();
    auto& d = m.details;
    d.symbol = capped(r, kCapName);
    d.sec_type = capped(r, kCapCode);
    r.skip();  // last trade date or contract month
    // Read and discarded, which only moves the reader past the strike.
    r.f64();   // strike
    r.skip();  // right
    d.exchange = capped(r, kCapCode);
    d.currency = capped(r, kCapCode);
    d.local_symbol = capped(r, kCapName);
    d.market_name = capped(r, kCapName);
    d.trading_class = capped(r, kCapName);
    d.con_id = r.i32();
    d.min_tick = r.f64();
    // This field is present only for versions from kMdSizeMultiplier up to, but not including,
    // kSizeRules. At version 120 it is skipped; at 100 or 170 it is absent.
    if (server_version >= sv::kMdSizeMultiplier && server_version < sv::kSizeRules) r.skip();  // md size multiplier
    // Five fields are skipped in one step. The count must match the wire, or every later field
    // lands one place off.
    r.skip(5);  // multiplier, order types, valid exchanges, price magnifier, underlying con id
    d.long_name = text_field(r, server_version, kCapName);
    d.primary_exchange = capped(r, kCapCode);
    r.skip();  // contract month
    d.industry = plain_text(r, kCapName);
    d.category = plain_text(r, kCapName);
    d.subcategory = plain_text(r, kCapName);
    d.time_zone_id = capped(r, kCapName);
    // The trading hours and the tail are not used; they are left unread.
    return finish(r, m, "contract data");
}

Result<Incoming> decode_tick_by_tick(FieldReader& r) {
    TickByTickMessage m;
    m.req_id = r.i32();
    const auto type = r.i32();
    const auto time = r.i64();
    // Types 1 and 2 are trades. For any other type, the rest of the payload is left unread and the
    // message carries no trade, which the router then stages nowhere.
    if (type == 1 || type == 2) {
        TickByTickTrade t;
        t.tick_type = type;
        t.time = time;
        t.price = r.opt_f64();
        t.size = r.decimal();
        // Bit 0 is past limit and bit 1 is unreported. A mask of 3 sets both; a mask of 2 sets
        // only unreported.
        const auto mask = r.i32();
        t.past_limit = (mask & 1) != 0;
        t.unreported = (mask & 2) != 0;
        t.exchange = capped(r, kCapCode);
        t.special_conditions = capped(r, kCapCode);
        m.trade = std::move(t);
    }
    return finish(r, m, "tick-by-tick");
}

}  // namespace

Result<Incoming> decode_message(int server_version, std::string_view payload) {
    // A payload must end in the NUL that closes its last field before a reader walks it.
    if (!has_fields(payload)) return Error("message without its final NUL");
    FieldReader r(payload);
    const auto id = r.i32();
    // An id that cannot be read cannot be dispatched, so it fails here rather than reaching the
    // default case.
    if (!r.ok()) return Error(fmt::format("bad message id: {}", r.error()));
    switch (id) {
        case in::kError: {
            // Most cases start by skipping the message's version field, which this decoder does
            // not branch on.
            r.skip();  // version
            ErrorMessage m;
            m.id = r.i32();
            m.code = r.i32();
            m.text = text_field(r, server_version, kCapMessage);
            // The advanced order reject field (sv 166 on) is of no use here and may be left out.
            return finish(r, m, "error");
        }
        case in::kNextValidId: {
            r.skip();
            NextValidId m;
            m.order_id = r.i64();
            return finish(r, m, "next valid id");
        }
        case in::kManagedAccounts: {
            r.skip();
            ManagedAccounts m;
            m.accounts = capped(r, kCapMessage);
            return finish(r, m, "managed accounts");
        }
        case in::kContractData: return decode_contract_data(server_version, r);
        case in::kContractDataEnd: {
            r.skip();
            ContractDataEnd m;
            m.req_id = r.i32();
            return finish(r, m, "contract data end");
        }
        case in::kMktDepth:
        case in::kMktDepthL2: {
            r.skip();
            DepthMessage m;
            m.req_id = r.i32();
            // One case serves both depth messages. Only level 2 rows carry a market maker, and
            // only they carry the smart-depth flag, from kSmartDepth on.
            m.row.level2 = id == in::kMktDepthL2;
            m.row.position = r.i32();
            if (m.row.level2) m.row.market_maker = capped(r, kCapCode);
            m.row.operation = r.i32();
            m.row.side = r.i32();
            m.row.price = r.opt_f64();
            m.row.size = r.decimal();
            if (m.row.level2 && server_version >= sv::kSmartDepth) m.row.smart_depth = r.boolean();
            return finish(r, m, "market depth");
        }
        case in::kTickPrice: {
            // Tick price is the one case that keeps its version field. Version 1 has the price
            // only, 2 adds the size and 3 adds the attribute mask. For example, version 2 leaves
            // attr_mask at 0.
            const auto version = r.i32();
            MarketDataMessage m;
            m.req_id = r.i32();
            TickPrice t;
            t.tick_type = r.i32();
            t.price = r.opt_f64();
            if (version >= 2) t.size = r.decimal();
            if (version >= 3) t.attr_mask = r.i32();
            m.tick = t;
            return finish(r, m, "tick price");
        }
        case in::kTickSize: {
            r.skip();
            MarketDataMessage m;
            m.req_id = r.i32();
            TickSize t;
            t.tick_type = r.i32();
            t.size = r.decimal();
            m.tick = t;
            return finish(r, m, "tick size");
        }
        case in::kTickString: {
            r.skip();
            MarketDataMessage m;
            m.req_id = r.i32();
            TickString t;
            t.tick_type = r.i32();
            t.value = capped(r, kCapName);
            m.tick = std::move(t);
            return finish(r, m, "tick string");
        }
        case in::kTickGeneric: {
            r.skip();
            MarketDataMessage m;
            m.req_id = r.i32();
            TickGeneric t;
            t.tick_type = r.i32();
            t.value = r.f64();
            m.tick = t;
            return finish(r, m, "tick generic");
        }
        case in::kTickReqParams: {
            // This message has no version field, so the request id is read first.
            MarketDataMessage m;
            m.req_id = r.i32();
            TickReqParams t;
            t.min_tick = r.f64();
            t.bbo_exchange = capped(r, kCapCode);
            t.snapshot_permissions = r.i32();
            m.tick = std::move(t);
            return finish(r, m, "tick request parameters");
        }
        case in::kMarketDataType: {
            r.skip();
            MarketDataMessage m;
            m.req_id = r.i32();
            m.tick = MarketDataType{r.i32()};
            return finish(r, m, "market data type");
        }
        case in::kTickByTick: return decode_tick_by_tick(r);
        // An unknown id is not an error; the rest of its payload is left unread.
        default: return Incoming(Unhandled{id});
    }
}

Result<ServerHello> decode_server_hello(std::string_view payload) {
    if (!has_fields(payload)) return Error("malformed server version reply");
    FieldReader r(payload);
    ServerHello h;
    const auto v = r.i32();
    h.connection_time = plain_text(r, kCapName);
    // An empty first field is refused explicitly. server_version is filled in only once every
    // check has passed.
    if (!r.ok() || payload.front() == '\0') return Error("malformed server version reply");
    h.server_version = v;
    return h;
}

}  // namespace kestrune::ibkr_client
