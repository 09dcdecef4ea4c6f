#pragma once
// The book panel's depth-status line in a direct cycle, the line a relay's depth status uses: what TWS
// refused. An error on the depth request shows until depth rows arrive; an error on the trades or
// market-data request shows while no depth row has arrived yet. Shared by the cycle's stream tasks,
// each on its own strand; the texts reach the line in the order they were decided.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/channel.hpp"

namespace kestrune::ibkr {

class DepthStatusLine {
public:
    explicit DepthStatusLine(runtime::Sender<std::string> tx) : tx_(std::move(tx)) {}

    void depth_error(const std::string& text);
    void other_error(const std::string& text);
    // Depth rows arrived: the line empties. A load and nothing more once it is empty.
    void depth_rows();

private:
    // Under mu_: hands the wanted text over without waiting. A full channel (a forwarder far behind)
    // leaves it wanted; the next call hands it over, so the line ends on the latest text.
    void publish();

    std::mutex mu_;
    runtime::Sender<std::string> tx_;
    std::atomic<bool> settled_{false};  // depth rows came and the line is empty
    bool depth_seen_ = false;
    std::string wanted_;
    std::string shown_;
};

using SharedDepthStatus = std::shared_ptr<DepthStatusLine>;

}  // namespace kestrune::ibkr
