#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic_client/quic_url.hpp"
#include "quic_client/session.hpp"

namespace kestrune::quic_client {
namespace {

struct UrlCase {
    std::string url;
    std::string address;  // formatted socket address when it resolves
    std::string server_name;
    std::string error;  // exact error text when it fails
};

TEST(ResolveQuicUrl, Table) {
    // The cases show the rules. The scheme is matched case-sensitively. The port follows the last
    // colon, so an unbracketed IPv6 address still splits, and brackets are dropped from the server
    // name. The port may carry one leading plus and leading zeros but must fit 0..65535. Anything
    // after the port, such as a path, is an invalid digit.
    const std::vector<UrlCase> cases = {
        {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1", ""},
        {"quic://[::1]:4433", "[::1]:4433", "::1", ""},
        {"quic://[2001:db8::7]:0", "[2001:db8::7]:0", "2001:db8::7", ""},
        {"quic://::1:4433", "[::1]:4433", "::1", ""},
        {"quic://2001:db8::7:443", "[2001:db8::7]:443", "2001:db8::7", ""},
        {"quic://127.0.0.1:+4433", "127.0.0.1:4433", "127.0.0.1", ""},
        {"quic://127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1", ""},
        // Leading zeros in the port of a socket address: still that address, no lookup of "[::1]".
        {"quic://[::1]:004433", "[::1]:4433", "::1", ""},
        {"quic://127.0.0.1:0004433", "127.0.0.1:4433", "127.0.0.1", ""},
        {"quic://[::1]:0065536", "", "", "Invalid port '0065536': number too large to fit in target type"},
        {"quic://localhost", "", "", "QUIC URL must include port: localhost"},
        {"quic://", "", "", "QUIC URL must include port: "},
        {"quic://127.0.0.1:", "", "", "Invalid port '': cannot parse integer from empty string"},
        {"quic://127.0.0.1:65536", "", "", "Invalid port '65536': number too large to fit in target type"},
        {"quic://127.0.0.1:99999999999999999999", "", "",
         "Invalid port '99999999999999999999': number too large to fit in target type"},
        {"quic://127.0.0.1:4433/l2", "", "", "Invalid port '4433/l2': invalid digit found in string"},
        {"quic://127.0.0.1:+", "", "", "Invalid port '+': invalid digit found in string"},
        {"quic://127.0.0.1:-1", "", "", "Invalid port '-1': invalid digit found in string"},
        {"quic://127.0.0.1:++1", "", "", "Invalid port '++1': invalid digit found in string"},
        {"QUIC://127.0.0.1:4433", "", "", "QUIC URL must start with quic://"},
        {"https://127.0.0.1:4433", "", "", "QUIC URL must start with quic://"},
        {"quic:/", "", "", "QUIC URL must start with quic://"},
        {"", "", "", "QUIC URL must start with quic://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = resolve_quic_url(c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(format_socket_address(r->address), c.address);
            EXPECT_EQ(r->server_name, c.server_name);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// A name rather than a literal address is resolved; localhost is expected to give a loopback
// address, while the server name keeps the name as written.
TEST(ResolveQuicUrl, HostNameIsLookedUpAndKeptAsServerName) {
    auto r = resolve_quic_url("quic://localhost:4433");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->address.address().is_loopback());
    EXPECT_EQ(r->address.port(), 4433);
    EXPECT_EQ(r->server_name, "localhost");
}

TEST(AuthReply, Utf8AndOkChecks) {
    struct Case {
        std::string bytes;
        std::string error;  // empty: valid UTF-8
    };
    // An error gives the index where the bad sequence starts and how many bytes it spans; a
    // sequence cut off by the end of input is incomplete instead. Surrogate code points and
    // overlong forms are refused at their first byte.
    const std::vector<Case> utf8 = {
        {"{\"status\":\"ok\"}", ""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xc3(", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
    };
    for (const auto& c : utf8) {
        SCOPED_TRACE(c.bytes);
        auto r = check_utf8(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().message;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // These cases show that acceptance follows the quoted lowercase token "ok" appearing in the
    // text, whether as a key or inside another string, rather than a parsed status field. Upper
    // case, an unquoted ok and empty text are refused.
    EXPECT_TRUE(auth_reply_accepted("{\"status\":\"ok\"}"));
    EXPECT_TRUE(auth_reply_accepted("{\"ok\":false}"));
    EXPECT_TRUE(auth_reply_accepted("{\"error\":\"not \\\"ok\\\" \"ok\" at all\"}"));
    EXPECT_FALSE(auth_reply_accepted("{\"status\":\"OK\"}"));
    EXPECT_FALSE(auth_reply_accepted("{\"status\":ok}"));
    EXPECT_FALSE(auth_reply_accepted(""));
}

}  // namespace
}  // namespace kestrune::quic_client
