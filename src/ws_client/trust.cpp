#include "ws_client/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "trust/roots.hpp"

namespace kestrune::ws_client {

void trust_system_roots(boost::asio::ssl::context& ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    auto add = [store](X509* cert) {
        X509_STORE_add_cert(store, cert);  // a duplicate adds nothing
        X509_free(cert);
    };
    for (const trust::Certificates& certs : trust::root_certificates()) {
        BIO* in = BIO_new_mem_buf(certs.bytes.data(), static_cast<int>(certs.bytes.size()));
        if (in == nullptr) continue;
        if (certs.encoding == trust::Encoding::Der) {
            if (X509* cert = d2i_X509_bio(in, nullptr)) add(cert);
        } else {
            // "TRUSTED CERTIFICATE" blocks too, with the uses they are trusted for, as OpenSSL's file load.
            while (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) add(cert);
        }
        BIO_free(in);
    }
    // The end of every PEM text leaves an error queued; a later TLS call must not take it for its own.
    ERR_clear_error();
}

}  // namespace kestrune::ws_client
