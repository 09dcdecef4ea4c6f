#include "ws_client/trust.hpp"

#include <windows.h>

#include <wincrypt.h>

#include <openssl/x509.h>

namespace kestrune::ws_client {

void trust_system_roots(boost::asio::ssl::context& ctx) {
    boost::system::error_code ignored;  // no default store at all is the usual case here
    ctx.set_default_verify_paths(ignored);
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
