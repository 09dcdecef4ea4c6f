// The reconnect skeleton with a scripted attempt: what each attempt's end leads to, and the ends
// through the shutdown signal before an attempt and during a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/reconnect.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;

TEST(DelayText, WholeSecondsElseMilliseconds) {
    struct Case {
        std::chrono::milliseconds delay;
        const char* text;
    };
    const Case cases[] = {{5'000ms, "5s"}, {3'000ms, "3s"}, {0ms, "0s"}, {50ms, "50ms"}, {1'500ms, "1500ms"}};
    for (const auto& c : cases) EXPECT_EQ(delay_text(c.delay), c.text) << c.delay.count();
}

class ReconnectLoopTest : public test::RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        auto [tx, rx] = runtime::make_shutdown();
        tx_ = std::move(tx);
        loop_.shutdown = std::move(rx);
        loop_.log_stopped_before_connect = [this] { lines_.push_back("stopped"); };
        loop_.log_disconnected = [this](std::string_view d) { lines_.push_back("disconnected " + std::string(d)); };
    }

    // Runs the loop on a strand with attempts that end as `script` says (then Reconnect for ever).
    std::future<void> start(std::vector<AttemptEnd> script) {
        script_ = std::move(script);
        connect_once_ = [this]() -> runtime::Task<AttemptEnd> {
            const std::size_t k = attempts_.fetch_add(1);
            lines_.push_back("attempt");
            co_return k < script_.size() ? script_[k] : AttemptEnd::Reconnect;
        };
        return boost::asio::co_spawn(runtime::make_strand(runtime_->executor()),
                                     run_reconnect_loop(loop_, connect_once_), boost::asio::use_future);
    }

    // Starts a loop whose first wait would last ten minutes, then ends it through `signal`.
    void expect_wait_ended_by(const std::function<void()>& signal) {
        loop_.delay = 10min;
        auto done = start({});
        EXPECT_TRUE(test::eventually([&] { return attempts_.load() > 0; }));
        signal();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(lines_, (std::vector<std::string>{"attempt", "disconnected 600s"}));
    }

    runtime::ShutdownSender tx_;
    ReconnectLoop loop_;
    std::vector<AttemptEnd> script_;
    ConnectOnce connect_once_;
    std::atomic<std::size_t> attempts_{0};
    std::vector<std::string> lines_;  // written on the loop's strand only, read after it ended
};

TEST_F(ReconnectLoopTest, EachAttemptEndLeadsOnAsItSays) {
    loop_.delay = 1ms;
    auto done = start({AttemptEnd::Reconnect, AttemptEnd::Retry, AttemptEnd::Again, AttemptEnd::Stop});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(lines_, (std::vector<std::string>{"attempt", "disconnected 1ms", "attempt", "attempt", "attempt"}));
}

TEST_F(ReconnectLoopTest, ASignalSetBeforeTheFirstAttemptEndsTheTaskWithItsLine) {
    loop_.delay = 1ms;
    tx_.set(true);
    auto done = start({});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(lines_, (std::vector<std::string>{"stopped"}));
}

TEST_F(ReconnectLoopTest, TheSignalEndsAWaitAtOnce) {
    expect_wait_ended_by([this] { tx_.set(true); });
}

TEST_F(ReconnectLoopTest, AGoneSenderEndsAWaitAtOnce) {
    expect_wait_ended_by([this] { tx_.close(); });
}

}  // namespace
}  // namespace kestrune::relay
