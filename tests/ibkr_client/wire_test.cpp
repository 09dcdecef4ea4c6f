#include "ibkr_client/wire.hpp"

#include "ibkr_client/messages.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/printable.hpp"
#include "fake_tws.hpp"

namespace kestrune::ibkr_client {
namespace {

using namespace std::string_literals;

// Calls next until it reports no complete frame. An error is recorded as a test failure and also
// ends the loop, so a bad stream cannot keep it going.
std::vector<std::string> drain(FrameDecoder& d) {
    std::vector<std::string> out;
    for (;;) {
        auto n = d.next();
        EXPECT_TRUE(n.ok());
        if (!n.ok() || !n->has_value()) return out;
        out.emplace_back(**n);
    }
}

TEST(TwsFraming, HandshakeBytesMatchTheProtocol) {
    // "API", a NUL, then a 4-byte length of 9 for the 9-character version range "v100..176".
    EXPECT_EQ(handshake_prefix(), "API\0\0\0\0\x09v100..176"s);
    auto start = encode_start_api(7);
    ASSERT_TRUE(start.ok());
    // The length 8 counts the payload: "71", "2", "7" and one empty field, each with its NUL, 3 +
    // 2 + 2 + 1 bytes.
    EXPECT_EQ(frame(*start),
              "\0\0\0\x08"
              "71\0"
              "2\0"
              "7\0\0"s);
}

TEST(TwsFraming, FramesSplitIntoSingleBytesAndJoinedInOneRead) {
    // Three frames of different lengths. Feeding one byte at a time must give the same payloads as
    // one large feed, and neither path may lose or merge a frame.
    const std::string a = fake_tws::msg::frame({"9", "1", "1"});
    const std::string b = fake_tws::msg::frame({"4", "2", "-1", "2104", "farm OK", ""});
    const std::string c = fake_tws::msg::frame({"15", "1", "DU1"});
    const std::string stream = a + b + c;

    FrameDecoder bytewise;
    std::vector<std::string> got;
    // Draining after every byte exercises a split at each possible point, inside headers and
    // inside bodies.
    for (char ch : stream) {
        bytewise.feed(std::string_view(&ch, 1));
        for (auto& p : drain(bytewise)) got.push_back(p);
    }
    FrameDecoder joined;
    joined.feed(stream);
    const auto at_once = drain(joined);

    const std::vector<std::string> want{a.substr(4), b.substr(4), c.substr(4)};
    EXPECT_EQ(got, want);
    EXPECT_EQ(at_once, want);
    // After the last whole frame is taken, nothing stays buffered.
    EXPECT_EQ(joined.buffered(), 0u);
}

TEST(TwsFraming, DeclaredLengthLimit) {
    struct Case {
        std::string header;
        bool error;
    };
    const std::vector<Case> cases{
        {"\x00\xFF\xFF\xFF"s, false},  // exactly the limit: waits for the body
        {"\x01\x00\x00\x00"s, true},   // one above
        {"\xFF\xFF\xFF\xFF"s, true},
        {"\xC2\x4F\xA7\x00"s, true},  // 3260000000: its digits hold "326"
    };
    // Each header arrives with no body. An allowed length just waits for the body; a length over
    // the limit is an error at once.
    for (const auto& c : cases) {
        FrameDecoder d;
        d.feed(c.header);
        auto n = d.next();
        EXPECT_EQ(!n.ok(), c.error) << "header of " << c.header.size() << " bytes";
        if (n.ok()) {
            EXPECT_FALSE(n->has_value());
        } else {
            // The retry logic reads connect errors: this text must not look like an id in use.
            EXPECT_EQ(n.error().message.find("326"), std::string::npos);
        }
    }
}

TEST(TwsFraming, ZeroLengthFrameIsAnEmptyPayload) {
    FrameDecoder d;
    // An empty frame is followed by a regular one in the same feed, and the empty payload must not
    // swallow the next header.
    d.feed("\0\0\0\0"s + fake_tws::msg::frame({"9", "1", "5"}));
    auto first = d.next();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, "");
    // An empty payload has no final NUL, so it holds no fields.
    EXPECT_FALSE(has_fields(**first));
    EXPECT_EQ(drain(d).size(), 1u);
}

// Payloads are views of the decoder's buffer: each stays whole while the ones after it are taken.
TEST(TwsFraming, PayloadsStayWholeUntilTheNextFeed) {
    FrameDecoder d;
    // Two full frames, then two bytes of a third length header.
    d.feed(fake_tws::msg::frame({"9", "1", "5"}) + fake_tws::msg::frame({"15", "1", "DU1"}) + "\0\0"s);
    auto first = d.next();
    auto second = d.next();
    ASSERT_TRUE(first.ok() && first->has_value() && second.ok() && second->has_value());
    // Only two of the four length bytes have arrived, so next reports no frame and no error.
    EXPECT_FALSE(d.next()->has_value()) << "half a length";
    // first and second are checked only after later next calls, so their views must still point at
    // intact bytes.
    EXPECT_EQ(**first,
              "9\0"
              "1\0"
              "5\0"s);
    EXPECT_EQ(**second,
              "15\0"
              "1\0"
              "DU1\0"s);
    // These bytes complete the pending header. "\0\0" plus "\0\x02" makes length 2, and "7\0" is
    // exactly those 2 bytes of body.
    d.feed(
        "\0\x02"
        "7\0"s);
    auto third = d.next();
    ASSERT_TRUE(third.ok() && third->has_value());
    EXPECT_EQ(**third, "7\0"s);
}

TEST(TwsFields, FieldsRequireTheFinalNul) {
    // A payload counts as fields only if it is non-empty and ends in NUL; empty fields in between
    // are fine.
    EXPECT_TRUE(has_fields("a\0\0b\0"s));
    EXPECT_FALSE(has_fields("a\0b"s));
    EXPECT_FALSE(has_fields(""));
    const std::string fields = "a\0\0b\0"s;
    FieldReader r(fields);
    EXPECT_EQ(r.str(), "a");
    EXPECT_EQ(r.str(), "");
    EXPECT_EQ(r.str(), "b");
    EXPECT_TRUE(r.ok());
    // A read past the end returns an empty string and fails the reader. Fields are numbered from 0
    // in the error, so the fourth read names "field 3".
    EXPECT_EQ(r.str(), "");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("field 3 missing"), std::string::npos) << r.error();
}

