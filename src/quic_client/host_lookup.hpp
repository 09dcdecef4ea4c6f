#pragma once
// The system's resolver, asked synchronously: one file per platform (host_lookup_posix.cpp,
// host_lookup_windows.cpp), the build picks the file.
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/result.hpp"

namespace kestrune::quic_client {

// The first IPv4 or IPv6 address the resolver gives for `host`, nullopt when it gives none, or an error
// carrying the system's description of the failure.
Result<std::optional<boost::asio::ip::address>> lookup_host(const std::string& host);

}  // namespace kestrune::quic_client
