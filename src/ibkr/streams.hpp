#pragma once
// The tasks of a direct cycle: one per broker subscription, the contract-details job and the release
// of the connection at the end of the cycle. Each subscribes once, never retries, and ends when its
// stream ends or its receiver is gone; its channel closes with it.
#include <cstdint>
#include <string>

#include "feed/records.hpp"
#include "ibkr/broker.hpp"
#include "ibkr/depth_status.hpp"
#include "ibkr_client/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "state/locked.hpp"

namespace kestrune::ibkr {

// `status`, when given, hears the broker's errors on each request and the arrival of depth rows.
runtime::Task<void> stream_market_depth(std::string symbol, BrokerClient client, ibkr_client::Contract contract,
                                        std::int32_t rows, runtime::Sender<feed::DepthUpdate> depth,
                                        state::SharedFlag feed_connected, SharedDepthStatus status = nullptr);

runtime::Task<void> stream_trades(BrokerClient client, ibkr_client::Contract contract, std::string symbol,
                                  runtime::Sender<feed::TradePrint> trades, SharedDepthStatus status = nullptr);

// Every record carries both current values: a Volume tick updates the volume and repeats the last
// VWAP, an RT Volume tick updates the VWAP and repeats the last volume (both start at 0.0). The
// forwarder stores both halves of each record, so a bare 0.0 would blank the other value.
runtime::Task<void> stream_rt_volume(BrokerClient client, ibkr_client::Contract contract, std::string symbol,
                                     runtime::Sender<feed::VolumeUpdate> volume, SharedDepthStatus status = nullptr);

runtime::Task<void> fetch_contract_details(std::string symbol, BrokerClient client,
                                           runtime::Sender<feed::ContractItem> contract);

runtime::Task<void> release_on_shutdown(std::string symbol, runtime::ShutdownReceiver shutdown,
                                        state::SharedFlag feed_connected, BrokerClient client);

}  // namespace kestrune::ibkr
