/*
 * On POSIX the low-water mark holds waiting reads back; it is set as SO_RCVLOWAT, and a refusal is
 * ignored.
 */
#include "runtime/read_gather.hpp"

namespace kestrune::runtime {

bool low_water_holds_reads() noexcept { return true; }

void set_receive_low_water(boost::asio::ip::tcp::socket& socket, int bytes) noexcept {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::receive_low_watermark(bytes), ignored);
}

}  // namespace kestrune::runtime
