#pragma once
// TLS 1.3 client set-up for the QUIC connection (GnuTLS, driven by ngtcp2's crypto helper): the trusted
// roots and one session per connection with the server name checked and a single ALPN entry.
#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"

namespace kestrune::quic_client {

inline constexpr std::string_view kAlpn = "tarnvelde-l2";

// The trusted root certificates: trust::root_certificates(), the one policy wss:// follows too. Shared
// by the sessions made from it.
class TlsClientConfig {
public:
    // Fails when no root certificate at all could be loaded: verification can never pass without one.
    static Result<std::shared_ptr<const TlsClientConfig>> load();
    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    gnutls_certificate_credentials_t credentials() const { return cred_; }

private:
    TlsClientConfig() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// Owns one gnutls session.
struct TlsSessionDeleter {
    void operator()(gnutls_session_t s) const noexcept { gnutls_deinit(s); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDeleter>;

// A client session for QUIC: TLS 1.3 only, the certificate verified against `server_name` (a textual IP
// is matched against the certificate's IP addresses; SNI is sent only for host names), ALPN offered.
// The caller still has to hook it into ngtcp2 (configure + session pointer).
Result<TlsSession> make_client_session(const TlsClientConfig& config, const std::string& server_name);

// Nonzero verification status of a session as text, empty when the chain verified.
std::string verify_status_text(gnutls_session_t session);

// Whether the handshake selected exactly kAlpn; otherwise the reason.
Result<void> check_alpn(gnutls_session_t session);

}  // namespace kestrune::quic_client
