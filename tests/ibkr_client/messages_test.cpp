/*
 * Checks the TWS request encoders and the incoming-message decoder against hand-written field
 * lists and frames built by fake_tws::msg. Each encoder is driven across server versions. The
 * expected payload is the field list joined with NULs, and an absent expectation means the encoder
 * must return an error at that version. Decoding tests build a frame with fake_tws, strip its
 * 4-byte length header with payload_of, pass the bare payload and a server version to
 * decode_message, and then pick the expected alternative out of the returned variant. Later tests
 * pin down how unset numbers, thousands separators, control characters, malformed input and
 * over-long texts come out.
 */
#include "ibkr_client/messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_cap.hpp"
#include "fake_tws.hpp"

namespace kestrune::ibkr_client {
namespace {

// The payload TWS expects: every field followed by a NUL.
std::string fields(const std::vector<std::string>& f) {
    // Builds the payload byte for byte, so an empty string still adds its NUL: {"a", ""} gives
    // "a\0\0", three bytes.
    std::string out;
    for (const auto& s : f) {
        out += s;
        out += '\0';
    }
    return out;
}

// fake_tws frames carry a 4-byte length in front of the payload; dropping those 4 bytes leaves
// what decode_message and decode_server_hello take.
std::string payload_of(const std::vector<std::string>& f) { return fake_tws::msg::frame(f).substr(4); }

// Only symbol is set and every other contract field keeps its default, which is why the expected
// lists are mostly empty strings and zeros.
Contract aapl() {
    Contract c;
    c.symbol = "AAPL";
    return c;
}

// One row of the version table. encode receives only the server version, because the other request
// arguments are fixed in the lambdas below.
struct EncodeCase {
    const char* name;
    int server_version;
    Result<std::string> (*encode)(int);
    std::optional<std::vector<std::string>> want;  // nothing: refused at this version
};

// Depth request at 149 and up. An empty field sits between "SMART" and "USD" where kDepthNoPrimary
// has none, so the two lists differ only in that slot: 18 fields against 17.
const std::vector<std::string> kDepthWithPrimary{"10", "5",     "3", "0",   "AAPL", "STK", "",   "0", "",
                                                 "",   "SMART", "",  "USD", "",     "",    "10", "1", ""};
const std::vector<std::string> kDepthNoPrimary{"10", "5",     "3",   "0", "AAPL", "STK", "",  "0", "",
                                               "",   "SMART", "USD", "",  "",     "10",  "1", ""};
// Tick-by-tick at 140 and up ends with two more "0" fields after "AllLast"; kTbtShort stops at
// "AllLast", 15 fields against 17.
const std::vector<std::string> kTbtFull{"97",    "4", "0",   "AAPL", "STK", "",        "0", "", "",
                                        "SMART", "",  "USD", "",     "",    "AllLast", "0", "0"};
const std::vector<std::string> kTbtShort{"97", "4",     "0", "AAPL", "STK", "", "0",      "",
                                         "",   "SMART", "",  "USD",  "",    "", "AllLast"};
// Contract details as sent at 175; the 176 case appends one more empty field through plus.
const std::vector<std::string> kDetails175{"9", "8",     "1", "0",   "AAPL", "STK", "",  "0", "",
                                           "",  "SMART", "",  "USD", "",     "",    "0", "",  ""};
// Market data at 114. Index 18 is the second of the two "0" fields before the final empty one, and
// that is the field the 113 case expects to be missing.
const std::vector<std::string> kMktData114{"1",     "11", "2",   "0", "AAPL", "STK", "",    "0", "",  "",
                                           "SMART", "",   "USD", "",  "",     "0",   "233", "0", "0", ""};

// Both helpers take the vector by value, so the shared constants stay untouched while each case
// gets its own variant.
std::vector<std::string> plus(std::vector<std::string> v, const std::string& extra) {
    v.push_back(extra);
    return v;
}
std::vector<std::string> without(std::vector<std::string> v, std::size_t index) {
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(index));
    return v;
}

TEST(TwsRequestEncoding, ByServerVersion) {
    // The arguments are fixed, so only the version can change the output; the depth lambda always
    // asks for smart depth.
    const auto depth = [](int v) { return encode_req_mkt_depth(v, 3, aapl(), 10, true); };
    const auto tbt = [](int v) { return encode_req_tick_by_tick(v, 4, aapl(), "AllLast", 0, false); };
    const auto details = [](int v) { return encode_req_contract_details(v, 1, aapl()); };
    const auto mkt = [](int v) { return encode_req_mkt_data(v, 2, aapl(), "233", false, false); };
    const std::vector<EncodeCase> cases{
        {"reqMktDepth 145 refuses smart depth", 145, depth, std::nullopt},
        {"reqMktDepth 146 has no primary exchange", 146, depth, kDepthNoPrimary},
        {"reqMktDepth 149 adds the primary exchange", 149, depth, kDepthWithPrimary},
        {"reqMktDepth 176", 176, depth, kDepthWithPrimary},
        {"reqTickByTickData 136 is too old", 136, tbt, std::nullopt},
        {"reqTickByTickData 137 without count fields", 137, tbt, kTbtShort},
        {"reqTickByTickData 139 without count fields", 139, tbt, kTbtShort},
        {"reqTickByTickData 140 with count fields", 140, tbt, kTbtFull},
        {"reqContractDetails 175 without issuer id", 175, details, kDetails175},
        {"reqContractDetails 176 with issuer id", 176, details, plus(kDetails175, "")},
        {"reqMktData 113 without regulatory snapshot", 113, mkt, without(kMktData114, 18)},
        {"reqMktData 114", 114, mkt, kMktData114},
    };
    for (const auto& c : cases) {
        auto got = c.encode(c.server_version);
        // A refused encoding must pair with std::nullopt in want, and an accepted one with a list.
        // The ASSERT stops before *got is read on an error.
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.name;
        if (got.ok()) {
            EXPECT_EQ(*got, fields(*c.want)) << c.name;
        }
    }
}

// The sizes follow from the tables above. The depth payload has 18 fields holding 24 characters
// plus 18 NULs, 42 bytes. Details is kDetails175 plus one empty field, 39 + 1 = 40 (0x28). Market
// data joins kMktData114 into 47 bytes and tick-by-tick joins kTbtFull into 46.
TEST(TwsRequestEncoding, TheProtocolsWorkedExampleBytes) {
    auto depth = encode_req_mkt_depth(176, 3, aapl(), 10, true);
    ASSERT_TRUE(depth.ok());
    EXPECT_EQ(depth->size(), 42u);
    auto details = encode_req_contract_details(176, 1, aapl());
    ASSERT_TRUE(details.ok());
    EXPECT_EQ(details->size(), 0x28u);
    auto mkt = encode_req_mkt_data(176, 2, aapl(), "233", false, false);
    ASSERT_TRUE(mkt.ok());
    EXPECT_EQ(mkt->size(), 0x2fu);
    auto tbt = encode_req_tick_by_tick(176, 4, aapl(), "AllLast", 0, false);
    ASSERT_TRUE(tbt.ok());
    EXPECT_EQ(tbt->size(), 0x2eu);
}

TEST(TwsRequestEncoding, Cancellations) {
    // Cancellations take no contract. Only the depth cancel depends on the version: at 176 it adds
    // the smart-depth flag as a trailing "1", and at 145 with the flag false it leaves that field
    // out.
    EXPECT_EQ(*encode_cancel_mkt_data(2), fields({"2", "1", "2"}));
    EXPECT_EQ(*encode_cancel_mkt_depth(176, 3, true), fields({"11", "1", "3", "1"}));
    EXPECT_EQ(*encode_cancel_mkt_depth(145, 3, false), fields({"11", "1", "3"}));
    EXPECT_EQ(*encode_cancel_tick_by_tick(4), fields({"98", "4"}));
}

TEST(TwsRequestEncoding, RefusalsAndUnsafeFields) {
    Contract primary = aapl();
    primary.primary_exchange = "NASDAQ";
    // A primary exchange cannot go out before 149, where its field first appears, so a non-empty
    // one is refused at 148. At 145 smart depth is refused, but plain depth passes.
    EXPECT_FALSE(encode_req_mkt_depth(148, 1, primary, 10, false).ok());
    EXPECT_TRUE(encode_req_mkt_depth(149, 1, primary, 10, true).ok());
    EXPECT_TRUE(encode_req_mkt_depth(145, 1, aapl(), 10, false).ok());
    // A non-zero count needs the fields added at 140, and a regulatory snapshot needs 114. Asking
    // for either at an earlier version is an error, not a silent drop.
    EXPECT_FALSE(encode_req_tick_by_tick(139, 1, aapl(), "AllLast", 5, false).ok());
    EXPECT_FALSE(encode_req_mkt_data(113, 1, aapl(), "233", false, true).ok());
    // A symbol from the keyboard must not be able to add fields to the request.
    Contract injected = aapl();
    // Eight bytes with a NUL in the middle. If written through, the receiver would read "AAPL" and
    // "STK" as two separate fields.
    injected.symbol = std::string("AAPL\0STK", 8);
    EXPECT_FALSE(encode_req_mkt_depth(176, 1, injected, 10, true).ok());
    // Rows go in unchanged, also zero or negative.
    auto neg = encode_req_mkt_depth(176, 3, aapl(), -5, true);
    ASSERT_TRUE(neg.ok());
    // The search includes the NUL on each side, so it matches "-5" as a whole field and not inside
    // another field.
    EXPECT_NE(neg->find(std::string("\0-5\0", 4)), std::string::npos);
}

TEST(TwsDecoding, ContractDataByServerVersion) {
    fake_tws::msg::ContractFields c;
    c.long_name = "Soci\\u00e9t\\u00e9 X";
    // The versions lie on both sides of 153, to show that escape decoding of long_name depends on
    // the version while the other details do not.
    for (int v : {105, 110, 152, 163, 164, 176}) {
        auto msg = decode_message(v, payload_of(fake_tws::msg::contract_data(v, 7, c)));
        ASSERT_TRUE(msg.ok()) << v << ": " << msg.error().message;
        // get_if returns null for any other alternative, and the ASSERT_NE stops the loop before
        // that pointer is dereferenced.
        auto* d = std::get_if<ContractData>(&*msg);
        ASSERT_NE(d, nullptr) << v;
        EXPECT_EQ(d->req_id, 7);
        EXPECT_EQ(d->details.symbol, "AAPL") << v;
        EXPECT_EQ(d->details.long_name, v >= 153 ? "Soci\xC3\xA9t\xC3\xA9 X" : c.long_name) << v;
        EXPECT_EQ(d->details.industry, "Technology") << v;
        EXPECT_EQ(d->details.category, "Computers") << v;
        EXPECT_EQ(d->details.primary_exchange, "NASDAQ") << v;
        EXPECT_EQ(d->details.con_id, 265598) << v;
        EXPECT_DOUBLE_EQ(d->details.min_tick, 0.01) << v;
    }
}

TEST(TwsDecoding, ErrorsDepthAndTicks) {
    {
        // An error message carries the request id, the code and the text. Id -1 at 176 belongs to
        // no request and must decode as well.
        auto m = decode_message(165, payload_of(fake_tws::msg::error(165, 3, 2152, "depth exchanges")));
        ASSERT_TRUE(m.ok());
        const auto& e = std::get<ErrorMessage>(*m);
        EXPECT_EQ(e.id, 3);
        EXPECT_EQ(e.code, 2152);
        EXPECT_EQ(e.text, "depth exchanges");
        EXPECT_TRUE(decode_message(176, payload_of(fake_tws::msg::error(176, -1, 326, "in use"))).ok());
    }
    {
        // At 145 the row's smart_depth stays false; the same message at 176 sets it and keeps the
        // fractional size 300.5.
        auto m = decode_message(145, payload_of(fake_tws::msg::depth_l2(145, 3, 0, "NSDQ", 0, 1, "185.5", "300")));
        ASSERT_TRUE(m.ok());
        const auto& d = std::get<DepthMessage>(*m);
        EXPECT_EQ(d.req_id, 3);
        EXPECT_TRUE(d.row.level2);
        EXPECT_EQ(d.row.market_maker, "NSDQ");
        EXPECT_EQ(d.row.side, 1);
        EXPECT_DOUBLE_EQ(d.row.price.value(), 185.5);
        EXPECT_DOUBLE_EQ(d.row.size.value(), 300.0);
        EXPECT_FALSE(d.row.smart_depth);
        auto smart =
            decode_message(176, payload_of(fake_tws::msg::depth_l2(176, 3, 0, "NSDQ", 0, 1, "185.5", "300.5")));
        ASSERT_TRUE(smart.ok());
        EXPECT_TRUE(std::get<DepthMessage>(*smart).row.smart_depth);
        EXPECT_DOUBLE_EQ(std::get<DepthMessage>(*smart).row.size.value(), 300.5);
        // A level-1 depth message carries no market maker. Here level2 is false and the position
        // is carried through.
        auto l1 = decode_message(176, payload_of(fake_tws::msg::depth_l1(3, 3, 1, 0, "10.5", "200.7")));
        ASSERT_TRUE(l1.ok());
        EXPECT_FALSE(std::get<DepthMessage>(*l1).row.level2);
        EXPECT_EQ(std::get<DepthMessage>(*l1).row.position, 3);
    }
    {
        // The attribute value 3 sets both past_limit and unreported, and special_conditions keeps
        // its leading spaces as sent.
        auto m = decode_message(
            176, payload_of(fake_tws::msg::tick_by_tick_all_last(4, 1705332600, "185.52", "100", 3, "ARCA", "   I")));
        ASSERT_TRUE(m.ok());
        const auto& t = std::get<TickByTickMessage>(*m);
        ASSERT_TRUE(t.trade.has_value());
        EXPECT_EQ(t.trade->time, 1705332600);
        EXPECT_EQ(t.trade->exchange, "ARCA");
        EXPECT_TRUE(t.trade->past_limit);
        EXPECT_TRUE(t.trade->unreported);
        EXPECT_EQ(t.trade->special_conditions, "   I");
        // A tick-by-tick message with just a time and one price is not a trade, so it decodes with
        // trade left empty.
        auto mid = decode_message(176, payload_of({"99", "4", "4", "1705332600", "185.5"}));
        ASSERT_TRUE(mid.ok());
        EXPECT_FALSE(std::get<TickByTickMessage>(*mid).trade.has_value());
    }
    {
        // Ticks decode into MarketDataMessage, whose tick variant holds the concrete kind. The
        // string value comes through unsplit, semicolons and all.
        auto s = decode_message(176, payload_of(fake_tws::msg::tick_string(2, 48, "1;2;3;4;5;true")));
        ASSERT_TRUE(s.ok());
        const auto& t = std::get<TickString>(std::get<MarketDataMessage>(*s).tick);
        EXPECT_EQ(t.tick_type, 48);
        EXPECT_EQ(t.value, "1;2;3;4;5;true");
        // Tick sizes are decimals, so 1234.5 keeps its fraction.
        auto z = decode_message(176, payload_of(fake_tws::msg::tick_size(2, 8, "1234.5")));
        ASSERT_TRUE(z.ok());
        EXPECT_DOUBLE_EQ(std::get<TickSize>(std::get<MarketDataMessage>(*z).tick).size.value(), 1234.5);
        auto p = decode_message(176, payload_of(fake_tws::msg::tick_price(2, 4, "185.5", "100")));
        ASSERT_TRUE(p.ok());
        EXPECT_DOUBLE_EQ(std::get<TickPrice>(std::get<MarketDataMessage>(*p).tick).price.value(), 185.5);
    }
}

// Every size is a decimal: separators dropped, unset forms as no value; prices unset alike.
TEST(TwsDecoding, UnsetNumbersAndSeparatorsInEveryMessage) {
    namespace m = fake_tws::msg;
    struct Case {
        const char* size;
        std::optional<double> want;
    };
    // Each size runs through all five message kinds that carry one, so every decoder must apply
    // the same decimal rule. Commas vanish. The largest and smallest 64-bit integers, the largest
    // 32-bit integer, the largest double and an empty field all come back as no value.
    const std::vector<Case> sizes{
        {"1,000", 1000.0},    {"9223372036854775807", std::nullopt}, {"-9223372036854775808", std::nullopt},
        {"", std::nullopt},   {"2147483647", std::nullopt},          {"1.7976931348623157E308", std::nullopt},
        {"12,345.5", 12345.5}};
    for (const auto& c : sizes) {
        auto l2 = decode_message(176, payload_of(m::depth_l2(176, 3, 0, "NSDQ", 0, 1, "185.5", c.size)));
        ASSERT_TRUE(l2.ok()) << c.size;
        EXPECT_EQ(std::get<DepthMessage>(*l2).row.size, c.want) << c.size;
        auto l1 = decode_message(176, payload_of(m::depth_l1(3, 0, 1, 0, "185.5", c.size)));
        ASSERT_TRUE(l1.ok()) << c.size;
        EXPECT_EQ(std::get<DepthMessage>(*l1).row.size, c.want) << c.size;
        auto tbt =
            decode_message(176, payload_of(m::tick_by_tick_all_last(4, 1705332600, "185.5", c.size, 0, "ARCA", "")));
        ASSERT_TRUE(tbt.ok()) << c.size;
        EXPECT_EQ(std::get<TickByTickMessage>(*tbt).trade->size, c.want) << c.size;
        auto ts = decode_message(176, payload_of(m::tick_size(2, 8, c.size)));
        ASSERT_TRUE(ts.ok()) << c.size;
        EXPECT_EQ(std::get<TickSize>(std::get<MarketDataMessage>(*ts).tick).size, c.want) << c.size;
        auto tp = decode_message(176, payload_of(m::tick_price(2, 4, "185.5", c.size)));
        ASSERT_TRUE(tp.ok()) << c.size;
        EXPECT_EQ(std::get<TickPrice>(std::get<MarketDataMessage>(*tp).tick).size, c.want) << c.size;
    }
    // Prices in depth rows and trades treat the empty field and the largest double the same way.
    for (const char* price : {"", "1.7976931348623157E308"}) {
        auto l2 = decode_message(176, payload_of(m::depth_l2(176, 3, 0, "NSDQ", 1, 1, price, "100")));
        ASSERT_TRUE(l2.ok()) << price;
        EXPECT_FALSE(std::get<DepthMessage>(*l2).row.price.has_value()) << price;
        auto tbt = decode_message(176, payload_of(m::tick_by_tick_all_last(4, 1705332600, price, "1", 0, "ARCA", "")));
        ASSERT_TRUE(tbt.ok()) << price;
        EXPECT_FALSE(std::get<TickByTickMessage>(*tbt).trade->price.has_value()) << price;
    }
}

// Texts bound for errors and logs arrive decoded and then with their control characters escaped.
TEST(TwsDecoding, PeerTextsComeWithControlsEscaped) {
    const std::string hostile = "Unable \x1b[2J\x1b]0;PWNED\x07\\u001b]0;TITLE\\u0007 id\nFAKE";
    const std::string safe = "Unable \\u001b[2J\\u001b]0;PWNED\\u0007\\u001b]0;TITLE\\u0007 id\\nFAKE";
    for (int v : {152, 176}) {
        auto e = decode_message(v, payload_of(fake_tws::msg::error(v, -1, 326, hostile)));
        ASSERT_TRUE(e.ok()) << v;
        const std::string want =
            v >= 153 ? safe : "Unable \\u001b[2J\\u001b]0;PWNED\\u0007\\u001b]0;TITLE\\u0007 id\\nFAKE";
        EXPECT_EQ(std::get<ErrorMessage>(*e).text, want) << v;
    }
    fake_tws::msg::ContractFields c;
    // One case per contract text: a C1 control written as an escape, a raw carriage return, and a
    // raw ESC.
    c.long_name = "APPLE\\u009b INC";
    c.industry = "Tech\rnology";
    c.category = "Comp\x1b[31muters";
    auto d = decode_message(176, payload_of(fake_tws::msg::contract_data(176, 7, c)));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(std::get<ContractData>(*d).details.long_name, "APPLE\\u009b INC");
    EXPECT_EQ(std::get<ContractData>(*d).details.industry, "Tech\\rnology");
    EXPECT_EQ(std::get<ContractData>(*d).details.category, "Comp\\u001b[31muters");
    // The connection time in the server hello gets the same escaping.
    auto h = decode_server_hello(payload_of({"176", "20240115 10:30:00 EST\x1b[2J"}));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->connection_time, "20240115 10:30:00 EST\\u001b[2J");
}

