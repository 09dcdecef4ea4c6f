/*
 * Resolves a host name through getaddrinfo and keeps the first IPv4 or IPv6 address. A failure
 * becomes an error whose text comes from gai_strerror, or from strerror when the failure is a
 * system error.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "quic_client/host_lookup.hpp"

namespace kestrune::quic_client {

Result<std::optional<boost::asio::ip::address>> lookup_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
    std::optional<boost::asio::ip::address> first;
    for (addrinfo* ai = found; ai != nullptr && !first; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            boost::asio::ip::udp::endpoint endpoint;
            // The raw sockaddr is copied into the endpoint so Asio decodes family and address; the
            // port stays zero because no service was asked for.
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            first = endpoint.address();
        }
    }
    ::freeaddrinfo(found);
    return first;
}

}  // namespace kestrune::quic_client
