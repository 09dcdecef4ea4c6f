#pragma once
// The roots a wss:// server's certificate is verified against, one file per platform (trust_posix.cpp,
// trust_windows.cpp): OpenSSL's default paths everywhere, so SSL_CERT_FILE and SSL_CERT_DIR work as on
// Linux, and on Windows the system's ROOT certificate store too, which OpenSSL does not read by itself.
#include <boost/asio/ssl/context.hpp>

namespace kestrune::ws_client {

void trust_system_roots(boost::asio::ssl::context& ctx);

}  // namespace kestrune::ws_client
