#include "ws_client/trust.hpp"

#include <windows.h>

#include <wincrypt.h>

#include <openssl/x509.h>

#include "config/environment.hpp"

namespace kestrune::ws_client {

void trust_system_roots(boost::asio::ssl::context& ctx) {
    boost::system::error_code ignored;  // no default store at all is the usual case here
    ctx.set_default_verify_paths(ignored);
    // OpenSSL reads SSL_CERT_FILE from the narrow environment, in the ANSI code page, which loses a
    // path with letters outside it; by its UTF-8 name OpenSSL opens the file through the wide call.
    if (auto file = config::environment_value("SSL_CERT_FILE"); file && !file->empty())
        ctx.load_verify_file(*file, ignored);
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;
    X509_STORE* trusted = SSL_CTX_get_cert_store(ctx.native_handle());
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(store, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            X509_STORE_add_cert(trusted, x);  // a duplicate is refused and harmless
            X509_free(x);
        }
    }
    ::CertCloseStore(store, 0);
}

}  // namespace kestrune::ws_client
