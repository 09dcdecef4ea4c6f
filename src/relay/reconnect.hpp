#pragma once
// The reconnect skeleton of every relay feed task: one connection attempt after another, a delay from
// the feed's settings between them, every wait raced with the cycle's shutdown signal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace kestrune::relay {

// How one attempt ended, and so what the loop does next.
enum class AttemptEnd : std::uint8_t {
    Stop,       // the task ends
    Reconnect,  // the disconnection line, the delay, the next attempt
    Retry,      // the delay without a line, the next attempt
    Again,      // the next attempt at once
};

// A delay as the log lines write it: whole seconds as "5s", anything else in milliseconds ("50ms").
std::string delay_text(std::chrono::milliseconds delay);

// Waits `delay`; true when the shutdown signal changed first (also when its sender is gone).
runtime::Task<bool> shutdown_aware_wait(runtime::ShutdownReceiver& shutdown, std::chrono::milliseconds delay);

struct ReconnectLoop {
    runtime::ShutdownReceiver shutdown;
    std::chrono::milliseconds delay{};
    // Logs the end of a task that finds the signal set before an attempt; empty: a quiet end.
    std::function<void()> log_stopped_before_connect;
    // Logs the disconnection before a Reconnect's delay, given delay_text(delay).
    std::function<void(std::string_view delay)> log_disconnected;
};

using ConnectOnce = std::function<runtime::Task<AttemptEnd>()>;

// Runs attempts until one ends with Stop, the signal is found set before an attempt, or it ends a wait.
runtime::Task<void> run_reconnect_loop(ReconnectLoop& loop, const ConnectOnce& connect_once);

}  // namespace kestrune::relay
