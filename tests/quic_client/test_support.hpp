#pragma once
// Shared set-up of the QUIC client tests: one test CA for the whole run (trusted through SSL_CERT_FILE,
// as for the WebSocket client), the relay fixture started with it, and the fixture of the task tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/relay_process.hpp"
#include "quic_client/fixture/quic_relay.hpp"
#include "runtime/shutdown.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::testing {

// The test CA, made once per test binary and trusted through SSL_CERT_FILE.
inline const test::TestPki& test_certs() { return test::trust_test_pki(); }

inline RelayOptions relay_options() {
    RelayOptions o;
    o.cert_file = test_certs().server_cert;
    o.key_file = test_certs().server_key;
    return o;
}

inline std::unique_ptr<QuicRelay> start_relay(RelayOptions o) {
    auto r = QuicRelay::start(std::move(o));
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(r.value()) : nullptr;
}

using test::kWait;
// How long a test waits for a log line that follows a reconnect or a session's end.
inline constexpr int kLogWaitMs = 20'000;

// A runtime of three workers, the test CA in place, and a shutdown signal for the task under test.
class QuicTest : public test::RuntimeFixture {
protected:
    QuicTest() : RuntimeFixture(3) {}

    void SetUp() override {
        test_certs();
        RuntimeFixture::SetUp();
        auto [tx, rx] = runtime::make_shutdown();
        shutdown_tx_ = std::move(tx);
        shutdown_rx_ = std::move(rx);
    }

    runtime::ShutdownSender shutdown_tx_;
    runtime::ShutdownReceiver shutdown_rx_;
};

}  // namespace kestrune::testing
