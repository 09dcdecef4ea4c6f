#include "ws_client/send_watch.hpp"

namespace kestrune::ws_client {

// Winsock tells neither the bytes waiting in a socket's send queue nor the bytes acknowledged, so no
// sample is ever taken: the watch never ends a connection on a guess.
std::optional<SendSample> sample_send_queue(int) noexcept { return std::nullopt; }

}  // namespace kestrune::ws_client
