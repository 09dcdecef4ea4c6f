// The WebSocket relay: a C++ sender writing raw frames at full speed (or paced), over TCP or TLS
// (--tls 1: wss:// with a test CA), and per CPU count
//   bare    a Beast read loop that only counts messages;
//   direct  one thread: Beast read + relay::read_payload + OrderBook::apply (trades into a list);
//   cycle   run_relay_cycle: start_ws_feed, the six forwarders and the bench UI loop;
//   binary  with --binary PATH at a paced rate: the real program in a terminal, on the same CPUs,
//           its CPU, wake-ups and reads per second beside the bare loop's.
#include <cstdio>
#include <deque>
#include <thread>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "envelopes.hpp"
#include "modes.hpp"
#include "process_run.hpp"
#include "relay/inbound.hpp"
#include "relay_process.hpp"
#include "runtime/runtime.hpp"
#include "ws_client/ws_feed.hpp"

namespace kestrune::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// The TLS side of a run: the server's certificate, and the CA the receivers trust.
struct Tls {
    bool on = false;
    std::string cert, key, ca;
};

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
template <class Ws>
void serve_one(Ws& ws, std::uint64_t n, double rate, DepthRing& ring) {
    beast::error_code ec;
    ws.accept(ec);
    beast::flat_buffer buf;
    if (!ec) ws.read(buf, ec);
    if (ec) return;
    std::string batch;
    std::uint64_t rng = 88172645463325252ull;
    Mix mix(n);
    const auto start = std::chrono::steady_clock::now();
    auto flush = [&] {
        if (!batch.empty()) net::write(ws.next_layer(), net::buffer(batch), ec);
        batch.clear();
    };
    for (std::uint64_t seq = 1; seq <= n && !ec; ++seq) {
        const std::uint64_t r = next_random(rng);
        if (rate > 0) {
            const auto due =
                start + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(seq - 1) * 1e9 / rate));
            if (std::chrono::steady_clock::now() < due) {
                flush();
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
        if (batch.size() >= 65536 || seq == n) flush();
    }
    if (!ec) ws.close(websocket::close_code::normal, ec);
    while (!ec) ws.read(buf, ec);  // until the peer's Close or the end of the socket
}

// Per connection: the upgrade, one text (the subscription), then `n` messages written as raw frames in
// 64 KiB writes (the last one a trade from exchange END), then a Close; over TLS each write is a
// record of up to 16 KiB, as a TLS relay's would be. With `rate` > 0 the messages are paced at that
// many a second; what is due is written at once. Nagle is off (TCP_NODELAY).
void sender_main(int port_fd, std::uint64_t n, double rate, const Tls& tls) {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(port_fd);
    ssl::context ctx(ssl::context::tls_server);
    if (tls.on) {
        ctx.use_certificate_chain_file(tls.cert);
        ctx.use_private_key_file(tls.key, ssl::context::pem);
    }
    DepthRing ring;
    for (;;) {
        beast::error_code ec;
        tcp::socket sock(io);
        acceptor.accept(sock, ec);
        if (ec) std::_Exit(1);
        // As relays do: a paced message leaves at once, not when the last one is acknowledged.
        sock.set_option(tcp::no_delay(true), ec);
        if (!tls.on) {
            websocket::stream<tcp::socket> ws(std::move(sock));
            serve_one(ws, n, rate, ring);
            continue;
        }
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (!ec) serve_one(ws, n, rate, ring);
    }
}

template <class Ws>
void upgrade(Ws& ws) {
    ws.read_message_max(1'000'000);
    ws.handshake("127.0.0.1", "/api/ws/l2");
    ws.write(net::buffer(std::string(R"({"action":"subscribe","symbol":"ABAT"})")));
}

