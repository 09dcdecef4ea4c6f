#include "quic_client/quic_url.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "quic_client/host_lookup.hpp"

namespace kestrune::quic_client {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kPrefix = "quic://";

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A strict socket address: "a.b.c.d:port" or "[v6]:port", port as plain decimal digits (no sign).
std::optional<ip::udp::endpoint> parse_socket_address(std::string_view rest) {
    std::string_view host;
    std::string_view port;
    bool v6 = false;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        // The bracket must be followed directly by ':', so "[::1]" with no port, or "[::1]x1", is
        // rejected here.
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
        v6 = true;
    } else {
        // The first colon is used, so an IPv6 address without brackets fails the port or IPv4
        // check here and falls back to the host path below.
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // Leading zeros are allowed, as in any socket address text ("[::1]:04433" is port 4433).
    if (!all_digits(port)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : port) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run of digits stops before the 32-bit value could
        // wrap.
        if (value > 65535) return std::nullopt;
    }
    boost::system::error_code ec;
    ip::address address;
    if (v6) {
        address = ip::make_address_v6(std::string(host), ec);
    } else {
        address = ip::make_address_v4(std::string(host), ec);
    }
    if (ec) return std::nullopt;
    return ip::udp::endpoint(address, static_cast<std::uint16_t>(value));
}

// Decimal u16 with one optional leading '+', the way the port text is read after the last colon.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // The empty test looks at the original text, so "" and "+" give different messages.
    if (text.empty()) return Error("cannot parse integer from empty string");
    std::uint32_t value = 0;
    bool overflow = false;
    if (digits.empty()) return Error("invalid digit found in string");
    for (char c : digits) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        if (!overflow) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Past 65535 the value stops growing, but the digits are still checked, so "99999x"
            // reports the bad digit rather than the overflow.
            if (value > 65535) overflow = true;
        }
    }
    if (overflow) return Error("number too large to fit in target type");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<QuicServer> resolve_quic_url(std::string_view quic_url) {
    if (quic_url.size() < kPrefix.size() || quic_url.substr(0, kPrefix.size()) != kPrefix)
        return Error("QUIC URL must start with quic://");
    std::string_view rest = quic_url.substr(kPrefix.size());

    // Here the server name is the address text, e.g. "[::1]:4433" gives "::1".
    if (auto address = parse_socket_address(rest)) return QuicServer{*address, address->address().to_string()};

    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Error(fmt::format("QUIC URL must include port: {}", rest));
    std::string host(rest.substr(0, colon));
    std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) return Error(fmt::format("Invalid port '{}': {}", port_text, port.error().message));

    boost::system::error_code ec;
    // An IP literal the strict parser refused skips the lookup and keeps its text as the server
    // name; e.g. "::1:443" is read as host "::1" and port 443.
    auto literal = ip::make_address(host, ec);
    if (!ec) return QuicServer{ip::udp::endpoint(literal, *port), host};

    auto found = lookup_host(host);
    if (!found) return Error(fmt::format("DNS resolution failed for '{}': {}", host, found.error().message));
    if (!found.value()) return Error(fmt::format("No addresses found for '{}'", host));
    // The host name, not the resolved address, stays the server name.
    return QuicServer{ip::udp::endpoint(*found.value(), *port), host};
}

std::string format_socket_address(const ip::udp::endpoint& address) {
    if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace kestrune::quic_client
