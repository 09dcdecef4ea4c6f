#pragma once
// The LULD band feed of the direct mode: holds a connection to the relay's LULD endpoint only while the
// LULD display is on, sends one LuldBands per band message, keeps `luld_active` current and reconnects
// after failures (relay::run_reconnect_loop). It ends with its cycle's shutdown signal, closing the
// connection if one is open, or when a band record finds its receiver gone.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "feed/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "ws_client/connection.hpp"

namespace kestrune::luld {

// Switching the line off ends its connection within a second in every state: the task reads the
// switch at least every kLuldReadTimeout and closes; a step stuck in any state is aborted by the watch
// within kLuldSwitchOffLimit plus one kLuldSwitchOffPoll. The limit leaves a healthy close its handshake.
inline constexpr std::chrono::milliseconds kLuldReadTimeout{200};
inline constexpr std::chrono::milliseconds kLuldSwitchOffPoll{100};
inline constexpr std::chrono::milliseconds kLuldSwitchOffLimit{600};
static_assert(kLuldReadTimeout < kLuldSwitchOffLimit &&
              kLuldSwitchOffLimit + kLuldSwitchOffPoll < std::chrono::seconds(1));

// The delays of the feed; tests shorten them.
struct LuldFeedSettings {
    std::chrono::milliseconds idle_poll{1'000};                // between checks of show_luld while it is off
    std::chrono::milliseconds read_timeout{kLuldReadTimeout};  // longest wait for a frame before show_luld is read
    std::chrono::milliseconds reconnect_delay{5'000};
    // With the display off this long (polled every switch_off_poll) a connection the task has not
    // closed, its own step being stuck, is aborted; longer than read_timeout so a healthy one is closed.
    std::chrono::milliseconds switch_off_poll{kLuldSwitchOffPoll};
    std::chrono::milliseconds switch_off_limit{kLuldSwitchOffLimit};
    ws_client::WsOptions connection{};  // bounds the attempt and the closing handshake
    ws_client::Connector connect{};     // empty: a real WebSocket connection
};

// Creates the LULD channel, spawns the detached task on its own strand of `ex` and returns the
// receiver at once. `url` comes from luld_url; the key is percent-encoded into its "api_key" parameter.
// Every wait of the task also ends on `shutdown`; a setting of it (or its sender gone) ends the task.
runtime::Receiver<feed::LuldBands> start_luld_feed(const runtime::Executor& ex, std::string url, std::string symbol,
                                                   std::shared_ptr<std::atomic<bool>> luld_active,
                                                   std::shared_ptr<std::atomic<bool>> show_luld,
                                                   std::optional<std::string> api_key,
                                                   runtime::ShutdownReceiver shutdown, LuldFeedSettings settings = {});

}  // namespace kestrune::luld
