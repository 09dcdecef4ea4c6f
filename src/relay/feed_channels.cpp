/*
 * Builds a cycle's six bounded channels and splits them into the feed task's senders and the
 * shell's receivers, together with an empty book and a shared connection flag.
 */
#include "relay/feed_channels.hpp"

namespace kestrune::relay {

std::pair<FeedSenders, FeedReceivers> make_feed_channels() {
    // Each capacity comes from the constants in the header, and make_channel raises a 0 to 1.
    auto [depth_tx, depth_rx] = runtime::make_channel<feed::DepthUpdate>(kDepthCapacity);
    auto [trades_tx, trades_rx] = runtime::make_channel<feed::TradePrint>(kTradesCapacity);
    auto [volume_tx, volume_rx] = runtime::make_channel<feed::VolumeUpdate>(kVolumeCapacity);
    auto [contract_tx, contract_rx] = runtime::make_channel<feed::ContractItem>(kContractCapacity);
    auto [status_tx, status_rx] = runtime::make_channel<std::string>(kDepthStatusCapacity);
    auto [luld_tx, luld_rx] = runtime::make_channel<feed::LuldBands>(kLuldCapacity);
    // Each sender handle is moved in, so these are the only senders of their channels. Rows starts
    // empty, with no book positions from earlier connections.
    FeedSenders senders{.depth = std::move(depth_tx),
                        .trades = std::move(trades_tx),
                        .volume = std::move(volume_tx),
                        .contract = std::move(contract_tx),
                        .depth_status = std::move(status_tx),
                        .luld = std::move(luld_tx),
                        .rows = {}};
    // Every receiver gets its channel, so has_channel is true on all six. feed_connected starts
    // false until the feed's tasks set it.
    FeedReceivers receivers{.depth = std::move(depth_rx),
                            .trades = std::move(trades_rx),
                            .volume = std::move(volume_rx),
                            .contract = std::move(contract_rx),
                            .depth_status = std::move(status_rx),
                            .luld = std::move(luld_rx),
                            .feed_connected = std::make_shared<std::atomic<bool>>(false)};
    return {std::move(senders), std::move(receivers)};
}

}  // namespace kestrune::relay
