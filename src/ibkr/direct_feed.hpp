#pragma once
// The broker half of a direct cycle: the connection, one task per subscription, the contract-details
// job and the release task. Everything after the connection starts at once and never waits.
#include <cstdint>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "feed/records.hpp"
#include "ibkr/broker.hpp"
#include "ibkr/depth_status.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "state/locked.hpp"

namespace kestrune::ibkr {

// What the direct feed takes from the start options.
struct DirectFeedParams {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
    std::int32_t rows = 0;  // depth rows requested from the broker
};

// Each creates its channel, starts its task detached on its own strand of `ex` and returns at once.
std::pair<runtime::Receiver<feed::DepthUpdate>, state::SharedFlag> subscribe_market_depth(
    const runtime::Executor& ex, BrokerClient client, const std::string& symbol, std::int32_t rows,
    SharedDepthStatus status = nullptr);
runtime::Receiver<feed::TradePrint> subscribe_trades(const runtime::Executor& ex, BrokerClient client,
                                                     const std::string& symbol, SharedDepthStatus status = nullptr);
runtime::Receiver<feed::VolumeUpdate> subscribe_rt_volume(const runtime::Executor& ex, BrokerClient client,
                                                          const std::string& symbol,
                                                          SharedDepthStatus status = nullptr);

// Connects (with client-id retry), then starts the three streams, the contract-details job and the
// release task, which holds the only shutdown receiver. Waits for the connection only. The receivers
// hold the depth, trades, volume, contract and depth-status channels; luld stays without one.
runtime::Task<Result<relay::FeedReceivers>> start_direct_feed(runtime::Executor ex, std::string symbol,
                                                              DirectFeedParams params,
                                                              runtime::ShutdownReceiver shutdown,
                                                              ibkr_client::ConnectOptions options = {});

}  // namespace kestrune::ibkr
