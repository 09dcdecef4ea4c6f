#pragma once
// Small helpers shared by the files of the connection.
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

namespace kestrune::quic_client::detail {

inline ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline std::string alert_name(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    if (name != nullptr) return name;
    return fmt::format("alert {}", alert);
}

// The close for an error of ngtcp2's own.
inline ngtcp2_ccerr liberr_close(int liberr) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
    return ccerr;
}

}  // namespace kestrune::quic_client::detail