// Reads every message of one connection on this thread; `each` sees each one.
template <class F>
void read_all(unsigned short port, const Tls& tls, F&& each) {
    net::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    beast::flat_buffer buf;
    beast::error_code ec;
    auto loop = [&](auto& ws) {
        upgrade(ws);
        for (;;) {
            buf.clear();
            ws.read(buf, ec);
            if (ec) break;
            each(buf);
        }
    };
    if (!tls.on) {
        websocket::stream<tcp::socket> ws(std::move(sock));
        loop(ws);
        return;
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(tls.ca);
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
    ws.next_layer().handshake(ssl::stream_base::client);
    loop(ws);
}

Figures run_bare(unsigned short port, const Tls& tls) {
    return measure([&](Figures& f) { read_all(port, tls, [&](beast::flat_buffer&) { ++f.messages; }); });
}

Figures run_floor(unsigned short port, const Tls& tls) {
    return measure([&](Figures& f) {
        book::OrderBook book("ABAT");
        std::deque<feed::TradePrint> trades;
        std::uint64_t last_seq = 0;
        std::vector<relay::FeedRecord> records;
        read_all(port, tls, [&](beast::flat_buffer& buf) {
            ++f.messages;
            const auto data = buf.data();
            records.clear();
            if (!relay::read_payload(std::string_view(static_cast<const char*>(data.data()), data.size()),
                                     relay::Carrier::WsFrame, last_seq, records))
                return;
            for (auto& record : records) (void)apply_record(record, book, trades);
        });
    });
}

std::string url_of(unsigned short port, const Tls& tls) {
    return std::string(tls.on ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port) + "/api/ws/l2";
}

Figures run_cycle(const std::string& url, std::size_t workers, std::uint64_t n) {
    Figures out =
        run_relay_bench_cycle(feed::Transport::WebSocket, url, workers,
                              [](runtime::Executor ex, std::string url, std::string symbol,
                                 std::optional<std::string> key, bool luld, runtime::ShutdownReceiver shutdown) {
                                  ws_client::WsFeedSettings settings;
                                  settings.reconnect_delay = std::chrono::hours(1);
                                  return ws_client::start_ws_feed(ex, std::move(url), std::move(symbol), std::move(key),
                                                                  luld, std::move(shutdown), settings);
                              });
    out.messages = n;
    // The feed closes the connection on the signal; give the sender time to see it before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return out;
}

}  // namespace

int run_ws(const Options& o) {
    Tls tls;
    if (o.tls) {
        // Made before any thread starts: the cycle's client finds the CA through SSL_CERT_FILE.
        const auto& pki = test::trust_test_pki();
        tls = Tls{true, pki.server_cert, pki.server_key, pki.ca_file};
    }
    SenderProcess sender([&](int, int fd) { sender_main(fd, o.n, o.rate, tls); });
    if (!sender.ok()) return 1;
    sender.print_header(tls.on ? "sender (wss://)" : "sender (ws://)", o);
    const std::string url = url_of(sender.port(), tls);
    sender.for_each_cpu_count(o.cpus, [&](std::size_t k) {
        BusyCores busy(o.busy ? sender.other_cpus(k) : std::vector<int>{});
        double floor_rate = 0;
        double bare_cpu = 0;
        if (!o.cycle_only) {
            std::optional<SyscallCount> count;
            if (o.rate > 0) count.emplace(::getpid());
            const Figures bare = run_bare(sender.port(), tls);
            RateFigures rates;
            if (count) count->stop(rates.epoll_waits, rates.reads);
            const Figures floor = run_floor(sender.port(), tls);
            floor_rate = static_cast<double>(floor.messages) / floor.seconds;
            print("bare", k, bare, floor_rate);
            if (o.rate > 0) {
                rates.seconds = bare.seconds;
                rates.cpu = bare.cpu_us / 1e6 / bare.seconds;
                rates.vcsw = static_cast<double>(bare.vcsw) / bare.seconds;
                if (rates.epoll_waits >= 0) rates.epoll_waits /= bare.seconds;
                if (rates.reads >= 0) rates.reads /= bare.seconds;
                bare_cpu = rates.cpu;
                print_rates("bare", k, rates, 0);
            }
            print("direct", k, floor, floor_rate);
        }
        print("cycle", k, run_cycle(url, o.workers, o.n), floor_rate);
        if (!o.binary.empty() && o.rate > 0) {
            // The window ends before the sender's last message, so it holds only the paced stream.
            const double length = static_cast<double>(o.n) / o.rate;
            const double warmup = std::min(1.5, length / 4);
            const double window = std::max(0.5, length - warmup - 1.0);
            std::vector<std::string> env;
            if (const char* ca = std::getenv("SSL_CERT_FILE")) env.push_back(std::string("SSL_CERT_FILE=") + ca);
            const RateFigures r =
                run_binary_in_terminal(o.binary, {"ABAT", "--remote", url}, sender.cpus_for(k), env, warmup, window);
            print_rates("binary", k, r, bare_cpu);
            // The sender finishes the binary's stream before it takes the next connection.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, length - warmup - window) + 0.5));
        }
    });
    return 0;
}

}  // namespace kestrune::bench
