#pragma once
// The platform's part of a slow stream's gather (see scanning_stream.hpp): one file per platform
// (read_gather_posix.cpp, read_gather_windows.cpp), the build picks the file.
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::ws_client {

// Whether reads gather at all. Where the low-water mark does not hold a read back (Windows: an IOCP read
// completes at the first byte), a pause would only delay the bytes, so reads go straight on.
bool gather_reads() noexcept;

// The bytes a waiting read needs before it wakes; a refusal leaves the mark as it was.
void set_receive_low_water(boost::asio::ip::tcp::socket& socket, int bytes) noexcept;

}  // namespace kestrune::ws_client
