// The WebSocket relay: a C++ sender writing raw frames at full speed (or paced), and per CPU count
//   bare    a Beast read loop that only counts messages;
//   direct  one thread: Beast read + decode_envelope + OrderBook::apply (trades into a list);
//   cycle   run_relay_cycle: start_ws_feed, the six forwarders and the bench UI loop.
#include <cstdio>
#include <deque>
#include <span>
#include <thread>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "envelopes.hpp"
#include "l2/messages.hpp"
#include "modes.hpp"
#include "runtime/runtime.hpp"
#include "ws_client/ws_feed.hpp"

namespace kestrune::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// An unmasked binary frame, as a server writes it.
void append_frame(std::string& out, std::string_view payload) {
    out.push_back('\x82');
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else {
        out.push_back(126);
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    }
    out.append(payload);
}

// Per connection: the upgrade, one text (the subscription), then `n` messages written as raw frames in
// 64 KiB writes (the last one a trade from exchange END), then a Close.
// With `rate` > 0 the messages are paced at that many a second; what is due is written at once.
// Nagle is off (TCP_NODELAY).
void sender_main(int port_fd, std::uint64_t n, double rate) {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(port_fd);
    DepthRing ring;
    for (;;) {
        beast::error_code ec;
        tcp::socket sock(io);
        acceptor.accept(sock, ec);
        if (ec) std::_Exit(1);
        // As relays do: a paced message leaves at once, not when the last one is acknowledged.
        sock.set_option(tcp::no_delay(true), ec);
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.accept(ec);
        beast::flat_buffer buf;
        if (!ec) ws.read(buf, ec);
        if (ec) continue;
        std::string batch;
        std::uint64_t rng = 88172645463325252ull;
        Mix mix(n);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t seq = 1; seq <= n && !ec; ++seq) {
            const std::uint64_t r = next_random(rng);
            if (rate > 0) {
                const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(seq - 1) * 1e9 / rate));
                if (std::chrono::steady_clock::now() < due) {
                    if (!batch.empty()) net::write(ws.next_layer(), net::buffer(batch), ec);
                    batch.clear();
                    std::this_thread::sleep_until(due);
                }
            }
            switch (mix.next(seq)) {
                case Kind::End: append_frame(batch, trade_msg(seq, mono_us(), kEndExchange)); break;
                case Kind::Snapshot: append_frame(batch, snapshot_msg(seq)); break;
                case Kind::Depth: append_frame(batch, ring.next(seq, r)); break;
                case Kind::Trade: append_frame(batch, trade_msg(seq, mono_us(), "NSDQ")); break;
                case Kind::Volume: append_frame(batch, volume_msg(seq)); break;
            }
            if (batch.size() >= 65536 || seq == n) {
                net::write(ws.next_layer(), net::buffer(batch), ec);
                batch.clear();
            }
        }
        if (!ec) ws.close(websocket::close_code::normal, ec);
        while (!ec) ws.read(buf, ec);  // until the peer's Close or the end of the socket
    }
}

websocket::stream<tcp::socket> connect_raw(net::io_context& io, unsigned short port) {
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.read_message_max(1'000'000);
    ws.handshake("127.0.0.1", "/api/ws/l2");
    ws.write(net::buffer(std::string(R"({"action":"subscribe","symbol":"ABAT"})")));
    return ws;
}

Figures run_bare(unsigned short port) {
    return measure([&](Figures& f) {
        net::io_context io;
        auto ws = connect_raw(io, port);
        beast::flat_buffer buf;
        beast::error_code ec;
        for (;;) {
            buf.clear();
            ws.read(buf, ec);
            if (ec) break;
            ++f.messages;
        }
    });
}

Figures run_floor(unsigned short port) {
    return measure([&](Figures& f) {
        net::io_context io;
        auto ws = connect_raw(io, port);
        OrderBook book("ABAT");
        std::deque<TradePrint> trades;
        beast::flat_buffer buf;
        beast::error_code ec;
        for (;;) {
            buf.clear();
            ws.read(buf, ec);
            if (ec) break;
            ++f.messages;
            const auto data = buf.data();
            auto env = l2::decode_envelope(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (env) (void)apply_message(env->message, book, trades);
        }
    });
}

Figures run_cycle(unsigned short port, std::size_t workers, std::uint64_t n) {
    const auto url = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
    Figures out = run_relay_bench_cycle(Transport::WebSocket, url, workers,
                                        [](runtime::Executor ex, std::string url, std::string symbol,
                                           std::optional<std::string> key, bool luld, runtime::ShutdownReceiver shutdown) {
                                            ws_client::WsFeedSettings settings;
                                            settings.reconnect_delay = std::chrono::hours(1);
                                            return ws_client::start_ws_feed(ex, std::move(url), std::move(symbol),
                                                                            std::move(key), luld, std::move(shutdown),
                                                                            settings);
                                        });
    out.messages = n;
    // The feed closes the connection on the signal; give the sender time to see it before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return out;
}

}  // namespace

int run_ws(const Options& o) {
    SenderProcess sender([&](int, int fd) { sender_main(fd, o.n, o.rate); });
    if (!sender.ok()) return 1;
    sender.print_header("sender", o);
    sender.for_each_cpu_count(o.cpus, [&](std::size_t k) {
        double floor_rate = 0;
        if (!o.cycle_only) {
            const Figures bare = run_bare(sender.port());
            const Figures floor = run_floor(sender.port());
            floor_rate = static_cast<double>(floor.messages) / floor.seconds;
            print("bare", k, bare, floor_rate);
            print("direct", k, floor, floor_rate);
        }
        print("cycle", k, run_cycle(sender.port(), o.workers, o.n), floor_rate);
    });
    return 0;
}

}  // namespace kestrune::bench
