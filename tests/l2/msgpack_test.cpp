// The MessagePack primitives under the envelope reader: every marker, value descriptions, UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "l2/msgpack.hpp"
#include "mp_builder.hpp"

namespace kestrune::l2::mp {
namespace {

using testing::Mp;

// Each case encodes one value and checks its kind, its description and that head stopped exactly
// at the end of the input.
TEST(MsgpackHead, EveryFormReadsItsValue) {
    struct Case {
        const char* name;
        Mp in;
        Kind kind;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"positive fixint", Mp().fixint(127), Kind::UInt, "integer 127"},
        {"negative fixint", Mp().negfixint(-32), Kind::Int, "integer -32"},
        {"uint 8", Mp().u8(255), Kind::UInt, "integer 255"},
        {"uint 16", Mp().u16(65535), Kind::UInt, "integer 65535"},
        {"uint 32", Mp().u32(4294967295u), Kind::UInt, "integer 4294967295"},
        {"uint 64", Mp().u64(UINT64_MAX), Kind::UInt, "integer 18446744073709551615"},
        {"int 8", Mp().i8(-128), Kind::Int, "integer -128"},
        {"int 16", Mp().i16(-32768), Kind::Int, "integer -32768"},
        {"int 32", Mp().i32(INT32_MIN), Kind::Int, "integer -2147483648"},
        {"int 64", Mp().i64(INT64_MIN), Kind::Int, "integer -9223372036854775808"},
        {"int 8 positive", Mp().i8(127), Kind::Int, "integer 127"},
        {"nil", Mp().nil(), Kind::Nil, "nil"},
        {"true", Mp().boolean(true), Kind::Bool, "boolean true"},
        {"float 32", Mp().f32(0.1f), Kind::Float32, "float 0.1"},
        {"float 64", Mp().f64(0.1), Kind::Float64, "float 0.1"},
        {"fixstr", Mp().fixstr("a\\b"), Kind::Str, "text \"a\\\\b\""},
        {"str 8", Mp().str8("x"), Kind::Str, "text \"x\""},
        {"str 16", Mp().str16("tab\there"), Kind::Str, "text \"tab\\there\""},
        {"str 32 control byte", Mp().str32(std::string("\x01", 1)), Kind::Str, "text \"\\u0001\""},
        {"str with escape and C1 controls", Mp().str8("\x1b[1m\xc2\x9b\x7f\xc2\xa0"), Kind::Str,
         "text \"\\u001b[1m\\u009b\\u007f\xc2\xa0\""},
        {"str not UTF-8", Mp().str8("\xff"), Kind::Str, "binary data"},
        {"bin 8", Mp().bin8("abc"), Kind::Bin, "binary data"},
        {"bin 16", Mp().bin16(""), Kind::Bin, "binary data"},
        {"bin 32", Mp().bin32("z"), Kind::Bin, "binary data"},
        {"fixarray", Mp().fixarray(15), Kind::Array, "an array"},
        {"array 16", Mp().array16(1), Kind::Array, "an array"},
        {"array 32", Mp().array32(2), Kind::Array, "an array"},
        {"fixmap", Mp().fixmap(15), Kind::Map, "a map"},
        {"map 16", Mp().map16(1), Kind::Map, "a map"},
        {"map 32", Mp().map32(2), Kind::Map, "a map"},
        {"fixext 16", Mp().fixext(-1, std::string(16, 'e')), Kind::Ext, "an extension value"},
        {"ext 8", Mp().ext8(1, ""), Kind::Ext, "an extension value"},
        {"ext 16", Mp().ext16(1, "ab"), Kind::Ext, "an extension value"},
        {"ext 32", Mp().ext32(1, "abc"), Kind::Ext, "an extension value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cursor per case, so bytes left over from one case cannot shift the next.
        Cursor cur(c.in.span());
        Head h;
        DecodeError err;
        // ASSERT ends the whole test at the first form head rejects, since h would then hold
        // nothing worth comparing.
        ASSERT_TRUE(cur.head(h, err)) << err.text;
        EXPECT_EQ(h.kind, c.kind);
        EXPECT_EQ(describe(h), c.description);
        EXPECT_EQ(cur.offset(), c.in.span().size());  // the head took the whole input
    }
}

// Four heads in a row: each call reads one header with any inline body, so after the map 32 header
// the next call lands on the array 16 header and not on an entry.
TEST(MsgpackHead, ContainerCountsAndBodies) {
    Mp in;
    // 70000 is above 65535, so this count can only come back whole if all four bytes of the map 32
    // count are read.
    in.map32(70000).array16(300).str16("body").ext8(-7, "xyz");
    Cursor c(in.span());
    Head h;
    DecodeError err;
    ASSERT_TRUE(c.head(h, err));
    EXPECT_EQ(h.count, 70000u);
    ASSERT_TRUE(c.head(h, err));
    EXPECT_EQ(h.count, 300u);
    ASSERT_TRUE(c.head(h, err));
    EXPECT_EQ(std::string(h.bytes.begin(), h.bytes.end()), "body");
    ASSERT_TRUE(c.head(h, err));
    // The type keeps its sign: the byte written for -7 reads back as -7.
    EXPECT_EQ(h.ext_type, -7);
    EXPECT_EQ(std::string(h.bytes.begin(), h.bytes.end()), "xyz");
    // The input is used up, so a fifth head fails while reading a marker.
    EXPECT_FALSE(c.head(h, err));
    EXPECT_EQ(err.text, "IO error while reading marker: unexpected end of payload");
}

TEST(MsgpackHead, IndexForms) {
    struct Case {
        Mp in;
        bool index;
    };
    // Only positive fixint, uint 8 and uint 64 count as index forms; the same value 3 as uint 16,
    // uint 32, a signed form or a float does not, and neither does a negative fixint.
    const std::vector<Case> cases = {{Mp().fixint(3), true}, {Mp().u8(3), true},          {Mp().u64(3), true},
                                     {Mp().u16(3), false},   {Mp().u32(3), false},        {Mp().i8(3), false},
                                     {Mp().i64(3), false},   {Mp().negfixint(-1), false}, {Mp().f64(3), false}};
    for (const Case& c : cases) {
        Cursor cur(c.in.span());
        Head h;
        DecodeError err;
        ASSERT_TRUE(cur.head(h, err));
        // The cases have no names, so the marker byte tells a failing one apart.
        EXPECT_EQ(is_index_form(h), c.index) << static_cast<int>(h.marker);
    }
}

TEST(MsgpackDescribe, FloatsInPlainDecimal) {
    struct Case {
        double v;
        std::string text;
    };
    // Plain decimal with no exponent: integral values gain .0, -0.0 keeps its sign, 1e300 becomes
    // 1 followed by 300 zeros, and 5e-324 becomes 0. followed by 323 zeros and then 5.
    const std::vector<Case> cases = {
        {1.5, "float 1.5"},
        {2.0, "float 2.0"},
        {-0.0, "float -0.0"},
        {0.0, "float 0.0"},
        {1e21, "float 1000000000000000000000.0"},
        {1e300, "float 1" + std::string(300, '0') + ".0"},
        {1e-7, "float 0.0000001"},
        {5e-324, "float 0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::quiet_NaN(), "float NaN"},
        {INFINITY, "float inf"},
        {-INFINITY, "float -inf"},
        {101.25, "float 101.25"},
    };
    for (const Case& c : cases) {
        // Head is value-initialized and only kind and f are set, so describe is checked apart from
        // the reader.
        Head h{};
        h.kind = Kind::Float64;
        h.f = c.v;
        EXPECT_EQ(describe(h), c.text);
    }
    Head f32{};
    f32.kind = Kind::Float32;
    // The float is widened to double before describe, yet the expected text is the value at float
    // precision and not every digit of the widened double.
    f32.f = static_cast<double>(3.4e38f);
    EXPECT_EQ(describe(f32), "float 340000000000000000000000000000000000000.0");
}

TEST(MsgpackMarkers, Names) {
    struct Case {
        std::uint8_t marker;
        const char* name;
    };
    // The fix forms show their count or length in parentheses, taken from the marker's low bits;
    // 0xc1 reads as reserved and 0xff falls in the negative fixint range.
    const std::vector<Case> cases = {{0x05, "positive fixint"}, {0x83, "fixmap(3)"},  {0x9f, "fixarray(15)"},
                                     {0xa1, "fixstr(1)"},       {0xbf, "fixstr(31)"}, {0xc1, "reserved"},
                                     {0xc4, "bin 8"},           {0xc9, "ext 32"},     {0xd8, "fixext 16"},
                                     {0xd9, "str 8"},           {0xdf, "map 32"},     {0xff, "negative fixint"}};
    for (const Case& c : cases) EXPECT_EQ(marker_name(c.marker), c.name);
}

TEST(MsgpackSkip, WalksNestedValuesAndStopsAtTheirEnd) {
    Mp in;
    // An array of three elements: a one-entry map whose value is an array of nil and an ext, then
    // an empty array, then a bin. skip_value has to walk all of that nesting.
    in.fixarray(3).fixmap(1).str8("k").array16(2).nil().ext16(1, "ab").fixarray(0).bin8("x");
    in.u8(9);  // the next value
    Cursor c(in.span());
    DecodeError err;
    ASSERT_TRUE(skip_value(c, 1, err)) << err.text;
    Head h;
    ASSERT_TRUE(c.head(h, err));
    // Reading 9 here shows the cursor sits exactly on the value after the skipped array.
    EXPECT_EQ(h.u, 9u);
}

TEST(MsgpackUtf8, Faults) {
    struct Case {
        std::string text;
        bool valid;
        std::size_t position;
        std::size_t length;  // 0: ends inside a sequence
        std::string lossy;
    };
    // r is what utf8_lossy writes in place of rejected bytes.
    const std::string r = "\xEF\xBF\xBD";
    // position is the byte offset of the first fault and length is how many bytes it covers. In
    // the lossy text a fault of length 1 costs one r per rejected byte, as the three-byte cases
    // with three r show. A cut-short prefix of length 2 or 3 becomes a single r before the byte
    // that broke it. Input that ends inside a sequence gives length 0 and a single r.
    const std::vector<Case> cases = {
        {"", true, 0, 0, ""},
        {"plain", true, 0, 0, "plain"},
        {"\xc3\xa9t\xc3\xa9", true, 0, 0, "\xc3\xa9t\xc3\xa9"},
        {"\xf0\x9f\x98\x80", true, 0, 0, "\xf0\x9f\x98\x80"},
        {"\xf4\x8f\xbf\xbf", true, 0, 0, "\xf4\x8f\xbf\xbf"},
        {"a\xff", false, 1, 1, "a" + r},
        {"\xc0\x80", false, 0, 1, r + r},
        {"\xe0\x80\x80", false, 0, 1, r + r + r},
        {"\xed\xa0\x80", false, 0, 1, r + r + r},
        {"\xf4\x90\x80\x80", false, 0, 1, r + r + r + r},
        {"\xe2\x82x", false, 0, 2, r + "x"},
        {"\xf0\x9f\x98x", false, 0, 3, r + "x"},
        {"ab\xe2\x82", false, 2, 0, "ab" + r},
        {"\xc3", false, 0, 0, r},
        {"\x80\x80", false, 0, 1, r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Views the string's chars as unsigned bytes without copying them.
        const auto bytes =
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
        const auto fault = utf8_fault(bytes);
        // Valid cases must report no fault at all, and their position and length stay unchecked.
        EXPECT_EQ(!fault.has_value(), c.valid);
        if (fault) {
            EXPECT_EQ(fault->position, c.position);
            EXPECT_EQ(fault->length, c.length);
        }
        EXPECT_EQ(utf8_lossy(bytes), c.lossy);
    }
}

}  // namespace
}  // namespace kestrune::l2::mp
