#pragma once
// The QUIC relay address: "quic://" + host + ":" + port, turned into a socket address and the name the
// server's certificate is checked against.
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "core/result.hpp"

namespace kestrune::quic_client {

struct QuicServer {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;  // host name, or the IP text (IPv6 without brackets)
};

// Blocks the calling thread while the system resolver looks up a host name.
Result<QuicServer> resolve_quic_url(std::string_view quic_url);

// IPv4 as address:port, IPv6 as [address]:port.
std::string format_socket_address(const boost::asio::ip::udp::endpoint& address);

}  // namespace kestrune::quic_client
