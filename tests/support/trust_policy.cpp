/*
 * Holds TLS clients to one trust policy with a certificate authority made in the process: make_pki
 * creates a self-signed P-256 CA and a server certificate it signs, and check_trust_policy lays
 * out CA files per case, sets SSL_CERT_FILE and SSL_CERT_DIR from them, and checks whether each
 * server is trusted. A root taken from the system's store beforehand must stay trusted in every
 * case, showing the variables add roots and never replace them.
 */
#include "support/trust_policy.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cert_folder.hpp"
#include "support/env.hpp"
#include "trust/roots.hpp"

namespace kestrune::test {
namespace {

// data points into the BIO, so the bytes are copied into the string before the BIO is freed.
std::string pem_of(X509* cert) {
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(mem);
    return out;
}

// On failure ASSERT_NE returns from this void helper, failing the test; otherwise X509_add_ext
// keeps its own copy, so the extension is freed here.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` with `issuer_key` (itself when null).
X509* make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour back to a day ahead, so a small clock skew never makes the certificate
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, which makes it a self-signed root.
    X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    if (issuer == nullptr) {
        // The root gets CA:TRUE and keyCertSign so a verifier accepts it as a signer; the leaf
        // gets serverAuth and names matching localhost and 127.0.0.1.
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        add_extension(cert, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signed with the issuer's key, or with the certificate's own key for a root.
    EXPECT_GT(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
    return cert;
}

// A CA and a server certificate it signed, as PEM, with the name `openssl rehash` gives the CA's file.
struct Pki {
    std::string ca;
    std::string hashed_name;
    std::string server;
};

Pki make_pki(const char* ca_name, long serial) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, ca_name, serial, nullptr, nullptr);
    // The server takes the next serial after its CA's, e.g. 11 under the CA with 10.
    X509* server = make_cert(server_key, "localhost", serial + 1, ca, ca_key);
    // The subject hash as eight lowercase hex digits plus ".0" is the file name a hashed
    // certificate folder is searched by.
    Pki pki{pem_of(ca), fmt::format("{:08x}.0", X509_subject_name_hash(ca)), pem_of(server)};
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    return pki;
}

// A root of the system's that `trusts` takes while neither variable is set, as PEM; nothing when there
// is none.
std::optional<std::string> a_system_root(const TrustsServer& trusts) {
    std::optional<std::string> found;
    for (const trust::Certificates& certs : trust::system_roots()) {
        BIO* in = BIO_new_mem_buf(certs.bytes.data(), static_cast<int>(certs.bytes.size()));
        const bool der = certs.encoding == trust::Encoding::Der;
        // Each bundle is read one certificate at a time, by its encoding; a DER entry holds one
        // certificate, so the loop leaves after it.
        while (X509* cert = der ? d2i_X509_bio(in, nullptr) : PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
            std::string pem = pem_of(cert);
            X509_free(cert);
            if (trusts(pem)) found = std::move(pem);
            if (found || der) break;
        }
        BIO_free(in);
        if (found) break;
    }
    // Reading a PEM bundle to its end leaves an error on OpenSSL's queue, which is cleared so
    // later calls do not see it.
    ERR_clear_error();
    return found;
}

enum class Ca { Ours, Stranger };

struct File {
    const char8_t* folder;
    const char8_t* name;  // nullptr: the CA's hashed name
    Ca ca;
};

// One row of the policy: the files to lay out, the variables to set, and whether each CA's server
// must be trusted.
struct Case {
    const char* name;
    std::vector<File> files;
    const char8_t* cert_file;               // under the case's folder; nullptr: unset
    std::vector<const char8_t*> cert_dirs;  // under the case's folder, listed in SSL_CERT_DIR
    bool ours_trusted;
    bool stranger_trusted;
};

}  // namespace

void check_trust_policy(const TrustsServer& trusts) {
    // Static, so the keys and certificates are generated once per process rather than on each
    // call.
    static const Pki ours = make_pki("Kestrune Test Root", 10);
    static const Pki stranger = make_pki("Kestrune Stranger Root", 20);
    std::optional<std::string> system_root;
    {
        const CertFolder restores_the_variables;
        set_env("SSL_CERT_FILE", std::nullopt);
        set_env("SSL_CERT_DIR", std::nullopt);
        system_root = a_system_root(trusts);
    }
    EXPECT_TRUE(system_root) << "no root of the system's is trusted";
    // Left null so the File rows that use it fall back to the CA's hashed name.
    const char8_t* hashed = nullptr;
    const std::vector<Case> cases = {
        {"neither variable", {}, nullptr, {}, false, false},
        {"SSL_CERT_FILE", {{u8"plain", u8"ca.pem", Ca::Ours}}, u8"plain/ca.pem", {}, true, false},
        {"SSL_CERT_FILE, any letters", {{u8"Zoë 山田", u8"ca.pem", Ca::Ours}}, u8"Zoë 山田/ca.pem", {}, true, false},
        {"SSL_CERT_FILE naming no file", {}, u8"gone/ca.pem", {}, false, false},
        {"SSL_CERT_DIR", {{u8"hashed", hashed, Ca::Ours}}, nullptr, {u8"hashed"}, true, false},
        {"SSL_CERT_DIR, any letters", {{u8"Zoë 山田", hashed, Ca::Ours}}, nullptr, {u8"Zoë 山田"}, true, false},
        {"SSL_CERT_DIR, its second folder",
         {{u8"hashed", hashed, Ca::Ours}},
         nullptr,
         {u8"gone", u8"hashed"},
         true,
         false},
        {"SSL_CERT_DIR, a file not by its hashed name",
         {{u8"named", u8"ca.pem", Ca::Ours}},
         nullptr,
         {u8"named"},
         false,
         false},
        {"both variables, each adding",
         {{u8"plain", u8"ca.pem", Ca::Ours}, {u8"hashed", hashed, Ca::Stranger}},
         u8"plain/ca.pem",
         {u8"hashed"},
         true,
         true},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so no file from an earlier case can be found.
        CertFolder folder;
        for (const File& f : c.files) {
            const Pki& pki = f.ca == Ca::Ours ? ours : stranger;
            const std::filesystem::path name =
                f.name != nullptr ? std::filesystem::path(f.name) : std::filesystem::path(pki.hashed_name);
            folder.write(std::filesystem::path(f.folder) / name, pki.ca);
        }
        // A null cert_file leaves SSL_CERT_FILE unset for the case.
        set_env("SSL_CERT_FILE", c.cert_file != nullptr ? std::optional(folder.path(c.cert_file)) : std::nullopt);
        std::optional<std::string> dirs;
        for (const char8_t* dir : c.cert_dirs)
            dirs = (dirs ? *dirs + trust::kFolderListSeparator : std::string()) + folder.path(dir);
        set_env("SSL_CERT_DIR", dirs);
        EXPECT_EQ(trusts(ours.server), c.ours_trusted) << c.name << ": the test CA's server";
        EXPECT_EQ(trusts(stranger.server), c.stranger_trusted) << c.name << ": the stranger CA's server";
        // The variables add to the system's roots, never take their place.
        if (system_root) {
            EXPECT_TRUE(trusts(*system_root)) << c.name << ": a root of the system's";
        }
    }
}

}  // namespace kestrune::test
