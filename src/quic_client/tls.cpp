/*
 * Builds the GnuTLS state for the QUIC client. load gathers the trusted roots into one shared
 * credentials object. make_client_session creates one client session per connection, restricted to
 * TLS 1.3 and QUIC's AEADs, with ALPN and name verification. After the handshake,
 * verify_status_text and check_alpn report why verification or protocol selection failed.
 * gnutls_credentials_set keeps a pointer to the credentials, so the config must outlive every
 * session made from it.
 */
#include "quic_client/tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "core/printable.hpp"
#include "trust/roots.hpp"

namespace kestrune::quic_client {
namespace {

// QUIC needs TLS 1.3 without the middlebox compatibility mode, and only the AEADs QUIC defines.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

TlsClientConfig::~TlsClientConfig() {
    // cred_ stays null when allocation failed, and then there is nothing to free.
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::load() {
    // Built with new because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
    if (int rv = gnutls_certificate_allocate_credentials(&config->cred_); rv != 0)
        return Error(fmt::format("TLS credentials: {}", gnutls_strerror(rv)));
    int loaded = 0;
    for (const trust::Certificates& certs : trust::root_certificates()) {
        const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(certs.bytes.data())),
                                  static_cast<unsigned>(certs.bytes.size())};
        const auto format = certs.encoding == trust::Encoding::Der ? GNUTLS_X509_FMT_DER : GNUTLS_X509_FMT_PEM;
        // gnutls returns the count of certificates added or a negative error, so an entry that
        // fails to parse is skipped instead of failing the load; entries giving 120, an error and
        // 3 leave loaded at 123.
        if (int added = gnutls_certificate_set_x509_trust_mem(config->cred_, &data, format); added > 0) loaded += added;
    }
    if (loaded == 0) return Error("no trusted root certificates could be loaded");
    return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

Result<TlsSession> make_client_session(const TlsClientConfig& config, const std::string& server_name) {
    gnutls_session_t raw = nullptr;
    // QUIC carries no EndOfEarlyData message, so the session must not expect one.
    if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
        return Error(fmt::format("TLS session: {}", gnutls_strerror(rv)));
    // The session is owned from here, so every later error return deinits it.
    TlsSession session(raw);
    if (int rv = gnutls_priority_set_direct(raw, kPriority, nullptr); rv != 0)
        return Error(fmt::format("TLS priority: {}", gnutls_strerror(rv)));
    // Lets ngtcp2 carry the handshake in place of the TLS record layer.
    if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) return Error("TLS session: QUIC set-up failed");
    if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, config.credentials()); rv != 0)
        return Error(fmt::format("TLS credentials: {}", gnutls_strerror(rv)));

    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1, 0); rv != 0)
        return Error(fmt::format("TLS ALPN: {}", gnutls_strerror(rv)));

    // A textual IP is matched against the certificate's IP addresses by gnutls itself; SNI carries host
    // names only.
    boost::system::error_code ec;
    // make_address serves only as a test: it fails for a host name, and only a host name is sent
    // as SNI.
    boost::asio::ip::make_address(server_name, ec);
    if (ec) {
        if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); rv != 0)
            return Error(fmt::format("TLS server name: {}", gnutls_strerror(rv)));
    }
    // The certificate is checked against this name during the handshake; flags 0 keep the default
    // checks.
    gnutls_session_set_verify_cert(raw, server_name.c_str(), 0);
    return session;
}

std::string verify_status_text(gnutls_session_t session) {
    unsigned status = gnutls_session_get_verify_cert_status(session);
    // Zero means the chain verified, and callers read the empty text as success.
    if (status == 0) return {};
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0)
        return fmt::format("status {:#x}", status);
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

Result<void> check_alpn(gnutls_session_t session) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0)
        return Error(fmt::format("server did not select ALPN \"{}\"", kAlpn));
    std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
    // The bytes the server chose pass through printable before they go into the message.
    if (got != kAlpn) return Error(fmt::format("server selected ALPN \"{}\", not \"{}\"", printable(got), kAlpn));
    return {};
}

}  // namespace kestrune::quic_client
