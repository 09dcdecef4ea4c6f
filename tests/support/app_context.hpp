#pragma once
// The context a UI run starts from in tests: the relay protocol with example addresses, a book of
// `depth` rows.
#include <cstddef>
#include <cstdint>

#include "state/app_context.hpp"

namespace kestrune::test {

inline state::AppContext app_context(std::size_t depth = 10, std::uint64_t max_depth = 10) {
    state::AppContext ctx;
    ctx.host = "127.0.0.1";
    ctx.api_key = "k";
    ctx.protocol = "ws";
    ctx.remote = "wss://relay.example/api/ws/l2";
    ctx.quic_url = "quic://relay.example:4433";
    ctx.port = 7497;
    ctx.max_depth = max_depth;
    ctx.cells = state::SharedState::create("ABAT", depth, false, false, state::make_flag(true));
    return ctx;
}

}  // namespace kestrune::test
