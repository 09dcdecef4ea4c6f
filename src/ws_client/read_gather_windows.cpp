/*
 * On Windows, reads never gather and the low-water mark is never set.
 */
#include "ws_client/read_gather.hpp"

namespace kestrune::ws_client {

bool gather_reads() noexcept { return false; }

void set_receive_low_water(boost::asio::ip::tcp::socket&, int) noexcept {}

}  // namespace kestrune::ws_client
