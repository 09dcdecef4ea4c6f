#pragma once
// A connection in place of the socket, for the paths a real relay cannot produce on demand: a send
// that fails. It opens at once, fails the sends it is told to, and otherwise waits for frames that
// never come until it is aborted or the shutdown signal ends the wait.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
    ScriptedConnection(boost::asio::any_io_executor, std::shared_ptr<ScriptLog> log) : log_(std::move(log)) {}

    boost::asio::awaitable<Result<void>> wait_open() override { co_return Result<void>{}; }

    boost::asio::awaitable<runtime::Handover> next_batch(std::vector<ws_client::WsEvent>& out,
                                                         runtime::ShutdownReceiver* shutdown,
                                                         std::chrono::steady_clock::time_point deadline) override {
        co_return co_await runtime::hand_over(
            aborted_wake_, shutdown,
            [this, &out] {
                if (!aborted_) return false;
                out.push_back(ws_client::WsEvent{ws_client::WsEvent::Kind::Error, "connection closed"});
                return true;
            },
            deadline);
    }

    boost::asio::awaitable<Result<void>> send_text(std::string text) override {
        std::lock_guard lock(log_->mu);
        if (log_->failing_sends.count(++log_->sends) != 0) co_return Error("Broken pipe");
        log_->texts.push_back(std::move(text));
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
    void abort() noexcept override {
        aborted_ = true;
        aborted_wake_.notify();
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
    runtime::Notify aborted_wake_;
    bool aborted_ = false;
};

}  // namespace kestrune::test
