#include "relay/feed_channels.hpp"

namespace kestrune::relay {

std::pair<FeedSenders, FeedReceivers> make_feed_channels() {
    auto [depth_tx, depth_rx] = runtime::make_channel<DepthUpdate>(kDepthCapacity);
    auto [trades_tx, trades_rx] = runtime::make_channel<TradePrint>(kTradesCapacity);
    auto [volume_tx, volume_rx] = runtime::make_channel<VolumeUpdate>(kVolumeCapacity);
    auto [contract_tx, contract_rx] = runtime::make_channel<ContractItem>(kContractCapacity);
    auto [status_tx, status_rx] = runtime::make_channel<std::string>(kDepthStatusCapacity);
    auto [luld_tx, luld_rx] = runtime::make_channel<LuldBands>(kLuldCapacity);
    FeedSenders senders{std::move(depth_tx), std::move(trades_tx), std::move(volume_tx),
                        std::move(contract_tx), std::move(status_tx), std::move(luld_tx)};
    FeedReceivers receivers{std::move(depth_rx),  std::move(trades_rx), std::move(volume_rx),
                            std::move(contract_rx), std::move(status_rx), std::move(luld_rx),
                            std::make_shared<std::atomic<bool>>(false)};
    return {std::move(senders), std::move(receivers)};
}

}  // namespace kestrune::relay
