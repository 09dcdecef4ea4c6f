#include <gtest/gtest.h>

#include <string>

#include "ws_client/control_text.hpp"
#include "ws_client/ws_url.hpp"

namespace kestrune::ws_client {
namespace {

TEST(Requests, ControlTextsAreClassifiedExactly) {
    struct Case {
        const char* text;
        ControlText expected;
    };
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
    const char* bad[] = {"", "not a url", "http://host/api/ws/l2", "quic://host:4433", "ws:///path",
                         "ws://host:99999/", "ws://host:12ab/", "ws://host/a b?api_key=SECRET"};
    for (const char* url : bad) {
        auto ep = parse_ws_url(url);
        ASSERT_FALSE(ep.ok()) << url;
        EXPECT_EQ(ep.error().message.find("SECRET"), std::string::npos);
        if (*url != '\0') {
            EXPECT_EQ(ep.error().message.find(url), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kestrune::ws_client
