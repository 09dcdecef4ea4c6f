/*
 * Drives repeated connection attempts, pausing between them with a wait that the shutdown signal
 * cuts short.
 */
#include "relay/reconnect.hpp"

#include <fmt/format.h>

#include "runtime/race.hpp"

namespace kestrune::relay {

// Example: 5000 gives "5s", 1500 gives "1500ms" and 0 gives "0s".
std::string delay_text(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
    return fmt::format("{}ms", delay.count());
}

runtime::Task<bool> shutdown_aware_wait(runtime::ShutdownReceiver& shutdown, std::chrono::milliseconds delay) {
    auto r = co_await runtime::race_random(shutdown.changed(), runtime::sleep_for(delay));
    // Index 0 is shutdown.changed(), the first operand of the race.
    co_return r.index() == 0;
}

runtime::Task<void> run_reconnect_loop(ReconnectLoop& loop, const ConnectOnce& connect_once) {
    for (;;) {
        // Checked before every attempt, including one that follows Again.
        if (loop.shutdown.value()) {
            if (loop.log_stopped_before_connect) loop.log_stopped_before_connect();
            co_return;
        }
        const AttemptEnd end = co_await connect_once();
        switch (end) {
            case AttemptEnd::Stop: co_return;
            case AttemptEnd::Again: continue;
            case AttemptEnd::Reconnect:
                if (loop.log_disconnected) loop.log_disconnected(delay_text(loop.delay));
                break;
            // Reconnect and Retry both reach the same wait below, while Again skips it.
            case AttemptEnd::Retry: break;
        }
        if (co_await shutdown_aware_wait(loop.shutdown, loop.delay)) co_return;
    }
}

}  // namespace kestrune::relay
