#pragma once
// The bounded channels of a cycle, from the feed tasks to the shell's forwarders, with the one table
// of their capacities, and the feed_connected flag. A relay feed has all six channels; the broker feed
// has all but the LULD one, which the direct cycle's LULD feed makes.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "feed/records.hpp"
#include "relay/book_rows.hpp"
#include "runtime/channel.hpp"

namespace kestrune::relay {

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradesCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kContractCapacity = 4;
inline constexpr std::size_t kDepthStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;

// What the feed task keeps; each channel has this one sender.
struct FeedSenders {
    runtime::Sender<feed::DepthUpdate> depth;
    runtime::Sender<feed::TradePrint> trades;
    runtime::Sender<feed::VolumeUpdate> volume;
    runtime::Sender<feed::ContractItem> contract;
    runtime::Sender<std::string> depth_status;
    runtime::Sender<feed::LuldBands> luld;
    // The book positions the depth records sent so far hold, over every connection of the cycle.
    BookRows rows;
};

// What a feed start hands to the shell; a channel the transport does not have stays without one
// (Receiver::has_channel).
struct FeedReceivers {
    runtime::Receiver<feed::DepthUpdate> depth;
    runtime::Receiver<feed::TradePrint> trades;
    runtime::Receiver<feed::VolumeUpdate> volume;
    runtime::Receiver<feed::ContractItem> contract;
    runtime::Receiver<std::string> depth_status;
    runtime::Receiver<feed::LuldBands> luld;
    // Written only by the feed's tasks: true while subscribed. The same flag as in the tasks.
    std::shared_ptr<std::atomic<bool>> feed_connected;
};

// Creates the six channels with their capacities and feed_connected = false; the flag's second
// reference is FeedReceivers::feed_connected, which the task copies. Cannot fail.
std::pair<FeedSenders, FeedReceivers> make_feed_channels();

}  // namespace kestrune::relay
