#pragma once
// The trust policy each TLS client is held to, as cases its test runs against the roots it loads: two
// CAs made in the process (so under Wine too, where the openssl command is not at hand), a server
// certificate signed by each, and SSL_CERT_FILE and SSL_CERT_DIR set as each case gives them.
#include <functional>
#include <string>

namespace kestrune::test {

// Whether roots loaded now trust a server certificate, given as PEM.
using TrustsServer = std::function<bool(const std::string& server_pem)>;

// Runs every case with gtest expectations that name the case: the server of the CA given through either
// variable is trusted, the server of a CA given through neither is refused, and a root of the system's
// is trusted throughout.
void check_trust_policy(const TrustsServer& trusts);

}  // namespace kestrune::test