TEST(TwsDecoding, MalformedMessagesAreErrorsNotCrashes) {
    // Each payload is too short, non-numeric where a number is needed, missing its final NUL, or
    // empty, and every one must come back as an error.
    const std::vector<std::pair<const char*, std::string>> bad{
        {"short depth row", payload_of({"13", "1", "3", "0"})},
        {"non-numeric price", payload_of({"13", "1", "3", "0", "NSDQ", "0", "1", "abc", "300", "1"})},
        {"non-numeric id", payload_of({"x9", "1", "1"})},
        {"short error", payload_of({"4", "2", "-1"})},
        {"short contract data", payload_of({"10", "1", "AAPL"})},
        {"no final NUL", std::string("9\0"
                                     "1\0"
                                     "1",
                                     5)},
        {"empty", std::string()},
    };
    for (const auto& [name, payload] : bad) EXPECT_FALSE(decode_message(176, payload).ok()) << name;
    // An id with no decoder is not an error, even though its field "x" is not a number; it yields
    // Unhandled carrying that id.
    auto unknown = decode_message(176, payload_of({"59", "1", "x"}));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(std::get<Unhandled>(*unknown).msg_id, 59);
}

TEST(TwsDecoding, ServerHello) {
    auto h = decode_server_hello(payload_of({"176", "20240115 10:30:00 EST"}));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->server_version, 176);
    EXPECT_EQ(h->connection_time, "20240115 10:30:00 EST");
    // The hello needs a version that is a whole number and a connection time field after it.
    EXPECT_FALSE(decode_server_hello(payload_of({"v176", "x"})).ok());
    EXPECT_FALSE(decode_server_hello(payload_of({"176"})).ok());
}

