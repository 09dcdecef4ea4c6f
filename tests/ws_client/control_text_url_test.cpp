#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_client/control_text.hpp"
#include "ws_client/ws_url.hpp"

namespace kestrune::ws_client {
namespace {

TEST(Requests, ControlTextsAreClassifiedExactly) {
    struct Case {
        const char* text;
        ControlText expected;
    };
    // Matching is exact: the type must be a string member of a top-level object, case and spacing
    // count, text that does not parse is Invalid, and valid JSON of any other shape is Unknown.
    const Case cases[] = {
        {R"({"type":"Ping"})", ControlText::Ping},
        {R"({"type":"Ping","extra":[1,2]})", ControlText::Ping},
        {R"({"type":"Status","connected":true})", ControlText::Status},
        {R"({"type":"Status"})", ControlText::Status},
        {R"({"type":"ping"})", ControlText::Unknown},
        {R"({"type":"PING"})", ControlText::Unknown},
        {R"({"type":"Ping "})", ControlText::Unknown},
        {R"({"type":5})", ControlText::Unknown},
        {R"({"type":null})", ControlText::Unknown},
        {R"({"kind":"Ping"})", ControlText::Unknown},
        {R"(["Ping"])", ControlText::Unknown},
        {R"("Ping")", ControlText::Unknown},
        {"42", ControlText::Unknown},
        {"not json", ControlText::Invalid},
        {"", ControlText::Invalid},
        {R"({"type":"Ping")", ControlText::Invalid},
        {R"({"type":"Ping"} trailing)", ControlText::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_control_text(c.text), c.expected) << c.text;
}

// Control texts are read as events to a depth of eight containers, never as a tree: a deeper text is
// refused where the limit is passed, however much follows.
TEST(Requests, ControlTextsNestingTooDeepAreRefusedUnread) {
    // nest(n) gives n nested arrays, so inside the outer object nest(7) makes eight levels and
    // nest(8) makes nine.
    const auto nest = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        std::string name;
        std::string text;
        ControlText expected;
    };
    const Case cases[] = {
        {"eight levels", R"({"type":"Ping","x":)" + nest(7) + "}", ControlText::Ping},
        {"nine levels", R"({"type":"Ping","x":)" + nest(8) + "}", ControlText::Invalid},
        {"deep objects", R"({"type":"Status","a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{}}}}}}}}})", ControlText::Invalid},
        {"levels that close again", R"({"type":"Status","a":)" + nest(7) + R"(,"b":)" + nest(7) + "}",
         ControlText::Status},
        {"999,000 brackets", std::string(999'000, '['), ControlText::Invalid},
        {"a type of 100 kB", R"({"type":")" + std::string(100'000, 'P') + R"("})", ControlText::Unknown},
        {"a nested type", R"({"x":{"type":"Ping"}})", ControlText::Unknown},
        {"the last type counts", R"({"type":"Ping","type":"Status"})", ControlText::Status},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_control_text(c.text), c.expected) << c.name;
}

TEST(Requests, JsonScanGivesEveryValueWithItsMembers) {
    std::vector<std::string> seen;
    // The depth limit is 3, and the callback gets each value along with its chain of levels.
    const auto end = scan_json(R"({"a":[1,{"b":"x"}],"c":{"d":null,"e":true}})", 3, [&](const JsonValue& v) {
        std::string path;
        for (const JsonLevel& l : v.levels) path += l.object ? "." + l.member : "[]";
        seen.push_back(path + "=" + std::to_string(static_cast<int>(v.kind)) + std::string(v.text));
        return true;
    });
    EXPECT_EQ(end, JsonScan::Read);
    // Containers come before their members, in document order; the numbers are JsonKind values
    // cast to int, and only the string shows its text here.
    const std::vector<std::string> want = {"=4", ".a=5", ".a[]=2", ".a[]=4", ".a[].b=3x", ".c=4", ".c.d=0", ".c.e=1"};
    EXPECT_EQ(seen, want);
    // The outer object plus two arrays make three levels, one more than the limit of 2.
    EXPECT_EQ(scan_json(R"({"a":[[1]]})", 2, [](const JsonValue&) { return true; }), JsonScan::TooDeep);
    EXPECT_EQ(scan_json(R"({"a":1} x)", 2, [](const JsonValue&) { return true; }), JsonScan::Invalid);
    // The callback returns false at the first number, so the scan stops there.
    EXPECT_EQ(scan_json(R"([1,2,3])", 2, [](const JsonValue& v) { return v.kind != JsonKind::Number; }),
              JsonScan::Stopped);
}

TEST(WsUrl, ParsesRelayUrls) {
    struct Case {
        const char* url;
        WsEndpoint expected;
    };
    const Case cases[] = {
        {"wss://relay.example.com/api/ws/l2",
         {true, "relay.example.com", "443", "relay.example.com", "/api/ws/l2", false}},
        {"ws://127.0.0.1:8080/api/ws/l2?api_key=abc%26d",
         {false, "127.0.0.1", "8080", "127.0.0.1:8080", "/api/ws/l2?api_key=abc%26d", true}},
        {"ws://localhost", {false, "localhost", "80", "localhost", "/", false}},
        {"WSS://[::1]:9443/x?a=1#frag", {true, "::1", "9443", "[::1]:9443", "/x?a=1", true}},
        {"ws://host:/p", {false, "host", "80", "host", "/p", false}},
    };
    for (const auto& c : cases) {
        auto ep = parse_ws_url(c.url);
        ASSERT_TRUE(ep.ok()) << c.url << ": " << ep.error().message;
        EXPECT_EQ(*ep, c.expected) << c.url;
    }
}

TEST(WsUrl, RejectsWhatCannotBeConnectedWithoutEchoingTheUrl) {
    // Table tests for three parsers: classify_control_text, which sorts a text frame into Ping,
    // Status, Unknown or Invalid; scan_json, an event scanner that calls back once for each value
    // with the path of members and array levels above it, and ends on a depth limit, bad input or
    // a callback that returns false; and parse_ws_url, which splits a ws or wss URL into an
    // endpoint. Every case is checked exactly, and the URL errors are checked for what they must
    // not contain.
    const char* bad[] = {"",           "not a url",        "http://host/api/ws/l2", "quic://host:4433",
                         "ws:///path", "ws://host:99999/", "ws://host:12ab/",       "ws://host/a b?api_key=SECRET"};
    for (const char* url : bad) {
        auto ep = parse_ws_url(url);
        ASSERT_FALSE(ep.ok()) << url;
        // Error messages must contain neither the key nor the whole URL, checked for every input
        // that is not empty.
        EXPECT_EQ(ep.error().message.find("SECRET"), std::string::npos);
        if (*url != '\0') {
            EXPECT_EQ(ep.error().message.find(url), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kestrune::ws_client
