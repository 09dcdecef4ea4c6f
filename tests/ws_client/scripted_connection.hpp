#pragma once
// A connection in place of the socket, for the paths a real relay cannot produce on demand: a send
// that fails. It opens at once, fails the sends it is told to, and otherwise waits for frames that
// never come until it is aborted.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ws_client/connection.hpp"

namespace kestrune::test {

// What every scripted connection of one test saw; shared with the test thread.
struct ScriptLog {
    std::mutex mu;
    int connections = 0;
    std::vector<std::string> texts;  // every text that was sent successfully
    // 1-based numbers, counted over all connections, of the text sends that fail.
    std::set<int> failing_sends;
    int sends = 0;
};

class ScriptedConnection final : public ws_client::WsConnection {
public:
    ScriptedConnection(boost::asio::any_io_executor ex, std::shared_ptr<ScriptLog> log)
        : log_(std::move(log)), never_(ex) {}

    boost::asio::awaitable<Result<void>> wait_open() override { co_return Result<void>{}; }

    boost::asio::awaitable<void> wait_ready() override {
        if (aborted_) co_return;
        never_.expires_at(boost::asio::steady_timer::time_point::max());
        co_await never_.async_wait(boost::asio::use_awaitable);  // throws when the race cancels it
    }
    boost::asio::awaitable<bool> wait_ready_until(std::chrono::steady_clock::time_point deadline) override {
        if (aborted_ || woken_) {
            woken_ = false;
            co_return true;
        }
        never_.expires_at(deadline);
        auto [ec] = co_await never_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        woken_ = false;
        co_return static_cast<bool>(ec);
    }
    void wake() noexcept override {
        woken_ = true;
        never_.cancel();
    }
    std::optional<ws_client::WsEvent> try_event() override {
        if (aborted_) return ws_client::WsEvent{ws_client::WsEvent::Kind::Error, "connection closed"};
        return std::nullopt;
    }

    boost::asio::awaitable<Result<void>> send_text(std::string text) override {
        std::lock_guard lock(log_->mu);
        if (log_->failing_sends.count(++log_->sends) != 0) co_return Error("Broken pipe");
        log_->texts.push_back(std::move(text));
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> send_pong(std::string) override { co_return Result<void>{}; }
    boost::asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
    void abort() noexcept override {
        aborted_ = true;
        never_.cancel();
    }

    static ws_client::Connector connector(std::shared_ptr<ScriptLog> log) {
        return [log](boost::asio::any_io_executor ex, std::string, ws_client::WsOptions) {
            {
                std::lock_guard lock(log->mu);
                ++log->connections;
            }
            return std::make_shared<ScriptedConnection>(std::move(ex), log);
        };
    }

private:
    std::shared_ptr<ScriptLog> log_;
    boost::asio::steady_timer never_;
    bool aborted_ = false;
    bool woken_ = false;
};

}  // namespace kestrune::test
