/*
 * Builds whole envelope payloads for the decoder tests from key and value pairs that are each
 * already encoded by Mp. A test starts from one of the kind builders and edits the list with set,
 * drop and add. Each of these takes the list by value and returns the edited copy, so calls nest.
 * The test then encodes the list with map_of and decodes it through decode or error_of. Entries
 * are written in list order and never merged, so a list can carry repeated, reordered or oddly
 * typed keys exactly as a case needs.
 */
#pragma once
// Envelope maps as editable lists of entries: a test starts from a valid message of one kind and
// replaces, drops or adds the entries its case is about.
#include <string>
#include <string_view>
#include <vector>

#include "l2/messages.hpp"
#include "mp_builder.hpp"

namespace kestrune::l2::testing {

// Both halves hold complete encoded values, so a key may be text, an integer or any other form.
struct Kv {
    Mp key;
    Mp value;
};
using Entries = std::vector<Kv>;

inline Mp S(std::string_view s) { return Mp().str(s); }
// fixint keeps only the low seven bits, so U suits 0 to 127; U(200) would write 72. Larger values
// need the explicit forms, as depth_entries does with u16 for 300.
inline Mp U(std::uint8_t v) { return Mp().fixint(v); }
inline Mp F(double v) { return Mp().f64(v); }
inline Mp Nil() { return Mp().nil(); }

// A map of the entries, in their order, with the shortest header that holds the count.
inline Mp map_of(const Entries& entries) {
    Mp m;
    // Below 16 entries the count fits the fixmap's four bits: 9 entries give the single header
    // byte 0x89, while 16 entries take the three-byte map16 header.
    if (entries.size() < 16) {
        m.fixmap(static_cast<std::uint8_t>(entries.size()));
    } else {
        m.map16(static_cast<std::uint16_t>(entries.size()));
    }
    // Keys and values are copied byte for byte, so duplicates, key forms and list order all reach
    // the decoder unchanged.
    for (const Kv& e : entries) m.raw(e.key).raw(e.value);
    return m;
}

// Same header choice as map_of, for arrays of already encoded items.
inline Mp array_of(const std::vector<Mp>& items) {
    Mp m;
    if (items.size() < 16) {
        m.fixarray(static_cast<std::uint8_t>(items.size()));
    } else {
        m.array16(static_cast<std::uint16_t>(items.size()));
    }
    for (const Mp& i : items) m.raw(i);
    return m;
}

// Replaces the value of the entry with this text key, or appends the entry.
inline Entries set(Entries e, std::string_view key, Mp value) {
    // Matching compares encoded bytes, so only keys written by S in the same shortest text form
    // are found; an index key such as U(1) or a bin key is never replaced. Only the first match
    // changes, and it keeps its place in the order.
    const Mp k = S(key);
    for (Kv& kv : e) {
        if (kv.key.bytes() == k.bytes()) {
            kv.value = std::move(value);
            return e;
        }
    }
    e.push_back({k, std::move(value)});
    return e;
}

inline Entries drop(Entries e, std::string_view key) {
    const Mp k = S(key);
    // Removes every entry whose key bytes equal the text key, and leaves index keys and other key
    // forms in place.
    std::erase_if(e, [&](const Kv& kv) { return kv.key.bytes() == k.bytes(); });
    return e;
}

// Appends without looking for an existing key, which is how the fault tests make duplicate fields.
inline Entries add(Entries e, Mp key, Mp value) {
    e.push_back({std::move(key), std::move(value)});
    return e;
}

// A valid depth message of nine entries; size needs u16 because 300 is past the fixint range.
inline Entries depth_entries() {
    return {{S("seq"), U(42)},       {S("type"), S("depth")},    {S("symbol"), S("ABAT")},
            {S("position"), U(3)},   {S("operation"), U(1)},     {S("side"), S("bid")},
            {S("price"), F(101.25)}, {S("size"), Mp().u16(300)}, {S("exchange"), S("NSDQ")}};
}

inline Entries trade_entries() {
    return {{S("seq"), U(7)},     {S("type"), S("trade")}, {S("symbol"), S("ABAT")},  {S("time"), S("09:30:01")},
            {S("price"), F(4.5)}, {S("size"), U(100)},     {S("exchange"), S("ARCA")}};
}

inline Entries rt_volume_entries() {
    return {{S("seq"), U(1)},
            {S("type"), S("rt_volume")},
            {S("symbol"), S("ABAT")},
            {S("total_volume"), F(1500.0)},
            {S("vwap"), F(4.25)}};
}

inline Entries contract_info_entries() {
    return {{S("seq"), U(1)},
            {S("type"), S("contract_info")},
            {S("symbol"), S("ABAT")},
            {S("long_name"), S("American Battery Technology")},
            {S("industry"), S("Industrial")},
            {S("category"), S("Metals")}};
}

inline Entries depth_status_entries() {
    return {{S("seq"), U(1)},
            {S("type"), S("depth_status")},
            {S("symbol"), S("ABAT")},
            {S("message"), S("no depth for this symbol")}};
}

inline Entries luld_entries() {
    return {{S("seq"), U(1)},        {S("type"), S("luld")},    {S("symbol"), S("ABAT")},
            {S("limit_up"), F(5.5)}, {S("limit_down"), F(3.5)}, {S("indicator"), S("A")}};
}

// One snapshot row as a map, with position and size in the fixed int 32 and int 64 forms rather
// than the shortest ones.
inline Mp row_map(std::int32_t position, std::string_view side, double price, std::int64_t size,
                  std::string_view exchange) {
    return map_of({{S("position"), Mp().i32(position)},
                   {S("side"), S(side)},
                   {S("price"), F(price)},
                   {S("size"), Mp().i64(size)},
                   {S("exchange"), S(exchange)}});
}

// seq is fixed at 9 and symbol at ABAT; an empty vector becomes an empty fixarray.
inline Entries snapshot_entries(std::vector<Mp> bids, std::vector<Mp> asks) {
    return {{S("seq"), U(9)},
            {S("type"), S("snapshot")},
            {S("symbol"), S("ABAT")},
            {S("bids"), array_of(bids)},
            {S("asks"), array_of(asks)}};
}

inline DecodeResult decode(const Mp& m) { return decode_envelope(m.span()); }
inline DecodeResult decode(const Entries& e) { return decode(map_of(e)); }

// The error text, or "ok" when the payload decodes.
inline std::string error_of(const Mp& m) {
    // The Entries overload encodes the list first, so both overloads return the same text for the
    // same map.
    auto r = decode(m);
    return r.ok() ? std::string("ok") : r.error().text;
}
inline std::string error_of(const Entries& e) { return error_of(map_of(e)); }

}  // namespace kestrune::l2::testing
