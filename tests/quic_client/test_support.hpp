#pragma once
// Shared set-up of the QUIC client tests: one test CA for the whole run (trusted through SSL_CERT_FILE,
// as for the WebSocket client), the relay fixture started with it, and the fixture of the task tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "quic_client/fixture/quic_relay.hpp"
#include "runtime/shutdown.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::testing {

// Made once per test binary in a fresh temporary folder, removed again at exit.
inline const TestCerts& test_certs() {
    struct Holder {
        TestCerts certs;
        ~Holder() {
            std::error_code ec;
            std::filesystem::remove_all(certs.dir, ec);
        }
    };
    static const Holder holder = [] {
        char tmpl[] = "/tmp/kestrune-quic-test-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr) std::abort();
        auto made = make_test_certs(dir);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().message.c_str());
            std::abort();
        }
        ::setenv("SSL_CERT_FILE", made->ca_file.c_str(), 1);
        return Holder{made.value()};
    }();
    return holder.certs;
}

inline RelayOptions relay_options() {
    RelayOptions o;
    o.cert_file = test_certs().cert_file;
    o.key_file = test_certs().key_file;
    return o;
}

inline std::unique_ptr<QuicRelay> start_relay(RelayOptions o) {
    auto r = QuicRelay::start(std::move(o));
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(r.value()) : nullptr;
}

using test::kWait;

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
