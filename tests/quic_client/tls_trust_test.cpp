// The roots a QUIC client trusts: SSL_CERT_FILE's file is read wherever it is, a folder with letters
// outside any single code page too.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quic_client/tls.hpp"
#include "support/cert_folder.hpp"
#include "support/env.hpp"

namespace kestrune::quic_client {
namespace {

namespace fs = std::filesystem;

// A self-signed CA of the test's own, as PEM, and whether a client's roots trust it.
class OwnCa : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gnutls_x509_privkey_init(&key_), 0);
        ASSERT_EQ(
            gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
        ASSERT_EQ(gnutls_x509_crt_init(&crt_), 0);
        const unsigned char serial[] = {0x2a};
        const std::time_t now = std::time(nullptr);
        const std::string name = "CN=kestrune test root";
        ASSERT_EQ(gnutls_x509_crt_set_version(crt_, 3), 0);
        ASSERT_EQ(gnutls_x509_crt_set_serial(crt_, serial, sizeof serial), 0);
        ASSERT_EQ(gnutls_x509_crt_set_activation_time(crt_, now - 3600), 0);
        ASSERT_EQ(gnutls_x509_crt_set_expiration_time(crt_, now + 86400), 0);
        ASSERT_EQ(gnutls_x509_crt_set_dn(crt_, name.c_str(), nullptr), 0);
        ASSERT_EQ(gnutls_x509_crt_set_basic_constraints(crt_, 1, -1), 0);
        ASSERT_EQ(gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_KEY_CERT_SIGN), 0);
        ASSERT_EQ(gnutls_x509_crt_set_key(crt_, key_), 0);
        ASSERT_EQ(gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0), 0);
        gnutls_datum_t pem{};
        ASSERT_EQ(gnutls_x509_crt_export2(crt_, GNUTLS_X509_FMT_PEM, &pem), 0);
        pem_.assign(reinterpret_cast<const char*>(pem.data), pem.size);
        // Read back as a client would see it: a made certificate lacks the raw names a lookup uses.
        gnutls_x509_crt_deinit(crt_);
        ASSERT_EQ(gnutls_x509_crt_init(&crt_), 0);
        const int imported = gnutls_x509_crt_import(crt_, &pem, GNUTLS_X509_FMT_PEM);
        gnutls_free(pem.data);
        ASSERT_EQ(imported, 0);
    }
    void TearDown() override {
        if (crt_ != nullptr) gnutls_x509_crt_deinit(crt_);
        if (key_ != nullptr) gnutls_x509_privkey_deinit(key_);
    }

    // The PEM written at `relative` under the test's folder; its path as UTF-8 text.
    std::string write_pem(const fs::path& relative) { return folder_.write(relative, pem_); }

    // Whether roots loaded now trust the CA; nothing when none could be loaded at all.
    std::optional<bool> trusted() {
        auto config = TlsClientConfig::load();
        if (!config) return std::nullopt;
        gnutls_x509_trust_list_t roots = nullptr;
        gnutls_certificate_get_trust_list((*config)->credentials(), &roots);
        unsigned status = 1;
        EXPECT_EQ(gnutls_x509_trust_list_verify_crt(roots, &crt_, 1, 0, &status, nullptr), 0);
        return status == 0;
    }

    gnutls_x509_privkey_t key_ = nullptr;
    gnutls_x509_crt_t crt_ = nullptr;
    std::string pem_;
    test::CertFolder folder_;
};

TEST_F(OwnCa, TheFileNamedBySslCertFileIsTrustedWhateverItsPath) {
    for (const char8_t* relative : {u8"plain/ca.pem", u8"Zoë 山田/ca.pem"}) {
        const std::string path = write_pem(fs::path(relative));
        test::set_env("SSL_CERT_FILE", path);
        EXPECT_EQ(trusted(), std::optional<bool>(true)) << path;
    }
}

TEST_F(OwnCa, WithoutTheFileTheCaIsNotTrusted) {
    const std::string missing = write_pem(fs::path(u8"Zoë/ca.pem")) + ".gone";
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional(missing)}) {
        test::set_env("SSL_CERT_FILE", value);
        // Without system roots nothing at all can be loaded: then the load fails, which is as good.
        EXPECT_NE(trusted(), std::optional<bool>(true)) << value.value_or("unset");
    }
}

}  // namespace
}  // namespace kestrune::quic_client
