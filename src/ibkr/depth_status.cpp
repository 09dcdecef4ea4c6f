/*
 * Serialises the stream tasks' decisions under mu_ and sends the wanted text without waiting.
 */
#include "ibkr/depth_status.hpp"

namespace kestrune::ibkr {

void DepthStatusLine::depth_error(const std::string& text) {
    std::lock_guard lock(mu_);
    settled_.store(false, std::memory_order_relaxed);
    wanted_ = text;
    publish();
}

void DepthStatusLine::other_error(const std::string& text) {
    std::lock_guard lock(mu_);
    if (depth_seen_) return;
    wanted_ = text;
    publish();
}

void DepthStatusLine::depth_rows() {
    if (settled_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    depth_seen_ = true;
    wanted_.clear();
    publish();
    // Settles only once the empty text was actually sent; a full channel leaves later rows to try
    // again.
    settled_.store(shown_.empty(), std::memory_order_relaxed);
}

void DepthStatusLine::publish() {
    if (wanted_ == shown_) return;
    std::string text = wanted_;
    if (tx_.try_send(text) == runtime::TrySend::Sent) shown_ = wanted_;
}

}  // namespace kestrune::ibkr