TEST(TwsFields, ReaderFailsOnceAndStaysFailed) {
    const std::string fields =
        "12\0\0x1\0"
        "7\0"s;
    FieldReader r(fields);
    // The fields are "12", "", "x1" and "7".
    EXPECT_EQ(r.i32(), 12);
    EXPECT_EQ(r.i32(), 0);  // empty reads as zero
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.i32(), 0);  // not a number
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.i32(), 0);  // sticky, even though "7" would read
    // The error keeps the first bad field, "x1" at index 2, not any later read.
    EXPECT_NE(r.error().find("field 2"), std::string::npos);

    FieldReader shorter(fields);
    // After the first three fields are skipped, "7" is the last one, so the str after it runs off
    // the end.
    shorter.skip(3);
    EXPECT_EQ(shorter.i64(), 7);
    EXPECT_EQ(shorter.str(), "");
    EXPECT_FALSE(shorter.ok());
}

TEST(TwsFields, NumbersAreReadWhole) {
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    const std::vector<Case> doubles{
        {"185.5", 185.5},
        {"1.0E-4", 1.0e-4},
        {"-3", -3.0},
        {"1.7976931348623157E308", 1.7976931348623157e308},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"", std::nullopt},
        {"1e400", HUGE_VAL},
        {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0},
        // The value's magnitude, not the exponent's sign, says which way it left the range.
        {"0." + std::string(400, '0') + "1", 0.0},
        {"1" + std::string(400, '0') + "e-10", HUGE_VAL},
        {"1" + std::string(400, '0'), HUGE_VAL},
        {"0.001e-321", 0.0},
        {"000123e400", HUGE_VAL},
    };
    // parse_f64 takes the whole text or nothing, so spaces, hex, commas and empty text fail.
    // Overflow gives a signed HUGE_VAL and underflow gives 0.0; for example, "1" with 400 zeros
    // and e-10 is still about 10^390, so it overflows.
    for (const auto& c : doubles) EXPECT_EQ(parse_f64(c.text), c.value) << c.text;
    // NaN text parses here; decimal and opt_f64 below treat it as unset.
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    EXPECT_EQ(parse_i64("-42"), -42);
    // Integers likewise must be whole and fit in 64 bits.
    EXPECT_EQ(parse_i64("42abc"), std::nullopt);
    EXPECT_EQ(parse_i64("99999999999999999999"), std::nullopt);

    // 2147483648 is one past the int32 maximum, so i32 fails even though the text is a valid
    // number.
    const std::string big = "2147483648\0"s;
    FieldReader r(big);
    EXPECT_EQ(r.i32(), 0);
    EXPECT_FALSE(r.ok());
}

