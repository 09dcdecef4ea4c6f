// The roots a QUIC client trusts, held to the trust policy wss:// follows too.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <string>

#include <gtest/gtest.h>

#include "quic_client/tls.hpp"
#include "support/trust_policy.hpp"

namespace kestrune::quic_client {
namespace {

// Verified against the trust list of credentials loaded now, as the handshake verifies a server's
// chain; no roots at all to load refuse it too.
bool trusts(const std::string& server_pem) {
    auto config = TlsClientConfig::load();
    if (!config) return false;
    gnutls_x509_crt_t server = nullptr;
    EXPECT_EQ(gnutls_x509_crt_init(&server), 0);
    const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(server_pem.data())),
                             static_cast<unsigned>(server_pem.size())};
    EXPECT_EQ(gnutls_x509_crt_import(server, &pem, GNUTLS_X509_FMT_PEM), 0);
    gnutls_x509_trust_list_t roots = nullptr;
    gnutls_certificate_get_trust_list((*config)->credentials(), &roots);
    unsigned status = 1;
    EXPECT_EQ(gnutls_x509_trust_list_verify_crt(roots, &server, 1, 0, &status, nullptr), 0);
    gnutls_x509_crt_deinit(server);
    return status == 0;
}

TEST(QuicTrust, ServersOfTheCasGivenAreTrustedAndNoOthers) { test::check_trust_policy(trusts); }

}  // namespace
}  // namespace kestrune::quic_client
