// The roots a wss:// client trusts, held to the trust policy QUIC follows too.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include <gtest/gtest.h>

#include "support/trust_policy.hpp"
#include "ws_client/trust.hpp"

namespace kestrune::ws_client {
namespace {

// The chain verified against the store of a context set up now, as the handshake verifies it.
bool trusts(const std::string& server_pem) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    trust_system_roots(ctx);
    BIO* in = BIO_new_mem_buf(server_pem.data(), static_cast<int>(server_pem.size()));
    X509* server = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    EXPECT_NE(server, nullptr);
    if (server == nullptr) return false;
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx.native_handle()), server, nullptr);
    const bool ok = X509_verify_cert(check) == 1;
    X509_STORE_CTX_free(check);
    X509_free(server);
    return ok;
}

TEST(WsTrust, ServersOfTheCasGivenAreTrustedAndNoOthers) { test::check_trust_policy(trusts); }

}  // namespace
}  // namespace kestrune::ws_client
