#pragma once
// The LULD task reads show_luld between its own steps, so a step that cannot finish (an attempt that
// hangs, a write the server never takes, a closing handshake it never answers) would keep a switched-off
// connection open. This watch, beside the task on its strand, aborts the connection once the display
// has been off for a limit longer than the task's own read time-out, so a healthy connection still
// gets its Close frame.
#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/runtime.hpp"
#include "ws_client/connection.hpp"

namespace kestrune::luld {

class SwitchOffWatch {
public:
    // Starts the watch on `strand`, which must be the task's.
    SwitchOffWatch(const runtime::Executor& strand, const std::shared_ptr<ws_client::WsConnection>& conn,
                   std::shared_ptr<std::atomic<bool>> show_luld, std::chrono::milliseconds poll,
                   std::chrono::milliseconds limit);
    // Ends the watch at its next poll; the connection is left alone.
    ~SwitchOffWatch();
    SwitchOffWatch(const SwitchOffWatch&) = delete;
    SwitchOffWatch& operator=(const SwitchOffWatch&) = delete;

private:
    std::shared_ptr<bool> done_;
};

}  // namespace kestrune::luld
