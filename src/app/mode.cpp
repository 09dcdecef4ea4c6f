/*
 * Maps the parsed options to a transport and to the protocol text shown for it; the direct switch
 * outranks any protocol option.
 */
#include "app/mode.hpp"

namespace kestrune::app {

feed::Transport mode_of(const config::Args& args) {
    if (args.direct || args.protocol == "direct") return feed::Transport::Direct;
    if (args.protocol == "quic") return feed::Transport::Quic;
    return feed::Transport::WebSocket;
}

std::string protocol_text(feed::Transport mode, const config::Args& args) {
    return mode == feed::Transport::Direct ? std::string("direct") : args.protocol;
}

}  // namespace kestrune::app
