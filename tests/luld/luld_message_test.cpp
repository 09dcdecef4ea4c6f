/*
 * Tests luld_url and parse_luld_text with tables of inputs and expected results. luld_url turns a
 * relay URL into the band endpoint: only the path before the first '?' or '#' is changed, and the
 * query or fragment is carried over unchanged. parse_luld_text reads one JSON object into a
 * LuldText, which is either bands, a ping, or the default value that stands for ignored text. The
 * parser also refuses text nested more than four levels deep.
 */
#include <gtest/gtest.h>

#include <string>

#include "luld/luld_message.hpp"

namespace kestrune::luld {
namespace {

TEST(LuldUrl, DerivesTheEndpointFromTheRelayUrl) {
    // remote is the relay URL passed in, and expected is the endpoint luld_url must return for it.
    struct Case {
        const char* remote;
        const char* expected;
    };
    // The match is case-sensitive and needs the slash, so "L2" and a bare "l2" both fall back to
    // appending "/api/ws/luld".
    const Case cases[] = {
        {"wss://relay.example.com/api/ws/l2", "wss://relay.example.com/api/ws/luld"},
        {"ws://127.0.0.1:9000/feeds/l2", "ws://127.0.0.1:9000/feeds/luld"},
        {"ws://host/l2", "ws://host/luld"},
        {"ws://host", "ws://host/api/ws/luld"},
        {"ws://host/", "ws://host/api/ws/luld"},
        {"ws://host///", "ws://host/api/ws/luld"},
        {"ws://host/api/ws/l2/", "ws://host/api/ws/l2/api/ws/luld"},
        {"", "/api/ws/luld"},
        {"/", "/api/ws/luld"},
        {"l2", "l2/api/ws/luld"},
        {"ws://host/api/ws/L2", "ws://host/api/ws/L2/api/ws/luld"},
        // The path alone decides; the query and a fragment follow it unchanged.
        {"ws://h/api/ws/l2?api_key=K", "ws://h/api/ws/luld?api_key=K"},
        {"wss://h:8443/feeds/l2?region=us&api_key=K", "wss://h:8443/feeds/luld?region=us&api_key=K"},
        {"ws://h/api/ws/l2?region=us", "ws://h/api/ws/luld?region=us"},
        {"ws://h/api/ws/l2/?api_key=K", "ws://h/api/ws/l2/api/ws/luld?api_key=K"},
        {"ws://h?api_key=K", "ws://h/api/ws/luld?api_key=K"},
        {"ws://h/?", "ws://h/api/ws/luld?"},
        {"ws://host/x?path=/l2", "ws://host/x/api/ws/luld?path=/l2"},
        {"ws://h/api/ws/l2?next=/api/ws/l2", "ws://h/api/ws/luld?next=/api/ws/l2"},
        {"ws://h/api/ws/l2#top", "ws://h/api/ws/luld#top"},
        {"ws://h/l2#a?b", "ws://h/luld#a?b"},
        {"ws://h/api/ws/l2?api_key=K#f/l2", "ws://h/api/ws/luld?api_key=K#f/l2"},
        {"?api_key=K", "/api/ws/luld?api_key=K"},
    };
    // Streaming c.remote names the failing input in the message, since the table runs as one test.
    for (const auto& c : cases) EXPECT_EQ(luld_url(c.remote), c.expected) << c.remote;
}

// The type must be exactly "Luld" or "Ping" as a string. A Luld message without a data member is
// ignored, and a ping ignores any data it carries.
TEST(LuldText, ReadsBandsPingsAndIgnoresTheRest) {
    using K = LuldText::Kind;
    struct Case {
        const char* text;
        // A value-initialized LuldText ({}) is the result expected for text that is ignored.
        LuldText expected;
    };
    // Numbers are taken as doubles whatever their form, so 1e2 gives 100.0 and a 30-digit integer
    // rounds to 1.2345678901234568e29. A band that is missing or is not a number reads 0.0, and
    // data that is not an object gives 0.0 for both bands.
    const Case cases[] = {
        {R"({"type":"Luld","data":{"limit_up":12.5,"limit_down":10.25}})", {K::Bands, {12.5, 10.25}}},
        {R"({"type":"Luld","data":{"limit_up":12,"limit_down":-5}})", {K::Bands, {12.0, -5.0}}},
        {R"({"type":"Luld","data":{"limit_up":1e2,"limit_down":18446744073709551615}})",
         {K::Bands, {100.0, 18446744073709551615.0}}},
        {R"({"type":"Luld","data":{"limit_up":-9223372036854775808,"limit_down":-0.5}})",
         {K::Bands, {-9223372036854775808.0, -0.5}}},
        // Beyond the float range the text is no JSON the reader accepts: ignored like any invalid text.
        {R"({"type":"Luld","data":{"limit_up":1e400}})", {}},
        {R"({"type":"Luld","data":{"limit_up":123456789012345678901234567890}})",
         {K::Bands, {1.2345678901234568e29, 0.0}}},
        {R"({"type":"Luld","data":{"limit_up":12.25}})", {K::Bands, {12.25, 0.0}}},
        {R"({"type":"Luld","data":{"limit_up":"12","limit_down":true}})", {K::Bands, {0.0, 0.0}}},
        {R"({"type":"Luld","data":{"limit_up":null,"limit_down":[1]}})", {K::Bands, {0.0, 0.0}}},
        {R"({"type":"Luld","data":{"limit_up":{"v":1},"limit_down":2}})", {K::Bands, {0.0, 2.0}}},
        {R"({"type":"Luld","data":5})", {K::Bands, {0.0, 0.0}}},
        {R"({"type":"Luld","data":[1,2]})", {K::Bands, {0.0, 0.0}}},
        {R"({"type":"Luld","data":null})", {K::Bands, {0.0, 0.0}}},
        {R"({"type":"Luld","symbol":"ZZZZ","data":{"limit_up":3,"limit_down":1}})", {K::Bands, {3.0, 1.0}}},
        {R"({"type":"Luld"})", {}},
        {R"({"type":"luld","data":{"limit_up":1}})", {}},
        {R"({"type":"LULD","data":{"limit_up":1}})", {}},
        {R"({"type":7,"data":{"limit_up":1}})", {}},
        {R"({"data":{"limit_up":1}})", {}},
        {R"({"type":"Ping"})", {K::Ping, {}}},
        {R"({"type":"Ping","data":{"limit_up":1}})", {K::Ping, {}}},
        {R"({"type":"ping"})", {}},
        {R"({"type":"PING"})", {}},
        {R"(["Luld"])", {}},
        {"not json", {}},
        {"", {}},
    };
    // The text is streamed so a failure names the message that gave it.
    for (const auto& c : cases) EXPECT_EQ(parse_luld_text(c.text), c.expected) << c.text;
}

// A later duplicate member replaces the earlier one, even when the new value has a type that does
// not count. For example "limit_up":1,"limit_up":"x" leaves 0.0. Only members of the top-level
// object and of its data object count, and the text must be exactly one object.
TEST(LuldText, MembersGivenTwiceCountWithTheLastAndNestedLookalikesNotAtAll) {
    using K = LuldText::Kind;
    struct Case {
        const char* text;
        LuldText expected;
    };
    const Case cases[] = {
        {R"({"type":"Ping","type":"Luld","data":{"limit_up":1}})", {K::Bands, {1.0, 0.0}}},
        {R"({"type":"Luld","type":5,"data":{"limit_up":1}})", {}},
        {R"({"type":"Luld","data":{"limit_up":1,"limit_up":"x","limit_down":2,"limit_down":3}})",
         {K::Bands, {0.0, 3.0}}},
        {R"({"type":"Luld","data":{"limit_up":1,"limit_down":2},"data":[5]})", {K::Bands, {0.0, 0.0}}},
        {R"({"type":"Luld","data":7,"data":{"limit_down":4}})", {K::Bands, {0.0, 4.0}}},
        {R"({"type":"Luld","data":{"limit_up":{"limit_up":9},"x":{"limit_down":9}}})", {K::Bands, {0.0, 0.0}}},
        {R"({"x":{"type":"Luld","data":{"limit_up":1}}})", {}},
        {R"({"type":"Luld","x":{"data":{"limit_up":1}}})", {}},
        {R"({"type":"Luld","data":{"limit_up":1}} {})", {}},
        {R"([{"type":"Luld","data":{"limit_up":1}}])", {}},
        {R"("Luld")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_luld_text(c.text), c.expected) << c.text;
}

TEST(LuldText, RefusesNestingDeeperThanFourLevels) {
    using K = LuldText::Kind;
    // Wraps inner in `levels` pairs of brackets, so nest(2, "1") gives "[[1]]".
    const auto nest = [](std::size_t levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    struct Case {
        std::string name;
        std::string text;
        LuldText expected;
    };
    // The outer object is level one. In "four levels" data is level two and [[2]] takes levels
    // three and four.
    const Case cases[] = {
        {"four levels",
         R"({"type":"Luld","data":{"limit_up":1,"extra":[[2]]},"more":{"a":[]}})",
         {K::Bands, {1.0, 0.0}}},
        {"five levels", R"({"type":"Luld","data":{"limit_up":1,"extra":[[[2]]]}})", {}},
        {"five levels in a ping", R"({"type":"Ping","x":[[[[1]]]]})", {}},
        {"deep objects", R"({"type":"Ping","x":{"a":{"b":{"c":{}}}}})", {}},
        // Levels that close again do not add up.
        {"many shallow members",
         R"({"type":"Luld","data":{"limit_up":2,"limit_down":1},"a":[[[]]],"b":[[[]]],"c":{"d":{"e":[]}}})",
         {K::Bands, {2.0, 1.0}}},
        // A bomb of one message: refused at the fifth bracket, without reading on.
        {"999,000 brackets", std::string(999'000, '['), {}},
        {"999,000 brackets in a band message",
         R"({"type":"Luld","data":{"limit_up":1},"x":)" + nest(499'000, "1") + "}",
         {}},
    };
    // The name is printed instead of the text because some of these texts run to about a million
    // characters.
    for (const auto& c : cases) EXPECT_EQ(parse_luld_text(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrune::luld
