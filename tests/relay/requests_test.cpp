// The request texts of both relay transports, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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
}

}  // namespace
}  // namespace kestrune::relay
