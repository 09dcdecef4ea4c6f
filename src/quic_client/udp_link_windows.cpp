// Windows: the plain path Asio gives, IOCP, one datagram a completion. Each packet is read on its own
// wake-up and answered by its own flush, where Linux takes a whole batch in one.
#include <winerror.h>

#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#include "quic_client/udp_link.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

// Room for any datagram, so none is cut: a cut read completes with ERROR_MORE_DATA, which crashes
// Asio's completion loop under Wine; the link then skips what is over kMaxPacket itself.
constexpr std::size_t kLargestDatagram = 65536;

// The ICMP refusal as an IOCP completion may give it, unmapped: as ERROR_PORT_UNREACHABLE, or (Wine) as
// ERROR_CONNECTION_REFUSED.
bool refused(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == ERROR_PORT_UNREACHABLE || ec.value() == ERROR_CONNECTION_REFUSED);
}

class WindowsUdpLink final : public UdpLink {
public:
    explicit WindowsUdpLink(const Strand& strand) : socket_(strand), rx_buf_(kLargestDatagram) {}
    ~WindowsUdpLink() override { close(); }

    boost::system::error_code open(const asio::ip::udp::endpoint& server) {
        boost::system::error_code ec;
        socket_.open(server.protocol(), ec);
        if (ec) return ec;
        // A busy book arrives in bursts of datagrams, which are never sent again once the socket drops
        // them; a refusal only leaves the default.
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
        socket_.bind(asio::ip::udp::endpoint(server.protocol(), 0), ec);
        if (!ec) socket_.connect(server, ec);
        if (!ec) local_ = socket_.local_endpoint(ec);
        // A send never waits: what does not fit is dropped, as on Linux.
        if (!ec) socket_.non_blocking(true, ec);
        return ec;
    }

    const asio::ip::udp::endpoint& local_endpoint() const override { return local_; }

    void start(std::shared_ptr<PacketSink> sink) override { receive(std::move(sink)); }

    void send(const std::uint8_t* base, std::size_t stride, std::span<const std::size_t> lens) override {
        for (std::size_t i = 0; i < lens.size(); ++i) {
            boost::system::error_code ec;
            socket_.send(asio::buffer(base + i * stride, lens[i]), 0, ec);
            if (ec) return;
        }
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    void receive(std::shared_ptr<PacketSink> sink) {
        socket_.async_receive(asio::buffer(rx_buf_), [this, sink = std::move(sink)](const boost::system::error_code& ec,
                                                                                    std::size_t n) mutable {
            if (closed_ || ec == asio::error::operation_aborted) return;
            // A packet over kMaxPacket is skipped; QUIC's loss recovery sends what it held again.
            if (ec == asio::error::message_size || (!ec && n > kMaxPacket)) return receive(std::move(sink));
            if (ec) {
                // A port unreachable may come as a reset on a UDP socket; it means the same as on Linux.
                boost::system::error_code why = ec;
                if (why == asio::error::connection_reset || refused(why)) why = asio::error::connection_refused;
                if (sink->on_receive_error(why)) receive(std::move(sink));
                return;
            }
            if (!sink->on_packet(std::span(rx_buf_.data(), n)) || !sink->on_packets_read()) return;
            receive(std::move(sink));
        });
    }

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    std::vector<std::uint8_t> rx_buf_;
    bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<UdpLink>> open_udp_link(const Strand& strand, const asio::ip::udp::endpoint& server) {
    auto link = std::make_unique<WindowsUdpLink>(strand);
    if (auto ec = link->open(server)) return Error(ec.message());
    return std::unique_ptr<UdpLink>(std::move(link));
}

}  // namespace kestrune::quic_client
