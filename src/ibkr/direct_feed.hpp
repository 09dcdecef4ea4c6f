#pragma once
// The broker half of a direct cycle: the connection, one task per subscription, the contract-details
// job and the release task. Everything after the connection starts at once and never waits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "app/args.hpp"
#include "core/result.hpp"
#include "feed/records.hpp"
#include "ibkr/broker.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "state/shared_state.hpp"

namespace kestrune::ibkr {

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradesCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kContractCapacity = 4;

struct DirectFeedReceivers {
    runtime::Receiver<DepthUpdate> depth;
    runtime::Receiver<TradePrint> trades;
    runtime::Receiver<VolumeUpdate> volume;
    runtime::Receiver<ContractItem> contract;
    SharedFlag feed_connected;  // true: the connection stands
};

// Each creates its channel, starts its task detached on its own strand of `ex` and returns at once.
std::pair<runtime::Receiver<DepthUpdate>, SharedFlag> subscribe_market_depth(const runtime::Executor& ex,
                                                                            BrokerClient client,
                                                                            const std::string& symbol,
                                                                            std::int32_t rows);
runtime::Receiver<TradePrint> subscribe_trades(const runtime::Executor& ex, BrokerClient client,
                                               const std::string& symbol);
runtime::Receiver<VolumeUpdate> subscribe_rt_volume(const runtime::Executor& ex, BrokerClient client,
                                                    const std::string& symbol);

// Connects (with client-id retry), then starts the three streams, the contract-details job and the
// release task, which holds the only shutdown receiver. Waits for the connection only.
runtime::Task<Result<DirectFeedReceivers>> start_direct_feed(runtime::Executor ex, std::string symbol, Args args,
                                                             runtime::ShutdownReceiver shutdown,
                                                             ibkr_client::ConnectOptions options = {});

}  // namespace kestrune::ibkr
