/*
 * Polls, on the LULD task's strand, whether a connection is still open with the display off, and
 * aborts it once the display has stayed off for limit. The coroutine holds the connection only
 * weakly and shares a done flag with SwitchOffWatch. It returns at its next poll once the
 * destructor has set done or the connection has been freed.
 */
#include "luld/switch_off.hpp"

#include <optional>
#include <utility>

#include "logging/log.hpp"

namespace kestrune::luld {

namespace {

runtime::Task<void> watch(std::weak_ptr<ws_client::WsConnection> conn, std::shared_ptr<std::atomic<bool>> show,
                          std::shared_ptr<bool> done, std::chrono::milliseconds poll, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> off_since;
    for (;;) {
        co_await runtime::sleep_for(poll);
        if (*done) co_return;
        auto c = conn.lock();
        if (!c) co_return;
        if (show->load()) {
            off_since.reset();
            continue;
        }
        const auto now = Clock::now();
        if (!off_since) off_since = now;
        // Any on reading restarts the count. For example, with poll 100 ms and limit 600 ms, the
        // abort comes at the first poll at least 600 ms after the first off reading.
        if (now - *off_since < limit) continue;
        log::debug(log::kLuld, "LULD display off and the connection still open: aborting it");
        c->abort();
        co_return;
    }
}

}  // namespace

SwitchOffWatch::SwitchOffWatch(const runtime::Executor& strand, const std::shared_ptr<ws_client::WsConnection>& conn,
                               std::shared_ptr<std::atomic<bool>> show_luld, std::chrono::milliseconds poll,
                               std::chrono::milliseconds limit)
    : done_(std::make_shared<bool>(false)) {
    runtime::spawn_detached(strand, watch(conn, std::move(show_luld), done_, poll, limit), log::kLuld);
}

SwitchOffWatch::~SwitchOffWatch() { *done_ = true; }

}  // namespace kestrune::luld
