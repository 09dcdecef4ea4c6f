#include "ws_client/ws_url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kestrune::ws_client {

namespace {

// At most five digits, all consumed by from_chars, in 1..65535: "8080" passes; "0", "65536", "80a"
// and "123456" fail.
bool valid_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

}  // namespace

Result<WsEndpoint> parse_ws_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Error("malformed URL");
    const boost::urls::url_view u = *parsed;
    // Boost.URL 1.81 reads "host:12ab/" as port 12 and path "ab/"; after an authority a path must
    // start with '/'.
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return Error("malformed URL");
    WsEndpoint ep;
    if (u.scheme_id() == boost::urls::scheme::ws) {
        ep.tls = false;
    } else if (u.scheme_id() == boost::urls::scheme::wss) {
        ep.tls = true;
    } else {
        return Error("unsupported URL scheme (expected ws or wss)");
    }
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            ep.host = u.host_ipv4_address().to_string();
            ep.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            ep.host = u.host_ipv6_address().to_string();
            ep.host_is_ip = true;
            break;
        case boost::urls::host_type::name: ep.host = u.host_name(); break;
        default: return Error("unsupported host in URL");
    }
    if (ep.host.empty()) return Error("URL has no host");
    const bool explicit_port = u.has_port() && !u.port().empty();
    if (explicit_port) {
        if (!valid_port(u.port())) return Error("invalid port in URL");
        ep.port = u.port();
    } else {
        ep.port = ep.tls ? "443" : "80";
    }
    ep.host_header = u.host_type() == boost::urls::host_type::ipv6 ? "[" + ep.host + "]" : ep.host;
    if (explicit_port) ep.host_header += ":" + ep.port;
    ep.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        ep.target += '?';
        ep.target += u.encoded_query();
    }
    return ep;
}

}  // namespace kestrune::ws_client
