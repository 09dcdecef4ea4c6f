// Windows: Asio's resolver, whose errors carry the system's own text.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quic_client/host_lookup.hpp"

namespace kestrune::quic_client {

Result<std::optional<boost::asio::ip::address>> lookup_host(const std::string& host) {
    boost::asio::io_context context;
    boost::asio::ip::udp::resolver resolver(context);
    boost::system::error_code ec;
    // No flags: every address the resolver knows, as the POSIX lookup asks for (Asio's default would
    // leave out a family no interface is configured for).
    const auto results = resolver.resolve(host, "", static_cast<boost::asio::ip::udp::resolver::flags>(0), ec);
    if (ec) return Error(ec.message());
    std::optional<boost::asio::ip::address> first;
    for (const auto& entry : results) {
        first = entry.endpoint().address();
        break;
    }
    return first;
}

}  // namespace kestrune::quic_client
