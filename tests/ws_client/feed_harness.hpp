#pragma once
// Shared set-up of the feed tests: a runtime (three workers), a log capture, bounded waits on channels and records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "relay_process.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::test {

// A line the WebSocket feed logs, as a capture holds it.
inline log::CapturedEvent ws_line(log::Level level, std::string message) {
    return {level, std::string(log::kWsClient), std::move(message)};
}

using namespace std::chrono_literals;

// Starts the relay fixture; nothing, and a test failure, when it cannot.
inline std::unique_ptr<RelayProcess> start_relay(RelayConfig cfg) {
    auto r = RelayProcess::start(std::move(cfg));
    if (!r) {
        ADD_FAILURE() << r.error().message;
        return nullptr;
    }
    return std::move(*r);
}

class FeedTestBase : public RuntimeFixture {
protected:
    FeedTestBase() : RuntimeFixture(3) {}

    void SetUp() override {
        if (!RelayProcess::available()) GTEST_SKIP() << RelayProcess::unavailable_reason();
        trust_test_pki();
        RuntimeFixture::SetUp();
    }

    static std::unique_ptr<RelayProcess> relay(RelayConfig cfg) { return start_relay(std::move(cfg)); }

    std::vector<log::CapturedEvent> lines(std::string_view target) const { return capture_.events(target); }

    // Waits for a line holding `needle`, failing the test when none comes in time.
    void expect_line(std::string_view needle, int timeout_ms = 10'000) const {
        EXPECT_TRUE(capture_.wait_for(needle, timeout_ms)) << "no log line with: " << needle;
    }

    // Waits until `target` has at least `n` lines equal to `message`.
    bool wait_lines(std::string_view target, std::string_view message, std::size_t n,
                    std::chrono::milliseconds timeout = 10s) const {
        return test::eventually(
            [&] {
                std::size_t count = 0;
                for (const auto& e : capture_.events(target)) count += e.message == message ? 1 : 0;
                return count >= n;
            },
            timeout);
    }

    // Every line of every target, to check that a secret never reached the log.
    bool log_contains(std::string_view needle) const { return capture_.contains(needle); }

    log::Capture capture_;
};

// Next item within `timeout`, or nullopt (ended or timed out; `ended` tells which).
template <class T>
std::optional<T> next_item(runtime::Receiver<T>& rx, std::chrono::milliseconds timeout = 10s, bool* ended = nullptr) {
    auto r = receive(rx, timeout);
    if (ended) *ended = r.status == Got::Ended;
    return std::move(r.item);
}

}  // namespace kestrune::test
