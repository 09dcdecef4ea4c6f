#pragma once
// The context of one UI run: the connection settings its settings dialog starts from and the cells.
#include <cstdint>
#include <string>

#include "state/shared_state.hpp"

namespace kestrune::state {

// What the cycle hands to the UI loop; the loop owns it for its run.
struct AppContext {
    std::string host;
    std::string api_key;   // empty when no key was given
    std::string protocol;  // the text the protocol field starts from
    std::string remote;
    std::string quic_url;
    SharedState cells;
    std::uint64_t max_depth = 0;  // Args ibkr_rows widened with its sign
    std::uint16_t port = 0;
};

// Widens ibkr_rows with its sign, so a negative value bounds nothing.
constexpr std::uint64_t max_depth_from_rows(std::int32_t ibkr_rows) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(ibkr_rows));
}

}  // namespace kestrune::state