TEST(TwsFields, UnicodeEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
        {"\\u20AC", "\xE2\x82\xAC"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\\ud83d alone", "\xEF\xBF\xBD alone"},
        {"\\u12", "\\u12"},
        {"\\uZZZZ", "\\uZZZZ"},
    };
    // Valid escapes become UTF-8, and a surrogate pair joins into one four-byte character. Escapes
    // with fewer than four hex digits or with non-hex digits are kept as typed.
    for (const auto& [in, want] : cases) EXPECT_EQ(decode_unicode_escapes(in), want) << in;
}

// Unset forms are no value; decimals drop thousands separators; what is not a number still fails.
TEST(TwsFields, UnsetNumbersAndSeparators) {
    struct Case {
        std::string text;
        std::optional<double> value;
        bool ok = true;
    };
    const std::vector<Case> decimals{
        {"300", 300.0},
        {"300.5", 300.5},
        {"1,000", 1000.0},
        {"1,234,567.25", 1234567.25},
        {",5,", 5.0},
        {"", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"9,223,372,036,854,775,807", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"-9,223,372,036,854,775,808", std::nullopt},
        {"-9223372036854775807", -9223372036854775807.0},
        {"2147483647", std::nullopt},
        {"1.7976931348623157E308", std::nullopt},
        {"-1.7976931348623157E308", std::nullopt},
        {"Infinity", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e400", std::nullopt},
        {"9223372036854775806", 9223372036854775806.0},
        {"12a", std::nullopt, false},
    };
    // Each text becomes one field with its NUL. Only the exact extremes are unset: INT64_MIN + 1
    // and INT64_MAX - 1 come back as numbers. Separators are dropped before the unset check, so
    // the comma-grouped extremes are unset too. Only text that is no number, like "12a", fails the
    // reader.
    for (const auto& c : decimals) {
        const std::string f = std::string(c.text) + '\0';
        FieldReader r(f);
        EXPECT_EQ(r.decimal(), c.value) << c.text;
        EXPECT_EQ(r.ok(), c.ok) << c.text;
    }
    const std::vector<Case> doubles{
        {"185.5", 185.5},
        {"-1", -1.0},
        {"", std::nullopt},
        {"1.7976931348623157E308", std::nullopt},
        {"1e400", std::nullopt},
        {"nan", std::nullopt},
        {"1,5", std::nullopt, false},
    };
    // opt_f64 shares the unset forms but does not drop separators, so "1,5" is an error and not
    // 15.
    for (const auto& c : doubles) {
        const std::string f = std::string(c.text) + '\0';
        FieldReader r(f);
        EXPECT_EQ(r.opt_f64(), c.value) << c.text;
        EXPECT_EQ(r.ok(), c.ok) << c.text;
    }
}

TEST(TwsFields, ControlCharactersAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain text: ok", "plain text: ok"},
        {"\x1b[2J", "\\u001b[2J"},
        {"a\x1b]0;PWNED\x07"
         "b",
         "a\\u001b]0;PWNED\\u0007b"},
        {"line\nFAKE LOG LINE\r", "line\\nFAKE LOG LINE\\r"},
        {"tab\tdel\x7f", "tab\\tdel\\u007f"},
        {"c1 \xc2\x9b"
         "31m and \xc2\x85",
         "c1 \\u009b31m and \\u0085"},
        {"Soci\xc3\xa9t\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80",
         "Soci\xc3\xa9t\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"raw \x9b and \xff and cut \xe2\x82", "raw \\x9b and \\xff and cut \\xe2\\x82"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << in;
    // Decoding comes first, so an escape TWS wrote as \u001b is caught as well.
    EXPECT_EQ(printable(decode_unicode_escapes("\\u001b]0;T\\u0007 \\u009b")), "\\u001b]0;T\\u0007 \\u009b");
}

TEST(TwsPayload, NulInsideAFieldIsRefused) {
    PayloadBuilder b;
    b.add("AA\0PL"s);
    // finish consumes the builder. A NUL inside a field would split it into two on the wire, so
    // the whole payload is refused.
    EXPECT_FALSE(std::move(b).finish().ok());
}

}  // namespace
}  // namespace kestrune::ibkr_client
