#pragma once
// The relay's WebSocket address: a ws:// or wss:// URL turned into what the connection needs.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::ws_client {

// Where a ws:// or wss:// URL points, as the connection needs it.
struct WsEndpoint {
    bool tls = false;
    std::string host;         // without brackets for IPv6 literals
    std::string port;         // numeric text; 80 or 443 when the URL has none
    std::string host_header;  // host[:port] as sent in the upgrade request
    std::string target;       // path (at least "/") and query; the fragment is never sent
    bool host_is_ip = false;  // IP literals get no SNI
    bool operator==(const WsEndpoint&) const = default;
};

// Parses a relay URL. The error text never repeats the URL, which may carry the API key.
Result<WsEndpoint> parse_ws_url(std::string_view url);

}  // namespace kestrune::ws_client
