/*
 * On Windows the low-water mark holds nothing back, so setting it does nothing.
 */
#include "runtime/read_gather.hpp"

namespace kestrune::runtime {

bool low_water_holds_reads() noexcept { return false; }

void set_receive_low_water(boost::asio::ip::tcp::socket&, int) noexcept {}

}  // namespace kestrune::runtime
