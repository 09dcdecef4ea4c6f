#pragma once
// The real cycle runners: the relay cycles over the WebSocket and QUIC clients, the direct broker
// cycle, the settings file and the log set-up.
#include "app/main_loop.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::app {

CycleRunners make_cycle_runners(runtime::Executor executor);

}  // namespace kestrune::app
