// Snapshot messages: the two lists, rows as maps and as arrays, and all-or-nothing reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "l2/messages.hpp"

namespace kestrune::l2 {
namespace {

using namespace testing;

// Decodes the entries and returns the Snapshot inside. gtest streams the error text only when the
// check fails, so r.error() is read only from a failed result. A failed decode, or a message of
// another kind, yields an empty Snapshot, so the caller's comparison fails instead of std::get
// throwing.
Snapshot snapshot_of(const Entries& e) {
    auto r = decode(e);
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (!r.ok() || !std::holds_alternative<Snapshot>(r->message)) return {};
    return std::get<Snapshot>(r->message);
}

// A snapshot whose only row is `row`, in "bids".
Entries one_bid(Mp row) { return snapshot_entries({std::move(row)}, {}); }

// Two empty lists still decode. The symbol "ABAT" in the expected value is the one
// snapshot_entries writes, since the test passes only the two lists.
TEST(SnapshotMessage, EmptyListsDecode) {
    EXPECT_EQ(snapshot_of(snapshot_entries({}, {})), (Snapshot{"ABAT", {}, {}}));
}

// A row's side text is kept as written and never moves the row to the other list. The "ask" row
// stays third in bids, and asks hold "bid" and "Bid" rows, so neither case nor list membership is
// checked against side.
TEST(SnapshotMessage, RowsKeepTheirOrderAndTheirOwnSide) {
    const Entries e = snapshot_entries(
        {row_map(3, "bid", 10.0, 100, "NSDQ"), row_map(3, "bid", 10.5, 200, "ARCA"), row_map(4, "ask", 11.0, 5, "")},
        {row_map(1, "bid", 9.0, 7, "IEX"), array_of({U(2), S("Bid"), F(9.5), U(8)})});
    const Snapshot s = snapshot_of(e);
    const std::vector<SnapshotEntry> bids = {
        {3, "bid", 10.0, 100, "NSDQ"}, {3, "bid", 10.5, 200, "ARCA"}, {4, "ask", 11.0, 5, ""}};
    // The array row {2, "Bid", 9.5, 8} has four elements, so its exchange decodes to the empty
    // string.
    const std::vector<SnapshotEntry> asks = {{1, "bid", 9.0, 7, "IEX"}, {2, "Bid", 9.5, 8, ""}};
    EXPECT_EQ(s, (Snapshot{"ABAT", bids, asks}));
}

// Each row is decoded alone as the single bid. Array rows take their elements in the order
// position, side, price, size, exchange. Map rows take field names or the integer keys 0 to 4 in
// that same order, and keys they don't know are skipped, whatever the shape of their values.
TEST(SnapshotMessage, RowForms) {
    struct Case {
        const char* name;
        Mp row;
        SnapshotEntry expected;
    };
    // Worked values: a negfixint -1 gives position -1, an integer price 101 becomes 101.0, and a
    // 32-bit float 0.5 widens to 0.5. Binary "NSDQ" is accepted where a string is expected, and a
    // row without an exchange gets "".
    const std::vector<Case> cases = {
        {"array of 4", array_of({U(12), S("bid"), F(101.25), Mp().u16(300)}), {12, "bid", 101.25, 300, ""}},
        {"array of 5",
         array_of({Mp().negfixint(-1), S("ask"), U(101), U(1), Mp().bin8("NSDQ")}),
         {-1, "ask", 101.0, 1, "NSDQ"}},
        {"array 16 of 5",
         Mp().array16(5).raw(U(1)).raw(S("")).raw(Mp().f32(0.5f)).raw(U(0)).raw(S("X")),
         {1, "", 0.5, 0, "X"}},
        {"map by fixint keys 0 to 3",
         map_of({{U(0), U(5)}, {U(1), S("ask")}, {U(2), F(10.5)}, {U(3), U(7)}}),
         {5, "ask", 10.5, 7, ""}},
        {"map key 4 is exchange, key 5 skipped",
         map_of({{U(0), U(5)},
                 {U(1), S("ask")},
                 {U(2), F(10.5)},
                 {U(3), U(7)},
                 {U(4), S("EDGX")},
                 {U(5), Mp().fixarray(1).raw(Mp().raw(0xc0))}}),
         {5, "ask", 10.5, 7, "EDGX"}},
        {"map with operation skipped",
         map_of({{S("operation"), Mp().fixmap(1).raw(S("x")).raw(Nil())},
                 {S("position"), U(1)},
                 {S("side"), S("bid")},
                 {S("price"), F(1.0)},
                 {S("size"), U(2)}}),
         {1, "bid", 1.0, 2, ""}},
        {"map without exchange",
         map_of({{S("position"), U(1)}, {S("side"), S("bid")}, {S("price"), F(1.0)}, {S("size"), U(2)}}),
         {1, "bid", 1.0, 2, ""}},
        {"position -1", row_map(-1, "bid", 1.0, 1, ""), {-1, "bid", 1.0, 1, ""}},
        {"price integer 101",
         map_of({{S("position"), U(1)}, {S("side"), S("bid")}, {S("price"), U(101)}, {S("size"), U(2)}}),
         {1, "bid", 101.0, 2, ""}},
        {"size 0", row_map(9, "ask", 1.0, 0, ""), {9, "ask", 1.0, 0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot s = snapshot_of(one_bid(c.row));
        // ASSERT_EQ returns from the whole test body, so a case that does not decode to exactly
        // one bid also skips every case after it.
        ASSERT_EQ(s.bids.size(), 1u);
        EXPECT_EQ(s.bids[0], c.expected);
    }
}

// Each case expects the exact first error text. The message's own field checks run after its
// entries are read: with symbol and bids both gone the symbol is reported, and a bad row is
// reported ahead of a missing symbol.
TEST(SnapshotMessage, Faults) {
    // error is the whole text error_of must return for entries.
    struct Case {
        const char* name;
        Entries entries;
        std::string error;
    };
    // The integer key 1 names bids just as the text "bids" does, so either repeat is a duplicate,
    // and a map, even an empty one, or a text is no list. Array rows report 6 elements and 3 or 0
    // elements with different texts, and a wrong element is reported before the length, as the
    // rows of 2 and 7 show. 2147483648 is one past the int32 maximum and UINT64_MAX exceeds int64.
    // A float size is refused even though an integer price becomes a double, and binary side data
    // is refused when it is not UTF-8.
    const std::vector<Case> cases = {
        {"no asks", drop(snapshot_entries({}, {}), "asks"), "missing field `asks`"},
        {"no symbol and no bids", drop(drop(snapshot_entries({}, {}), "bids"), "symbol"), "missing field `symbol`"},
        {"faulty row and no symbol", drop(one_bid(U(7)), "symbol"),
         "invalid type: integer 7, expected struct SnapshotEntry"},
        {"bids twice", add(snapshot_entries({}, {}), S("bids"), Mp().raw(0xc0)), "duplicate field `bids`"},
        {"bids twice by index", add(snapshot_entries({}, {}), U(1), array_of({U(7)})), "duplicate field `bids`"},
        {"bids nil", set(snapshot_entries({}, {}), "bids", Nil()), "invalid type: nil, expected a sequence"},
        {"asks an empty map", set(snapshot_entries({}, {}), "asks", Mp().fixmap(0)),
         "invalid type: a map, expected a sequence"},
        {"asks a text", set(snapshot_entries({}, {}), "asks", S("[]")),
         "invalid type: text \"[]\", expected a sequence"},
        {"symbol as integer", set(snapshot_entries({}, {}), "symbol", U(1)),
         "invalid type: integer 1, expected a string"},
        {"array row of 6", one_bid(array_of({U(12), S("bid"), F(101.25), Mp().u16(300), S("NSDQ"), U(0)})),
         "invalid length 6, expected 5 elements in sequence"},
        {"array row of 3", one_bid(array_of({U(12), S("bid"), F(101.25)})),
         "invalid length 3, expected struct SnapshotEntry with 5 elements"},
        {"empty array row", one_bid(Mp().fixarray(0)),
         "invalid length 0, expected struct SnapshotEntry with 5 elements"},
        {"array row of 2, second element 7", one_bid(array_of({U(1), U(7)})),
         "invalid type: integer 7, expected a string"},
        {"array row of 7, second element 7", one_bid(array_of({U(1), U(7), F(1.0), U(1), S(""), U(0), U(0)})),
         "invalid type: integer 7, expected a string"},
        {"array row with a nil exchange", one_bid(array_of({U(1), S("bid"), F(1.0), U(1), Nil()})),
         "invalid type: nil, expected a string"},
        {"row integer 7", one_bid(U(7)), "invalid type: integer 7, expected struct SnapshotEntry"},
        {"row nil", one_bid(Nil()), "invalid type: nil, expected struct SnapshotEntry"},
        {"row text", one_bid(S("row")), "invalid type: text \"row\", expected struct SnapshotEntry"},
        {"row extension", one_bid(Mp().fixext(1, "ab")),
         "invalid type: an extension value, expected struct SnapshotEntry"},
        {"row map without side and size", one_bid(map_of({{S("position"), U(1)}, {S("price"), F(1.0)}})),
         "missing field `side`"},
        {"row map with exchange nil",
         one_bid(map_of({{S("position"), U(1)},
                         {S("side"), S("bid")},
                         {S("price"), F(1.0)},
                         {S("size"), U(1)},
                         {S("exchange"), Nil()}})),
         "invalid type: nil, expected a string"},
        {"row map side twice", one_bid(map_of({{S("side"), S("bid")}, {U(1), S("ask")}})), "duplicate field `side`"},
        {"row map position 2147483648",
         one_bid(map_of(
             {{S("position"), Mp().u32(2147483648u)}, {S("side"), S("bid")}, {S("price"), F(1.0)}, {S("size"), U(1)}})),
         "invalid value: integer 2147483648, expected int32"},
        {"row map size 1.5",
         one_bid(map_of({{S("position"), U(1)}, {S("side"), S("bid")}, {S("price"), F(1.0)}, {S("size"), F(1.5)}})),
         "invalid type: float 1.5, expected int64"},
        {"row map size above int64",
         one_bid(map_of(
             {{S("position"), U(1)}, {S("side"), S("bid")}, {S("price"), F(1.0)}, {S("size"), Mp().u64(UINT64_MAX)}})),
         "invalid value: integer 18446744073709551615, expected int64"},
        {"row map price as text",
         one_bid(map_of({{S("position"), U(1)}, {S("side"), S("bid")}, {S("price"), S("1")}, {S("size"), U(1)}})),
         "invalid type: text \"1\", expected double"},
        {"row map side not UTF-8",
         one_bid(
             map_of({{S("position"), U(1)}, {S("side"), Mp().bin8("\xfe")}, {S("price"), F(1.0)}, {S("size"), U(1)}})),
         "invalid value: binary data, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is compared whole, so any change in the decoder's wording fails here, with
        // SCOPED_TRACE naming the case.
        EXPECT_EQ(error_of(c.entries), c.error);
    }
}

// Row map keys other than field names and the accepted small unsigned integers are refused as
// field identifiers, each described by its kind. The value 0 written as uint 16 or uint 32 is
// refused even though U(0) is a valid index key in RowForms, so the key's encoding decides, not
// only its number.
TEST(SnapshotMessage, RowMapKeyForms) {
    struct Case {
        const char* name;
        Mp key;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"nil", Nil(), "nil"},
        {"boolean", Mp().boolean(false), "boolean false"},
        {"float", Mp().f32(1.5f), "float 1.5"},
        {"negative fixint", Mp().negfixint(-3), "integer -3"},
        {"int 16", Mp().i16(2), "integer 2"},
        {"uint 16", Mp().u16(0), "integer 0"},
        {"uint 32", Mp().u32(0), "integer 0"},
        {"array", Mp().fixarray(0), "an array"},
        {"map", Mp().fixmap(1).raw(U(0)).raw(U(1)), "a map"},
        {"extension", Mp().ext8(2, "q"), "an extension value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad key sits after a valid position and before side, so the error comes from the key
        // itself rather than from the missing price and size.
        const Mp row = map_of({{S("position"), U(1)}, {c.key, U(1)}, {S("side"), S("bid")}});
        EXPECT_EQ(error_of(one_bid(row)), "invalid type: " + c.description + ", expected field identifier");
    }
}

// 500 good bids and one ask whose price is text give only the ask's error; no partial Snapshot is
// returned.
TEST(SnapshotMessage, OneBadRowLosesTheWholeMessage) {
    std::vector<Mp> bids;
    // Row k has position k and price 10.0 + k, so the last row, k = 499, has price 509.0.
    for (int k = 0; k < 500; ++k) bids.push_back(row_map(k, "bid", 10.0 + k, 100, "NSDQ"));
    const Mp bad_ask =
        map_of({{S("position"), U(1)}, {S("side"), S("ask")}, {S("price"), S("11.0")}, {S("size"), U(1)}});
    EXPECT_EQ(error_of(snapshot_entries(bids, {bad_ask})), "invalid type: text \"11.0\", expected double");
    // The same 500 rows with a good ask all arrive, in order.
    const Snapshot s = snapshot_of(snapshot_entries(bids, {row_map(1, "ask", 11.0, 1, "")}));
    ASSERT_EQ(s.bids.size(), 500u);
    EXPECT_EQ(s.bids[499], (SnapshotEntry{499, "bid", 509.0, 100, "NSDQ"}));
    EXPECT_EQ(s.asks.size(), 1u);
}

// Array rows and map rows may alternate within one list. The four-element array gets exchange "",
// while the five-element one keeps "B".
TEST(SnapshotMessage, RowsMayMixForms) {
    const Snapshot s =
        snapshot_of(snapshot_entries({array_of({U(1), S("bid"), F(1.0), U(1)}), row_map(2, "bid", 2.0, 2, "A"),
                                      array_of({U(3), S("bid"), F(3.0), U(3), S("B")})},
                                     {}));
    const std::vector<SnapshotEntry> bids = {{1, "bid", 1.0, 1, ""}, {2, "bid", 2.0, 2, "A"}, {3, "bid", 3.0, 3, "B"}};
    EXPECT_EQ(s.bids, bids);
}

}  // namespace
}  // namespace kestrune::l2
