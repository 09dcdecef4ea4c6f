/*
 * Exercises UdpLink over loopback. Packets laid out at a fixed stride in one buffer leave as
 * separate datagrams, and incoming datagrams reach a PacketSink whole. One above kMaxPacket is
 * skipped, and sending to a port with no listener surfaces as a receive error. The fixture runs
 * the io_context on its own thread and posts link calls to a strand.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "quic_client/udp_link.hpp"
#include "support/run.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Records what the receive loop reports; the loop runs on the context's thread, the test reads here.
class Recorder final : public PacketSink {
public:
    // The copy is taken under the lock that the test thread's readers also hold. Each packet is
    // stored as a string so it compares directly with the expected text.
    bool on_packet(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(mutex_);
        packets_.emplace_back(packet.begin(), packet.end());
        return true;
    }
    bool on_packets_read() override { return true; }
    bool on_receive_error(const boost::system::error_code& ec) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(ec);
        return false;
    }
    bool may_gather() const override { return true; }

    std::vector<std::string> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::vector<boost::system::error_code> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> packets_;
    std::vector<boost::system::error_code> errors_;
};

// A context on a thread of its own, and a link opened on it to `server`.
class UdpLinkTest : public ::testing::Test {
protected:
    void open(const udp::endpoint& server) {
        // open_udp_link runs on the strand, and the future blocks this thread until it returns, so
        // link_ is set before any later post uses it.
        auto opened = asio::post(strand_, asio::use_future([this, server] { return open_udp_link(strand_, server); }));
        auto r = opened.get();
        ASSERT_TRUE(r) << r.error().message;
        link_ = std::move(r.value());
        asio::post(strand_, [this] { link_->start(recorder_); });
    }
    void TearDown() override {
        // The link is closed on its strand and waited for. Then the work guard is released so
        // io_.run() can return once nothing is pending, and only then is the thread joined.
        if (link_) asio::post(strand_, asio::use_future([this] { link_->close(); })).get();
        work_.reset();
        thread_.join();
    }
    // Where a peer on 127.0.0.1 reaches the link.
    udp::endpoint link_address() const {
        return {asio::ip::make_address_v4("127.0.0.1"), link_->local_endpoint().port()};
    }

    asio::io_context io_;
    Strand strand_ = asio::make_strand(io_.get_executor());
    // Members are built in declaration order: the context, a strand on it, then this guard, and
    // the thread last. Without the guard already in place, run() could find no work and return at
    // once.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_{[this] { io_.run(); }};
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::unique_ptr<UdpLink> link_;
};

TEST_F(UdpLinkTest, PacketsGoOutAsLaidOutAndComeInWholeOrNotAtAll) {
    asio::io_context peer_io;
    udp::socket peer(peer_io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    peer.non_blocking(true);
    open(peer.local_endpoint());

    // Three packets laid out at a stride of 8, of 3, 8 and 1 bytes.
    const std::string laid_out = "abcXXXXXdefghijkl-------";
    const std::array<std::size_t, 3> lens{3, 8, 1};
    // Stride 8 places the packets at offsets 0, 8 and 16 of laid_out, and lens takes 3, 8 and 1
    // bytes from each, so the X and - fillers are never sent.
    asio::post(strand_, [&] { link_->send(reinterpret_cast<const std::uint8_t*>(laid_out.data()), 8, lens); });
    std::vector<std::string> got;
    udp::endpoint from;
    ASSERT_TRUE(test::eventually([&] {
        std::array<char, 64> buf{};
        boost::system::error_code ec;
        const std::size_t n = peer.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec) got.emplace_back(buf.data(), n);
        return got.size() == 3;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "defghijk", "l"}));

    // A packet larger than kMaxPacket cannot be read whole and is skipped; the ones around it come.
    const std::string sent[] = {"first", std::string(kMaxPacket + 1, 'x'), std::string(kMaxPacket, 'y'), "last"};
    for (const auto& p : sent) peer.send_to(asio::buffer(p), link_address());
    ASSERT_TRUE(test::eventually([&] { return recorder_->packets().size() >= 3; }));
    EXPECT_EQ(recorder_->packets(), (std::vector<std::string>{"first", std::string(kMaxPacket, 'y'), "last"}));
    EXPECT_TRUE(recorder_->errors().empty());
}

TEST_F(UdpLinkTest, APortNobodyListensOnIsReportedAsRefused) {
    udp::endpoint gone;
    {
        asio::io_context peer_io;
        udp::socket peer(peer_io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        // The peer's socket closes when this block ends, so the link is opened to a loopback port
        // with nobody on it.
        gone = peer.local_endpoint();
    }
    open(gone);
    const std::string hello = "hello";
    const std::array<std::size_t, 1> lens{hello.size()};
    asio::post(strand_, [&] { link_->send(reinterpret_cast<const std::uint8_t*>(hello.data()), 0, lens); });
    ASSERT_TRUE(test::eventually([&] { return !recorder_->errors().empty(); }));
    EXPECT_EQ(recorder_->errors().front(), asio::error::connection_refused) << recorder_->errors().front().message();
    EXPECT_TRUE(recorder_->packets().empty());
}

}  // namespace
}  // namespace kestrune::quic_client
