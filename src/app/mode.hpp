#pragma once
// The mode the program runs in, decided from the options by one rule, and the protocol text it shows.
#include <string>

#include "config/args.hpp"
#include "feed/records.hpp"

namespace kestrune::app {

// The direct switch or the protocol "direct" is the broker's direct mode, the protocol "quic" the QUIC
// relay, any other text the WebSocket relay. Compared as a whole and case-sensitively: "QUIC" or
// "quic " mean the WebSocket relay.
feed::Transport mode_of(const config::Args& args);

// The protocol as the settings dialog and the reload line give it: "direct" in the direct mode, else
// the protocol option as it was given.
std::string protocol_text(feed::Transport mode, const config::Args& args);

}  // namespace kestrune::app
