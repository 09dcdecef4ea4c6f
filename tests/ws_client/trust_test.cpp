// The roots a wss:// client trusts: SSL_CERT_FILE's file wherever it is, a folder with letters outside
// any single code page too.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/cert_folder.hpp"
#include "support/env.hpp"
#include "ws_client/trust.hpp"

namespace kestrune::ws_client {
namespace {

namespace fs = std::filesystem;

// A self-signed CA of the test's own and a folder to write it in; SSL_CERT_FILE is put back after.
class OwnCa : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = EVP_EC_gen("P-256");
        ca_ = X509_new();
        ASSERT_NE(key_, nullptr);
        ASSERT_NE(ca_, nullptr);
        X509_set_version(ca_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(ca_), 42);
        X509_gmtime_adj(X509_getm_notBefore(ca_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(ca_), 86400);
        X509_NAME* name = X509_get_subject_name(ca_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("kestrune test root"), -1, -1, 0);
        X509_set_issuer_name(ca_, name);
        X509_EXTENSION* ca_only = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        ASSERT_NE(ca_only, nullptr);
        X509_add_ext(ca_, ca_only, -1);
        X509_EXTENSION_free(ca_only);
        ASSERT_EQ(X509_set_pubkey(ca_, key_), 1);
        ASSERT_GT(X509_sign(ca_, key_, EVP_sha256()), 0);
    }
    void TearDown() override {
        X509_free(ca_);
        EVP_PKEY_free(key_);
    }

    // The CA as PEM at `relative` under the test's folder; its path as UTF-8 text.
    std::string write_pem(const fs::path& relative) {
        BIO* mem = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(mem, ca_);
        char* data = nullptr;
        const long n = BIO_get_mem_data(mem, &data);
        std::string path = folder_.write(relative, std::string_view(data, static_cast<std::size_t>(n)));
        BIO_free(mem);
        return path;
    }

    // Whether a client context set up now verifies the CA.
    bool trusted() {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
        trust_system_roots(ctx);
        X509_STORE_CTX* check = X509_STORE_CTX_new();
        X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx.native_handle()), ca_, nullptr);
        const bool ok = X509_verify_cert(check) == 1;
        X509_STORE_CTX_free(check);
        return ok;
    }

    EVP_PKEY* key_ = nullptr;
    X509* ca_ = nullptr;
    test::CertFolder folder_;
};

TEST_F(OwnCa, TheFileNamedBySslCertFileIsTrustedWhateverItsPath) {
    for (const char8_t* relative : {u8"plain/ca.pem", u8"Zoë 山田/ca.pem"}) {
        const std::string path = write_pem(fs::path(relative));
        test::set_env("SSL_CERT_FILE", path);
        EXPECT_TRUE(trusted()) << path;
    }
    test::set_env("SSL_CERT_FILE", std::nullopt);
    EXPECT_FALSE(trusted()) << "trusted without the file";
}

}  // namespace
}  // namespace kestrune::ws_client
