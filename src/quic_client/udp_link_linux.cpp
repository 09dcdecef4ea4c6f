// Linux: the socket stays out of Asio's reactor, which would be woken by every packet even while no
// read waits (during a gather). Its readiness reaches Asio through an epoll set of its own, armed only
// while a read waits; every packet waiting is read in one wake-up (recvmmsg) and what a turn has to
// send goes out in one sendmmsg.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic_client/udp_link.hpp"
#include "runtime/read_gather.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

// One recvmmsg takes up to kRxBatch packets.
constexpr std::size_t kRxBatch = 64;
// Batches read in one wake-up before the rest waits for the next turn of the strand.
constexpr std::size_t kRxBatchesPerWake = 8;
// The most packets one sendmmsg is given.
constexpr std::size_t kMaxTxBatch = 64;

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

class LinuxUdpLink final : public UdpLink {
public:
    explicit LinuxUdpLink(const Strand& strand)
        : strand_(strand), readiness_(strand), gather_(strand), rx_buf_(kRxBatch * kMaxPacket) {}
    ~LinuxUdpLink() override { close(); }

    boost::system::error_code open(const asio::ip::udp::endpoint& server) {
        const auto family = server.protocol();
        fd_ = ::socket(family.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return last_error();
        // A busy book arrives in bursts of datagrams, which are never sent again once the socket drops
        // them. The kernel caps the size; a refusal only leaves the default.
        const int rcvbuf = 4 * 1024 * 1024;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const asio::ip::udp::endpoint any(family, 0);
        if (::bind(fd_, any.data(), static_cast<socklen_t>(any.size())) != 0 ||
            ::connect(fd_, server.data(), static_cast<socklen_t>(server.size())) != 0)
            return last_error();
        socklen_t local_len = static_cast<socklen_t>(local_.capacity());
        if (::getsockname(fd_, local_.data(), &local_len) != 0) return last_error();
        local_.resize(local_len);
        const int ready_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (ready_fd < 0) return last_error();
        boost::system::error_code ec;
        readiness_.assign(ready_fd, ec);
        if (ec) {
            ::close(ready_fd);
            return ec;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        if (::epoll_ctl(readiness_.native_handle(), EPOLL_CTL_ADD, fd_, &ev) != 0) return last_error();
        return {};
    }

    const asio::ip::udp::endpoint& local_endpoint() const override { return local_; }

    void start(std::shared_ptr<PacketSink> sink) override { arm(std::move(sink)); }

    void send(const std::uint8_t* base, std::size_t stride, std::span<const std::size_t> lens) override {
        std::array<mmsghdr, kMaxTxBatch> msgs{};
        std::array<iovec, kMaxTxBatch> iov{};
        const std::size_t count = std::min(lens.size(), kMaxTxBatch);
        for (std::size_t i = 0; i < count; ++i) {
            iov[i] = {const_cast<std::uint8_t*>(base) + i * stride, lens[i]};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        while (sent < count) {
            const int n = ::sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        readiness_.close(ec);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        gather_.cancel();
    }

private:
    // Arms the one-shot registration again; a packet already waiting makes the set ready at once.
    void arm(std::shared_ptr<PacketSink> sink) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        if (::epoll_ctl(readiness_.native_handle(), EPOLL_CTL_MOD, fd_, &ev) != 0) {
            (void)sink->on_receive_error(last_error());
            return;
        }
        readiness_.async_wait(asio::posix::descriptor_base::wait_read,
                              [this, sink = std::move(sink)](const boost::system::error_code& ec) mutable {
                                  if (closed_ || ec == asio::error::operation_aborted) return;
                                  if (ec) {
                                      (void)sink->on_receive_error(ec);
                                      return;
                                  }
                                  // Takes the set's event, which disarms the registration until arm().
                                  epoll_event ev{};
                                  (void)::epoll_wait(readiness_.native_handle(), &ev, 1, 0);
                                  read(std::move(sink));
                              });
    }

    void read(std::shared_ptr<PacketSink> sink) {
        std::array<mmsghdr, kRxBatch> msgs{};
        std::array<iovec, kRxBatch> iov{};
        bool emptied = false;
        std::size_t bytes = 0;
        for (std::size_t batch = 0; batch < kRxBatchesPerWake && !closed_; ++batch) {
            for (std::size_t i = 0; i < kRxBatch; ++i) {
                iov[i] = {rx_buf_.data() + i * kMaxPacket, kMaxPacket};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd_, msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    emptied = true;
                    break;
                }
                if (!sink->on_receive_error(last_error())) return;
                break;
            }
            for (int i = 0; i < n; ++i) {
                // A truncated packet cannot be read; QUIC's loss recovery sends what it held again.
                if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
                const auto at = static_cast<std::size_t>(i) * kMaxPacket;
                bytes += msgs[i].msg_len;
                if (!sink->on_packet(std::span(rx_buf_.data() + at, msgs[i].msg_len))) return;
            }
            if (static_cast<std::size_t>(n) < kRxBatch) {
                emptied = true;
                break;
            }
        }
        if (closed_ || !sink->on_packets_read()) return;
        // A socket just emptied lets a slow stream's packets gather for a moment, so that one wake-up
        // and one flush take them together instead of a wake-up, a reply and a timer move per packet.
        gather_.read_done(bytes, emptied && sink->may_gather());
        if (!emptied) {
            // More is waiting: let other handlers of the strand in first.
            asio::post(strand_, [this, sink = std::move(sink)]() mutable {
                if (!closed_) read(std::move(sink));
            });
            return;
        }
        if (!gather_.due()) return arm(std::move(sink));
        gather_.async_wait([this, sink = std::move(sink)](const boost::system::error_code& ec) mutable {
            if (!ec && !closed_) arm(std::move(sink));
        });
    }

    Strand strand_;
    int fd_ = -1;
    asio::posix::stream_descriptor readiness_;  // an epoll set holding the socket, one-shot
    runtime::ReadGather gather_;                // the pause before reading again a socket just emptied
    asio::ip::udp::endpoint local_;
    std::vector<std::uint8_t> rx_buf_;  // kRxBatch slots of kMaxPacket bytes
    bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<UdpLink>> open_udp_link(const Strand& strand, const asio::ip::udp::endpoint& server) {
    auto link = std::make_unique<LinuxUdpLink>(strand);
    if (auto ec = link->open(server)) return Error(ec.message());
    return std::unique_ptr<UdpLink>(std::move(link));
}

}  // namespace kestrune::quic_client
