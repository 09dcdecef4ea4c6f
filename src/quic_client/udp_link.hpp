#pragma once
// The connection's UDP socket: one per platform (udp_link_linux.cpp, udp_link_windows.cpp), the build
// picks the file. The socket is bound to the unspecified address of the server's family and connected
// to the server, so only the server's packets arrive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace kestrune::quic_client {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The largest packet read or sent; the relay is told to send none larger.
inline constexpr std::size_t kMaxPacket = 2048;

// What the receive loop reports to. Every call is made on the link's strand.
class PacketSink {
public:
    // A packet as it came; false once the connection has ended, which stops the loop.
    virtual bool on_packet(std::span<const std::uint8_t> packet) = 0;
    // The packets of one wake-up have been read (what they call for goes out now); false stops the loop.
    virtual bool on_packets_read() = 0;
    // A failed read; true keeps the loop going (a stale refusal, say), false stops it.
    virtual bool on_receive_error(const boost::system::error_code& ec) = 0;
    // Whether the link may leave a quiet socket for a moment before reading again (not during the
    // handshake, whose packets come one round trip at a time).
    virtual bool may_gather() const = 0;

protected:
    ~PacketSink() = default;
};

class UdpLink {
public:
    virtual ~UdpLink() = default;
    virtual const boost::asio::ip::udp::endpoint& local_endpoint() const = 0;
    // Starts the receive loop; it holds `sink` alive while a read waits, and ends with close().
    virtual void start(std::shared_ptr<PacketSink> sink) = 0;
    // Sends lens.size() packets, packet i being lens[i] bytes at base + i * stride. What does not fit
    // in the socket's buffer is dropped: QUIC's loss recovery sends it again.
    virtual void send(const std::uint8_t* base, std::size_t stride, std::span<const std::size_t> lens) = 0;
    // Ends the socket; a waiting read completes without calling the sink. Idempotent.
    virtual void close() = 0;
};

Result<std::unique_ptr<UdpLink>> open_udp_link(const Strand& strand, const boost::asio::ip::udp::endpoint& server);

}  // namespace kestrune::quic_client
