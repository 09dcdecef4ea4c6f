// The envelope map: "seq", the "type" tag, key forms, the nesting budget, truncation and the order in
// which faults are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "l2/messages.hpp"

namespace kestrune::l2 {
namespace {

using namespace testing;

// Checks how the msgpack envelope decoder turns a map into a `seq` and one of seven message kinds
// chosen by the `type` tag, and the exact error text it gives for each fault. Each test builds an
// entry list or raw payload with the fixture builders, passes it to `decode` or `error_of`, and
// compares the resulting envelope or error string; `error_of` gives "ok" on success. The two
// end-of-input texts tell apart running out where a marker byte was due and running out inside a
// value's length or body. The tests also fix the nesting limit, the ignoring of unknown keys and
// bytes after the map, and which fault is reported when several are present.
const std::string kMarkerRead = "IO error while reading marker: unexpected end of payload";
// Expected when the input ends after a marker, inside a length, type byte or body; kMarkerRead is
// expected when it ends where the next marker should start.
const std::string kDataRead = "IO error while reading data: unexpected end of payload";

// The kind-specific fields that `depth_entries()` decodes to; its `seq` of 42 is carried by the
// envelope, not by Depth.
Depth expected_depth() { return Depth{"ABAT", 3, 1, "bid", 101.25, 300, "NSDQ"}; }

TEST(Envelope, DepthDecodesWithEveryField) {
    auto r = decode(depth_entries());
    ASSERT_TRUE(r.ok()) << r.error().text;
    // 42 is the `seq` that `depth_entries()` places in its first entry.
    EXPECT_EQ(r->seq, 42u);
    // Wrapping in L2Message compares both the chosen variant and every field.
    EXPECT_EQ(r->message, L2Message(expected_depth()));
}

TEST(Envelope, KeyOrderNeverMatters) {
    const Entries base = depth_entries();
    // "seq" last and "type" first; "seq" in the middle; everything reversed.
    Entries seq_last(base.begin() + 1, base.end());
    // base[0] is the `seq` entry, so this list starts with `type` and ends with `seq`.
    seq_last.push_back(base[0]);
    Entries seq_middle = seq_last;
    // Moves the first four entries to the back, so `seq` ends up four places before the end rather
    // than at either edge.
    std::rotate(seq_middle.begin(), seq_middle.begin() + 4, seq_middle.end());
    Entries reversed(base.rbegin(), base.rend());
    for (const Entries& e : {seq_last, seq_middle, reversed}) {
        auto r = decode(e);
        ASSERT_TRUE(r.ok()) << r.error().text;
        // The whole envelope is compared, so no ordering may change the seq or any field.
        EXPECT_EQ(r.value(), (L2Envelope{42, expected_depth()}));
    }
}

TEST(Envelope, BytesAfterTheEnvelopeAreNeverRead) {
    const Mp one = map_of(depth_entries());
    Mp two = one;
    // A complete second envelope with a different kind and seq 43 follows the first; decoding must
    // still yield seq 42 and the depth message.
    two.raw(map_of(set(trade_entries(), "seq", U(43))));
    Mp garbage = one;
    // 0xc1 is the reserved marker, which fails wherever it is read, so a success here shows
    // decoding stopped at the end of the first map.
    garbage.raw(0xc1).raw(0xdb).raw(0xff);
    for (const Mp& m : {two, garbage}) {
        auto r = decode(m);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(r.value(), (L2Envelope{42, expected_depth()}));
    }
}

TEST(Envelope, SeqForms) {
    struct Case {
        const char* name;
        Mp value;
        std::string error;  // empty: decodes to `seq`
        // Only checked when `error` is empty; error cases put 0 here.
        std::uint64_t seq;
    };
    const std::vector<Case> cases = {
        {"positive fixint", U(5), "", 5},
        {"uint 8", Mp().u8(200), "", 200},
        {"uint 16", Mp().u16(65535), "", 65535},
        {"uint 32", Mp().u32(70000), "", 70000},
        {"largest uint 64", Mp().u64(UINT64_MAX), "", UINT64_MAX},
        {"int 8 zero", Mp().i8(0), "", 0},
        {"int 64 positive", Mp().i64(INT64_MAX), "", static_cast<std::uint64_t>(INT64_MAX)},
        {"negative fixint", Mp().negfixint(-1), "invalid value: integer -1, expected uint64", 0},
        {"int 64 negative", Mp().i64(INT64_MIN), "invalid value: integer -9223372036854775808, expected uint64", 0},
        {"nil", Nil(), "invalid type: nil, expected uint64", 0},
        {"boolean", Mp().boolean(true), "invalid type: boolean true, expected uint64", 0},
        {"float", F(1.5), "invalid type: float 1.5, expected uint64", 0},
        {"float 32", Mp().f32(2.0f), "invalid type: float 2.0, expected uint64", 0},
        {"one-character text", S("1"), "wrong msgpack marker fixstr(1)", 0},
        {"str 8", Mp().str8("12"), "wrong msgpack marker str 8", 0},
        {"bin 8", Mp().bin8("12"), "wrong msgpack marker bin 8", 0},
        {"fixarray", Mp().fixarray(0), "wrong msgpack marker fixarray(0)", 0},
        {"map 16", Mp().map16(0), "wrong msgpack marker map 16", 0},
        {"fixext", Mp().fixext(1, "a"), "wrong msgpack marker fixext 1", 0},
        {"ext 8", Mp().ext8(1, "abc"), "wrong msgpack marker ext 8", 0},
        {"reserved byte", Mp().raw(0xc1), "wrong msgpack marker reserved", 0},
        // The marker alone decides: a str 8 whose length byte is missing is still the marker text.
        {"str 8 marker only", Mp().raw(0xd9), "wrong msgpack marker str 8", 0},
        {"uint 16 cut short", Mp().raw(0xcd).raw(0x01), kDataRead, 0},
    };
    // Every non-negative integer form is accepted, including int 8 and int 64, while a negative
    // integer fails as a value and other scalars fail as a type naming the value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "seq" last, so that every other byte of the payload is complete.
        Entries e = drop(depth_entries(), "seq");
        e.push_back({S("seq"), c.value});
        auto r = decode(e);
        // An empty expected error marks a case that must decode to `c.seq`.
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(r->seq, c.seq);
        } else {
            ASSERT_FALSE(r.ok());
            // Strings, binaries, containers, extensions and the reserved byte fail on the marker
            // alone, before any length or body is read.
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

TEST(Envelope, SeqAsBinaryKeyCountsAsSeq) {
    Entries e = drop(depth_entries(), "seq");
    // A bin 8 key with the bytes of "seq" names the same field as a text key.
    e.push_back({Mp().bin8("seq"), U(77)});
    auto r = decode(e);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->seq, 77u);
    // Adding a str 8 "seq" as well gives a duplicate, so the text form and the binary form of the
    // key are treated as one field.
    e.push_back({Mp().str8("seq"), U(78)});
    EXPECT_EQ(error_of(e), "duplicate field `seq`");
}

// Every kind through every tag form that selects it.
TEST(Envelope, TagFormsSelectTheKind) {
    // Order matters: entry k must be the kind whose variant index in L2Message is k, which is also
    // the integer tag that selects it.
    const std::vector<Entries> kinds = {depth_entries(),         trade_entries(),          rt_volume_entries(),
                                        contract_info_entries(), snapshot_entries({}, {}), depth_status_entries(),
                                        luld_entries()};
    const char* names[] = {"depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
    // k is a uint8_t so that `U(k)` and `Mp().u8(k)` build the small integer forms; the seven
    // kinds fit well inside its range.
    for (std::uint8_t k = 0; k < kinds.size(); ++k) {
        // Names are tried as fixstr, str 8, bin 8 and bin 32, and indices as positive fixint, uint
        // 8 and uint 64.
        for (const Mp& tag : {S(names[k]), Mp().str8(names[k]), Mp().bin8(names[k]), Mp().bin32(names[k]), U(k),
                              Mp().u8(k), Mp().u64(k)}) {
            // The tag's encoded size tells the forms apart in a failure, since the name alone
            // repeats for all seven.
            SCOPED_TRACE(std::string(names[k]) + " tag bytes " + std::to_string(tag.size()));
            auto r = decode(set(kinds[k], "type", tag));
            ASSERT_TRUE(r.ok()) << r.error().text;
            // The decoded variant's index must equal the tag's position in the list.
            EXPECT_EQ(r->message.index(), k);
        }
    }
}

TEST(Envelope, TagFaults) {
    // The kind names in tag-index order, as the decoder lists them after an unknown name.
    const std::string names =
        "one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";
    struct Case {
        const char* name;
        Mp tag;
        std::string error;
    };
    // Only some integer widths count as an index: uint 16, uint 32, int 8 and int 64 fail as a
    // type even for 0 or 1, while fixint, uint 8 and uint 64 are checked against the range 0 to 6.
    // Names are matched case-sensitively; invalid UTF-8 in a name becomes U+FFFD in the message.
    const std::vector<Case> cases = {
        {"uint 16 zero", Mp().u16(0), "invalid type: integer 0, expected variant identifier"},
        {"uint 32 zero", Mp().u32(0), "invalid type: integer 0, expected variant identifier"},
        {"int 8 zero", Mp().i8(0), "invalid type: integer 0, expected variant identifier"},
        {"int 64 one", Mp().i64(1), "invalid type: integer 1, expected variant identifier"},
        {"float zero", F(0.0), "invalid type: float 0.0, expected variant identifier"},
        {"negative fixint", Mp().negfixint(-1), "invalid type: integer -1, expected variant identifier"},
        {"nil", Nil(), "invalid type: nil, expected variant identifier"},
        {"boolean", Mp().boolean(false), "invalid type: boolean false, expected variant identifier"},
        {"array", Mp().fixarray(1).fixint(0), "invalid type: an array, expected variant identifier"},
        {"map", Mp().fixmap(0), "invalid type: a map, expected variant identifier"},
        {"extension", Mp().fixext(3, "ab"), "invalid type: an extension value, expected variant identifier"},
        {"index 7", U(7), "invalid value: integer 7, expected variant index 0 <= i < 7"},
        {"uint 64 index 7", Mp().u64(7), "invalid value: integer 7, expected variant index 0 <= i < 7"},
        {"uint 8 index 255", Mp().u8(255), "invalid value: integer 255, expected variant index 0 <= i < 7"},
        {"capitalised name", S("Depth"), "unknown variant `Depth`, expected " + names},
        {"empty name", S(""), "unknown variant ``, expected " + names},
        {"binary name with a bad byte", Mp().bin8("de\xffpth"),
         "unknown variant `de\xEF\xBF\xBDpth`, expected " + names},
        {"cut sequence", Mp().str8("luld\xe2\x82"), "unknown variant `luld\xEF\xBF\xBD`, expected " + names},
        // Outside text reaches a log line: control characters are escaped, never written raw.
        {"control characters", S("a\nb\x1b[2J\xc2\x85"), "unknown variant `a\\nb\\u001b[2J\\u0085`, expected " + names},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tag replaces the valid "depth" in an otherwise complete depth payload, so each error
        // comes from the tag alone.
        EXPECT_EQ(error_of(set(depth_entries(), "type", c.tag)), c.error);
    }
}

TEST(Envelope, MissingAndRepeatedKeys) {
    struct Case {
        const char* name;
        Entries entries;
        std::string error;
    };
    // Keys are matched exactly, so "Seq" and "Type" are unknown keys, and `seq` is reported
    // missing before `type` when both are absent, including for an empty map. A bin 8 "type"
    // clashes with a text "type" already present.
    const std::vector<Case> cases = {
        {"no seq", drop(depth_entries(), "seq"), "missing field `seq`"},
        {"Seq capitalised is just an unknown key", add(drop(depth_entries(), "seq"), S("Seq"), U(1)),
         "missing field `seq`"},
        {"neither seq nor type", drop(drop(depth_entries(), "seq"), "type"), "missing field `seq`"},
        {"no type", drop(depth_entries(), "type"), "missing field `type`"},
        {"Type capitalised", add(drop(depth_entries(), "type"), S("Type"), S("depth")), "missing field `type`"},
        {"seq twice", add(depth_entries(), S("seq"), U(43)), "duplicate field `seq`"},
        {"type twice", add(depth_entries(), S("type"), S("depth")), "duplicate field `type`"},
        {"type as binary twice", add(depth_entries(), Mp().bin8("type"), S("trade")), "duplicate field `type`"},
        {"empty map", {}, "missing field `seq`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.entries), c.error);
    }
}

TEST(Envelope, PayloadThatIsNoMap) {
    struct Case {
        const char* name;
        Mp payload;
        std::string error;
    };
    // Anything but a map at the top fails as a type, except that an empty payload, a reserved
    // byte, invalid UTF-8 in text and a cut body fail earlier. UTF-8 faults give the byte position
    // and sequence length; the encoded surrogate is rejected at its first byte. The 1e21 float is
    // printed in full decimal with a trailing ".0".
    const std::vector<Case> cases = {
        {"empty", Mp(), kMarkerRead},
        {"array", array_of({U(42), S("depth")}), "invalid type: an array, expected struct L2Envelope"},
        {"nil", Nil(), "invalid type: nil, expected struct L2Envelope"},
        {"integer", Mp().i16(-300), "invalid type: integer -300, expected struct L2Envelope"},
        {"float", F(1e21), "invalid type: float 1000000000000000000000.0, expected struct L2Envelope"},
        {"text", S("hi \"x\"\n"), "invalid type: text \"hi \\\"x\\\"\\n\", expected struct L2Envelope"},
        {"binary", Mp().bin8("\xff"), "invalid type: binary data, expected struct L2Envelope"},
        {"extension", Mp().ext8(5, "abc"), "invalid type: an extension value, expected struct L2Envelope"},
        {"reserved byte", Mp().raw(0xc1), "wrong msgpack marker reserved"},
        {"text with a stray continuation byte", S("ab\x80"),
         "string found to be invalid utf8: invalid sequence of 1 byte at position 2"},
        {"text with a broken three-byte sequence",
         S("\xe2\x82"
           "a"),
         "string found to be invalid utf8: invalid sequence of 2 bytes at position 0"},
        {"text ending inside a sequence", S("abc\xf0\x9f\x98"),
         "string found to be invalid utf8: incomplete sequence at position 3"},
        {"text with a surrogate", S("\xed\xa0\x80"),
         "string found to be invalid utf8: invalid sequence of 1 byte at position 0"},
        {"text cut short", Mp().raw(0xa5).raw('a'), kDataRead},
        {"map 16 cut inside its count", Mp().raw(0xde).raw(0x00), kDataRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.payload), c.error);
    }
}

TEST(Envelope, KeysThatAreContainers) {
    struct Case {
        const char* name;
        Mp key;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"array", Mp().fixarray(1).raw(U(1)), "invalid type: an array, expected field identifier"},
        {"map 32", Mp().map32(0), "invalid type: a map, expected field identifier"},
        {"extension", Mp().fixext(1, "x"), "invalid type: an extension value, expected field identifier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Entries e = depth_entries();
        // Position 2 falls after `seq` and `type`, which the depth list holds first, so the key is
        // reached after both are known.
        e.insert(e.begin() + 2, Kv{c.key, U(1)});
        EXPECT_EQ(error_of(e), c.error);
        // The key fails at once, before anything of the message is looked at.
        EXPECT_EQ(error_of(drop(drop(e, "seq"), "type")), c.error);
    }
}

TEST(Envelope, UnknownKeysAreKeptWhateverTheirForm) {
    // Scalar keys of every form pass the envelope and are ignored by the kind when they name nothing.
    Entries e = depth_entries();
    // The value under an unknown key may hold arrays, maps, nil and extensions; it is read through
    // and dropped.
    e = add(e, S("Price"), Mp().fixarray(2).raw(Nil()).raw(Mp().fixmap(1).raw(S("a")).raw(Mp().fixext(1, "z"))));
    // The index key 7 names no depth field, so it is ignored like an unknown name.
    e = add(e, U(7), Mp().bin16("whatever"));
    // A uint 64 index key and an ext 32 value with a negative type are ignored as well.
    e = add(e, Mp().u64(99), Mp().ext32(-1, "body"));
    auto r = decode(e);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->message, L2Message(expected_depth()));
}

// A value `levels` containers deep under an unknown key; the envelope map is level 1.
Mp nested_arrays(int levels, bool ext_inside) {
    // Each fixarray(1) header opens one more level, so with the envelope map at level 1 and the
    // value under one of its keys, the innermost item sits at level levels + 2.
    Mp m;
    for (int k = 0; k < levels; ++k) m.fixarray(1);
    // An extension counts as a container level of its own, while nil adds no level.
    if (ext_inside) {
        m.fixext(1, "x");
    } else {
        m.nil();
    }
    return m;
}

TEST(Envelope, NestingBudget) {
    struct Case {
        const char* name;
        Mp value;
        bool fits;
    };
    // Levels up to 1023 fit and level 1024 fails: 1022 arrays reach level 1023, 1023 arrays reach
    // 1024, and 1021 arrays with an extension inside put the extension at 1023.
    const std::vector<Case> cases = {
        {"arrays to level 1023", nested_arrays(1022, false), true},
        {"arrays to level 1024", nested_arrays(1023, false), false},
        {"extension at level 1023", nested_arrays(1021, true), true},
        {"extension at level 1024", nested_arrays(1022, true), false},
        {"empty array at level 1024",
         [] {
             // Swapping the final nil for 0x90 gives 1023 nested arrays with nothing in the last
             // one, which must still fail: a level is counted when a container opens, not when an
             // element is read.
             Mp m = nested_arrays(1022, false);
             std::vector<std::uint8_t> b = m.bytes();
             b.back() = 0x90;  // the innermost nil becomes an empty array
             return Mp().raw(b);
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Entries e = add(depth_entries(), S("deep"), c.value);
        // "depth limit exceeded" is the only failure text expected; every case that fits must
        // decode fully.
        EXPECT_EQ(error_of(e), c.fits ? "ok" : "depth limit exceeded");
    }
}

TEST(Envelope, NestingLevelsAreGivenBack) {
    // Many siblings each 1000 deep: only the depth of one path counts, not the total.
    Mp deep;
    // The three siblings sit at level 2 of the value, so each reaches about level 1002 while their
    // levels together far exceed the 1023 limit.
    deep.fixarray(3);
    for (int k = 0; k < 3; ++k) deep.raw(nested_arrays(1000, false));
    Mp maps;
    // 1021 nested one-entry maps under "maps" occupy levels 2 to 1022, so the extension inside
    // lands exactly on level 1023.
    for (int k = 0; k < 1021; ++k) maps.fixmap(1).raw(S("k"));
    maps.fixext(2, "x");
    Entries e = add(add(depth_entries(), S("deep"), deep), S("maps"), maps);
    // Both deep values in one payload still fit, since each level is released when its container
    // closes.
    EXPECT_EQ(error_of(e), "ok");
}

TEST(Envelope, DeclaredCountsAreNotTrusted) {
    struct Case {
        const char* name;
        Mp payload;
    };
    Mp huge_map;
    // Each payload declares far more entries or elements than it holds and then ends; the expected
    // result is the ordinary end-of-input error, not a failure from the declared size.
    huge_map.map32(0xffffffffu).raw(S("seq")).raw(U(1));
    Mp huge_array_value;
    huge_array_value.fixmap(3).raw(S("seq")).raw(U(1)).raw(S("x")).array32(0xffffffffu).raw(U(1));
    Mp huge_map_value;
    huge_map_value.fixmap(2).raw(S("seq")).raw(U(1)).raw(S("x")).map32(0xffffffffu);
    Mp short_envelope;
    // Ten entries are declared but only `seq` and `type` follow, so the input ends where the third
    // key's marker should be.
    short_envelope.fixmap(10).raw(S("seq")).raw(U(1)).raw(S("type")).raw(S("depth"));
    const std::vector<Case> cases = {
        {"map 32 of 4294967295 entries holding one", huge_map},
        {"kept array 32 of 4294967295 elements", huge_array_value},
        {"kept map 32 of 4294967295 entries", huge_map_value},
        {"fixmap of 10 holding 2", short_envelope},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.payload), kMarkerRead);
    }
    // The same holds for a kind's own array: a bids array 32 of 4294967295 rows holding one row.
    Entries rows = set(snapshot_entries({}, {}), "bids", Mp().array32(0xffffffffu).raw(row_map(1, "bid", 1.0, 1, "")));
    EXPECT_EQ(error_of(rows), kMarkerRead);
}

TEST(Envelope, ReservedByteInsideAnIgnoredValue) {
    // An ignored value is still parsed, so a reserved byte inside it or as the whole value fails
    // decoding.
    Entries e = add(depth_entries(), S("ignored"), Mp().fixarray(2).raw(U(1)).raw(0xc1));
    EXPECT_EQ(error_of(e), "wrong msgpack marker reserved");
    EXPECT_EQ(error_of(add(depth_entries(), S("ignored"), Mp().raw(0xc1))), "wrong msgpack marker reserved");
    // As a key as well.
    Mp m;
    // The reserved byte is the second key here, with `type` never given; the marker fault wins
    // over the missing field.
    m.fixmap(2).raw(S("seq")).raw(U(1)).raw(0xc1).raw(U(1));
    EXPECT_EQ(error_of(m), "wrong msgpack marker reserved");
}

TEST(Envelope, TruncatedInsideValues) {
    struct Case {
        const char* name;
        Mp value;
        std::string error;
    };
    // Cuts inside a scalar's length or body end in the data read error; a container missing an
    // element or value ends in the marker read error, as does a value missing outright.
    const std::vector<Case> cases = {
        {"uint 16 with one byte", Mp().raw(0xcd).raw(0x01), kDataRead},
        {"float 64 with four bytes", Mp().raw(0xcb).raw(0).raw(0).raw(0).raw(0), kDataRead},
        {"str 16 length cut", Mp().raw(0xda).raw(0x00), kDataRead},
        {"str 8 body longer than the rest", Mp().raw(0xd9).raw(0x40).raw('a'), kDataRead},
        {"bin 32 body longer than the rest", Mp().raw(0xc6).raw(0xff).raw(0xff).raw(0xff).raw(0xff), kDataRead},
        {"ext 16 type byte missing", Mp().raw(0xc8).raw(0x00).raw(0x01), kDataRead},
        {"fixext 4 body cut", Mp().raw(0xd6).raw(0x01).raw('a'), kDataRead},
        {"array with elements missing", Mp().fixarray(3).raw(U(1)), kMarkerRead},
        {"map with a value missing", Mp().fixmap(1).raw(S("k")), kMarkerRead},
        {"nothing at all", Mp(), kMarkerRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cut value is the last thing in the payload.
        Mp m = map_of(depth_entries());
        // Works on raw bytes because the entry count of a fixmap sits in the low four bits of its
        // first byte.
        std::vector<std::uint8_t> b = m.bytes();
        // Adding one is safe only because the depth map has fewer than 15 entries, so the count
        // stays inside the fixmap range.
        b[0] = static_cast<std::uint8_t>(b[0] + 1);  // one more entry in the fixmap
        // The extra entry the count now promises is the "cut" key and the truncated value, which
        // ends the payload.
        Mp payload = Mp().raw(b).raw(S("cut")).raw(c.value);
        EXPECT_EQ(error_of(payload), c.error);
    }
}

// Every kind, one snapshot whose rows come as a map and as arrays with binary, float 32 and uint
// 32 forms, and one payload using the widest encodings.
std::vector<Mp> valid_payloads() {
    std::vector<Mp> all;
    for (const Entries& e :
         {depth_entries(), trade_entries(), rt_volume_entries(), contract_info_entries(), depth_status_entries(),
          luld_entries(),
          snapshot_entries({row_map(1, "bid", 10.5, 100, "NSDQ"), array_of({U(2), S("bid"), F(10.25), U(5)})},
                           {array_of({U(1), Mp().bin8("ask"), Mp().f32(10.75f), Mp().u32(70000), S("ARCA")})})}) {
        all.push_back(map_of(e));
    }
    Mp wide;
    // Map 32, str 32 and str 16 keys, a uint 64 seq and a uint 8 tag 5, which selects
    // `depth_status` by its index in the name list.
    wide.map32(4).raw(Mp().str32("seq")).raw(Mp().u64(1)).raw(Mp().str16("type")).raw(Mp().u8(5));
    // A bin 16 key with a str 32 value, then an integer key 1 with a bin 32 value.
    wide.raw(Mp().bin16("symbol")).raw(Mp().str32("ABAT")).raw(U(1)).raw(Mp().bin32("status"));
    all.push_back(wide);
    return all;
}

TEST(Envelope, EveryStrictPrefixOfAValidPayloadIsAnEndOfInput) {
    for (const Mp& m : valid_payloads()) {
        // Each payload must decode in full, so any failure below comes from cutting it.
        ASSERT_EQ(error_of(m), "ok");
        const auto& b = m.bytes();
        for (std::size_t n = 0; n < b.size(); ++n) {
            SCOPED_TRACE(n);
            // n runs from 0, so the empty payload is included and the full payload never is.
            const std::string e = error_of(Mp().raw(std::span<const std::uint8_t>(b.data(), n)));
            // No cut may yield a type, missing-field or other fault: running out of input is
            // reported as such wherever it happens.
            EXPECT_TRUE(e == kMarkerRead || e == kDataRead) << e;
        }
    }
}

// When several faults are present, the first in the fixed order wins.
TEST(Envelope, FaultOrder) {
    const Mp bad_key = Nil();
    struct Case {
        const char* name;
        Entries entries;
        std::string error;
    };
    // Faults in how the map is encoded beat missing fields, which are checked only at its end, and
    // a duplicate `seq` is reported as soon as it is read. A missing `seq` outranks every tag
    // fault, and a tag fault outranks later keys and fields. Within the kind, the first faulty
    // entry wins, and a missing field is reported only after all entries have been read.
    const std::vector<Case> cases = {
        {"encoding fault after a missing seq and type",
         add(drop(drop(depth_entries(), "seq"), "type"), S("x"), Mp().raw(0xc1)), "wrong msgpack marker reserved"},
        {"second seq before an encoding fault", add(add(depth_entries(), S("seq"), U(1)), S("x"), Mp().raw(0xc1)),
         "duplicate field `seq`"},
        {"container key before a bad seq",
         [] {
             Entries e = drop(depth_entries(), "seq");
             // An empty array as the first key fails before the negative `seq` at the end is read.
             e.insert(e.begin(), Kv{Mp().fixarray(0), U(1)});
             e.push_back({S("seq"), Mp().negfixint(-1)});
             return e;
         }(),
         "invalid type: an array, expected field identifier"},
        {"missing seq before a second type", add(drop(depth_entries(), "seq"), S("type"), S("trade")),
         "missing field `seq`"},
        {"missing seq before an unknown tag", set(drop(depth_entries(), "seq"), "type", S("nope")),
         "missing field `seq`"},
        {"bad first tag before a second tag", add(set(depth_entries(), "type", S("nope")), S("type"), S("depth")),
         "unknown variant `nope`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, "
         "`depth_status`, `luld`"},
        {"second tag before a bad field", add(set(depth_entries(), "price", Nil()), S("type"), S("depth")),
         "duplicate field `type`"},
        {"bad tag before a bad key", add(set(depth_entries(), "type", U(9)), bad_key, U(1)),
         "invalid value: integer 9, expected variant index 0 <= i < 7"},
        {"missing type before a bad key", add(drop(depth_entries(), "type"), bad_key, U(1)), "missing field `type`"},
        {"bad key before a missing field", add(drop(depth_entries(), "symbol"), bad_key, U(1)),
         "invalid type: nil, expected field identifier"},
        {"bad value before a later duplicate", add(set(depth_entries(), "price", S("x")), S("symbol"), S("A")),
         "invalid type: text \"x\", expected double"},
        {"duplicate before a later bad value",
         [] {
             Entries e = set(depth_entries(), "price", S("x"));
             // Inserted before `price`, so the repeated `symbol` is met before the bad price
             // value.
             e.insert(e.begin() + 3, Kv{U(0), S("A")});  // index 0 names "symbol" again
             return e;
         }(),
         "duplicate field `symbol`"},
        {"bad value before a missing field", set(drop(depth_entries(), "symbol"), "size", F(1.0)),
         "invalid type: float 1.0, expected int64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.entries), c.error);
    }
}

TEST(Envelope, KindKeyForms) {
    struct Case {
        const char* name;
        Mp key;
        std::string description;
    };
    // Nil, boolean, float, negative and fixed-width integer keys cannot name a field; each is
    // rejected by the kind, not by the envelope.
    const std::vector<Case> cases = {
        {"nil", Nil(), "nil"},
        {"true", Mp().boolean(true), "boolean true"},
        {"1.5", F(1.5), "float 1.5"},
        {"-1", Mp().negfixint(-1), "integer -1"},
        {"int 8 one", Mp().i8(1), "integer 1"},
        {"uint 16", Mp().u16(1), "integer 1"},
        {"uint 32", Mp().u32(2), "integer 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With `type` present the kind rejects the key and names its form.
        EXPECT_EQ(error_of(add(depth_entries(), c.key, U(1))),
                  "invalid type: " + c.description + ", expected field identifier");
        // Without `type` no kind reads the key, so only the missing tag is reported.
        EXPECT_EQ(error_of(add(drop(depth_entries(), "type"), c.key, U(1))), "missing field `type`");
    }
}

}  // namespace
}  // namespace kestrune::l2

namespace kestrune::l2 {
namespace {

using namespace testing;

// Past the first few entries the reader keeps only entries that can still matter; padding a payload
// with ignored entries must never change what it decodes to.
TEST(Envelope, ManyEntriesDecodeLikeFew) {
    // Each case mixes duplicates, bad tags, bad keys or missing fields of one kind with keys of
    // other kinds, so padding must keep both successes and failures exactly as they were.
    const std::vector<Entries> cases = {
        depth_entries(),
        add(add(depth_entries(), S("symbol"), S("B")), S("symbol"), Nil()),
        add(add(depth_entries(), U(0), S("B")), S("symbol"), S("C")),
        add(add(depth_entries(), S("type"), S("trade")), S("type"), U(9)),
        add(add(drop(depth_entries(), "type"), Nil(), U(1)), Mp().boolean(true), U(2)),
        add(add(depth_entries(), Mp().u16(1), U(1)), F(1.5), U(2)),
        add(add(add(add(depth_entries(), S("bids"), Nil()), S("bids"), Nil()), S("bids"), Nil()), S("limit_up"), U(1)),
        add(add(add(luld_entries(), S("indicator"), Nil()), S("indicator"), U(1)), U(3), S("x")),
        add(add(add(trade_entries(), U(6), Nil()), U(6), Nil()), U(6), Nil()),
        add(add(add(drop(trade_entries(), "exchange"), U(4), S("A")), U(4), S("B")), U(4), Nil()),
        add(add(add(snapshot_entries({}, {}), S("asks"), Nil()), S("asks"), Nil()), S("asks"), Nil()),
        add(add(drop(drop(depth_status_entries(), "message"), "symbol"), U(0), S("X")), U(1), S("m")),
    };
    // Twelve keys named prefix plus index, such as "a0" to "a11", taking the uint 64 value 7 at
    // even indices and the array [nil, 1] at odd ones.
    auto pad = [](std::string_view prefix) {
        Entries p;
        for (int k = 0; k < 12; ++k) {
            p.push_back({S(std::string(prefix) + std::to_string(k)), k % 2 ? array_of({Nil(), U(1)}) : Mp().u64(7)});
        }
        return p;
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        const Entries& base = cases[n];
        // The unpadded result is the reference, whether it is an envelope or an error.
        const DecodeResult want = decode(base);
        const Entries front = pad("a");
        const Entries back = pad("z");
        Entries padded_front = front;
        padded_front.insert(padded_front.end(), base.begin(), base.end());
        Entries padded_both = padded_front;
        padded_both.insert(padded_both.end(), back.begin(), back.end());
        Entries padded_middle = base;
        // Pads the middle of the base list, at index size / 2 rounded down.
        padded_middle.insert(padded_middle.begin() + static_cast<std::ptrdiff_t>(base.size() / 2), back.begin(),
                             back.end());
        // Repeats that no kind reads fill the list with entries that are skipped too.
        Entries repeated = base;
        // Forty "Seq" entries go in front, each an unknown key that no kind reads.
        for (int k = 0; k < 40; ++k) repeated.insert(repeated.begin(), Kv{S("Seq"), U(1)});
        for (const Entries& e : {padded_front, padded_both, padded_middle, repeated}) {
            const DecodeResult got = decode(e);
            // On a mismatch this prints the one error text that exists.
            ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().text : got.error().text);
            if (want.ok()) {
                EXPECT_EQ(got.value(), want.value());
            } else {
                // Failures must match in their exact text, so padding may not change which fault
                // is reported first.
                EXPECT_EQ(got.error().text, want.error().text);
            }
        }
    }
}

}  // namespace
}  // namespace kestrune::l2