// Every text a message carries is cut to its cap and marked; a text that fits comes whole.
TEST(TwsMessages, EveryTextIsCutToItsCap) {
    namespace m = fake_tws::msg;
    // big is longer than every cap. fits is exactly kCapCode long, so a text right at its cap must
    // come through uncut.
    const std::string big(100000, 'a');
    const std::string fits(kCapCode, 'b');
    // On a decode failure this returns Unhandled, so the std::get that follows throws
    // std::bad_variant_access and the test fails there instead of reading a wrong alternative.
    auto decoded = [](const std::vector<std::string>& fields) {
        auto r = decode_message(176, payload_of(fields));
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : Incoming(Unhandled{});
    };
    // A cut text must fit within the cap with the mark included, and must end with kCutMark.
    auto cut = [](const std::string& s, std::size_t cap) { return s.size() <= cap && s.ends_with(kCutMark); };

    auto err = std::get<ErrorMessage>(decoded(m::error(176, 3, 354, big)));
    EXPECT_TRUE(cut(err.text, kCapMessage)) << err.text.size();
    // Escapes turned back into characters are cut at a character boundary.
    std::string escaped;
    // 5000 escapes of six characters each decode to 10000 bytes of two-byte characters, well past
    // the cap, so the cut lands inside decoded text.
    for (int i = 0; i < 5000; ++i) escaped += "\\u00e9";
    err = std::get<ErrorMessage>(decoded(m::error(176, 3, 354, escaped)));
    EXPECT_TRUE(cut(err.text, kCapMessage)) << err.text.size();
    // The text starts with decoded characters, which shows decoding ran before the cut.
    EXPECT_TRUE(err.text.starts_with("\xc3\xa9\xc3\xa9"));
    EXPECT_EQ(err.text.size() % 2, kCutMark.size() % 2);  // whole two-byte characters, then the mark

    auto depth = std::get<DepthMessage>(decoded(m::depth_l2(176, 3, 0, big, 0, 1, "185.5", "100")));
    EXPECT_TRUE(cut(depth.row.market_maker, kCapCode));
    depth = std::get<DepthMessage>(decoded(m::depth_l2(176, 3, 0, fits, 0, 1, "185.5", "100")));
    EXPECT_EQ(depth.row.market_maker, fits);

    // Exchange and special conditions share the code cap.
    auto trade = std::get<TickByTickMessage>(decoded(m::tick_by_tick_all_last(4, 1705276800, "1", "1", 0, big, big)));
    ASSERT_TRUE(trade.trade.has_value());
    EXPECT_TRUE(cut(trade.trade->exchange, kCapCode));
    EXPECT_TRUE(cut(trade.trade->special_conditions, kCapCode));

    auto text = std::get<MarketDataMessage>(decoded(m::tick_string(2, 48, big)));
    // A tick string is capped at kCapName, not kCapMessage.
    EXPECT_TRUE(cut(std::get<TickString>(text.tick).value, kCapName));

    m::ContractFields c;
    c.symbol = big;
    c.long_name = big;
    c.industry = big;
    c.category = big;
    c.subcategory = big;
    c.primary_exchange = big;
    auto details = std::get<ContractData>(decoded(m::contract_data(176, 1, c))).details;
    // The descriptive names get kCapName. The primary exchange is checked against kCapCode
    // instead.
    for (const auto* name :
         {&details.symbol, &details.long_name, &details.industry, &details.category, &details.subcategory})
        EXPECT_TRUE(cut(*name, kCapName)) << name->size();
    EXPECT_TRUE(cut(details.primary_exchange, kCapCode));
}

}  // namespace
}  // namespace kestrune::ibkr_client
