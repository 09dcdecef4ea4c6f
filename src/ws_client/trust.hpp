#pragma once
// The roots a wss:// server's certificate is verified against: trust::root_certificates(), the one
// policy QUIC follows too, loaded into the context's store in place of OpenSSL's default paths.
#include <boost/asio/ssl/context.hpp>

namespace kestrune::ws_client {

void trust_system_roots(boost::asio::ssl::context& ctx);

}  // namespace kestrune::ws_client
