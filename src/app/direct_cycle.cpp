/*
 * Runs one direct-mode cycle through run_cycle with a start step that connects to the broker
 * synchronously and then attaches a LULD band feed. The broker start is a coroutine, so it is
 * wrapped in a task returning an optional Result and driven to completion with block_on on the
 * cycle's executor. The feed it returns sets luld_keeps_active, because the LULD feed updates
 * luld_active itself.
 */
#include "app/direct_cycle.hpp"

#include <utility>

#include "ibkr/direct_feed.hpp"
#include "logging/log.hpp"
#include "luld/luld_feed.hpp"
#include "luld/luld_message.hpp"
#include "runtime/shutdown.hpp"

namespace kestrune::app {
namespace {

// block_on needs a default-constructible result, which Result is not.
runtime::Task<std::optional<Result<relay::FeedReceivers>>> start_broker_feed(runtime::Executor ex, std::string symbol,
                                                                             ibkr::DirectFeedParams params,
                                                                             runtime::ShutdownReceiver shutdown,
                                                                             ibkr_client::ConnectOptions options) {
    // The optional is always engaged on return, so the caller dereferences it without a check.
    auto r = co_await ibkr::start_direct_feed(std::move(ex), std::move(symbol), std::move(params), std::move(shutdown),
                                              options);
    co_return std::optional<Result<relay::FeedReceivers>>(std::move(r));
}

}  // namespace

Result<state::UiAction> run_direct_cycle(const std::string& symbol, const config::Args& args,
                                         const DirectCycleDeps& deps) {
    const auto& ex = deps.executor;
    const CycleTransport direct{
        .mode = feed::Transport::Direct,
        .log_target = log::kIbkr,
        .start = [&](const state::SharedState& cells, runtime::ShutdownReceiver shutdown) -> Result<CycleFeed> {
            ibkr::DirectFeedParams params{
                .host = args.host, .port = args.port, .client_id = args.client_id, .rows = args.ibkr_rows};
            // The shutdown signal reaches release_on_shutdown, which closes the broker connection.
            auto feed =
                runtime::block_on(ex, start_broker_feed(ex, symbol, std::move(params), shutdown, deps.connect_options));
            // On a connection error no receiver exists yet, so run_cycle returns this error before
            // any forwarder or UI loop runs.
            if (!feed->ok()) return std::move(*feed).error();
            CycleFeed out{.receivers = std::move(feed->value()), .luld_keeps_active = true};

            // Started in every direct cycle; it connects only while the LULD line is switched on, and ends
            // with the cycle's signal, and its forwarder with it.
            std::string url = luld::luld_url(args.remote);
            // An injected start_luld receives no shutdown signal; only the default
            // luld::start_luld_feed receives it.
            out.receivers.luld =
                deps.start_luld
                    ? deps.start_luld(std::move(url), symbol, cells.luld_active, cells.show_luld, args.api_key)
                    : luld::start_luld_feed(ex, std::move(url), symbol, cells.luld_active, cells.show_luld,
                                            args.api_key, std::move(shutdown));
            return out;
        },
    };
    return run_cycle(ex, symbol, args, direct, deps.run_tui);
}

}  // namespace kestrune::app
