// The request texts of both relay transports, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json_escape.hpp"
#include "relay/requests.hpp"

namespace kestrune::relay {
namespace {

TEST(Requests, CompactTextsWithMembersInOrder) {
    EXPECT_EQ(subscribe_request("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(luld_subscribe_request("ABAT"), R"({"action":"subscribe_luld","symbol":"ABAT"})");
    EXPECT_EQ(pong_request(), R"({"action":"pong"})");
}

TEST(Requests, SymbolIsEscapedAsJsonRequires) {
    struct Case {
        std::string symbol;
        std::string expected;
    };
    const Case cases[] = {
        {"", R"({"action":"subscribe","symbol":""})"},
        {"A\"B", R"({"action":"subscribe","symbol":"A\"B"})"},
        {"A\\B", R"({"action":"subscribe","symbol":"A\\B"})"},
        {"A\nB\x01", R"({"action":"subscribe","symbol":"A\nB\u0001"})"},
        {"BRK.B/Ü", "{\"action\":\"subscribe\",\"symbol\":\"BRK.B/\xc3\x9c\"}"},
        // Not UTF-8: sent with U+FFFD rather than throwing out of the feed task.
        {"AB\xff", "{\"action\":\"subscribe\",\"symbol\":\"AB\xef\xbf\xbd\"}"},
        // Each bad sequence (its longest valid prefix, or one byte) is one U+FFFD.
        {"\xe2\x82x", "{\"action\":\"subscribe\",\"symbol\":\"\xef\xbf\xbdx\"}"},
        {"\xc0\x80", "{\"action\":\"subscribe\",\"symbol\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
        {"ab\xe2\x82", "{\"action\":\"subscribe\",\"symbol\":\"ab\xef\xbf\xbd\"}"},
        {"\xed\xa0\x80", "{\"action\":\"subscribe\",\"symbol\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"},
        {"\xf0\x9f\x98\x80\x80", "{\"action\":\"subscribe\",\"symbol\":\"\xf0\x9f\x98\x80\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(subscribe_request(c.symbol), c.expected) << c.symbol;
}

TEST(ClientLines, ExactBytes) {
    EXPECT_EQ(auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_EQ(auth_line(std::nullopt).size(), 31u);
    EXPECT_EQ(auth_line(std::string()), auth_line(std::nullopt));
    EXPECT_EQ(auth_line(std::string("k-123_ABC")), "{\"action\":\"auth\",\"api_key\":\"k-123_ABC\"}\n");
    EXPECT_EQ(subscribe_line("ABAT"), "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n");
    EXPECT_EQ(luld_subscribe_line("ABAT"), "{\"action\":\"subscribe_luld\",\"symbol\":\"ABAT\"}\n");
}

TEST(ClientLines, InsertedTextsAreEscaped) {
    // A key that tries to close the string and add a member stays one string value.
    EXPECT_EQ(auth_line(std::string("a\",\"admin\":true,\"x\":\"")),
              "{\"action\":\"auth\",\"api_key\":\"a\\\",\\\"admin\\\":true,\\\"x\\\":\\\"\"}\n");
    EXPECT_EQ(subscribe_line("A\\B\nC\x01"), "{\"action\":\"subscribe\",\"symbol\":\"A\\\\B\\nC\\u0001\"}\n");
    EXPECT_EQ(json_escape("caf\xc3\xa9 / ok"), "caf\xc3\xa9 / ok");
    // The relay checks the QUIC line itself: bytes that are not UTF-8 go out as they are.
    EXPECT_EQ(subscribe_line("AB\xff"), "{\"action\":\"subscribe\",\"symbol\":\"AB\xff\"}\n");
}

}  // namespace
}  // namespace kestrune::relay
