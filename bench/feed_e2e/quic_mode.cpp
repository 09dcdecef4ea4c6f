// The QUIC relay: the project's test relay in the sender process, fed by a source on its own thread
// (as fast as the congestion window and the client's credit allow, or paced), and per CPU count
//   floor  one thread: quic_session into the cycle's channels, taken on the same thread into
//          OrderBook::apply (trades into a list);
//   cycle  run_relay_cycle on feed::Transport::Quic: start_quic_feed, the forwarders and the bench UI loop.
// With datagrams, snapshots and the END trade go on streams (a snapshot does not fit a packet, and the
// END must arrive); a run also ends after 3 s without a new depth row or trade.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "envelopes.hpp"
#include "fixtures/relay_process.hpp"
#include "modes.hpp"
#include "quic_client/fixture/msgpack_writer.hpp"
#include "quic_client/fixture/quic_relay.hpp"
#include "quic_client/quic_feed.hpp"
#include "quic_client/session.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The messages of one connection after another, made on the relay's thread.
class Source {
public:
    // per_call: the messages made per call (1 when the relay paces the calls).
    Source(std::uint64_t n, bool streams, int per_call) : n_(n), streams_(streams), per_call_(per_call) {}

    bool fill(std::size_t index, std::deque<std::string>& datagrams, std::deque<std::string>& streams) {
        std::lock_guard lock(mu_);
        if (index != index_) {
            index_ = index;
            seq_ = 0;
            rng_ = 88172645463325252ull;
            mix_ = Mix(n_);
            sent_ = {};
        }
        auto put = [&](const std::string& m, bool reliable) {
            if (streams_ || reliable) streams.push_back(testing::length_prefixed(m));
            else datagrams.push_back(m);
        };
        for (int i = 0; i < per_call_ && seq_ < n_; ++i) {
            const std::uint64_t seq = ++seq_;
            const std::uint64_t r = next_random(rng_);
            switch (mix_.next(seq)) {
                case Kind::End: put(trade_msg(seq, mono_us(), kEndExchange), true); break;
                case Kind::Snapshot:
                    put(snapshot_msg(seq), true);
                    sent_.depth_rows += kSnapshotRows;
                    ++sent_.snapshots;
                    break;
                case Kind::Depth:
                    put(ring_.next(seq, r), false);
                    ++sent_.depth_rows;
                    break;
                case Kind::Trade: put(trade_msg(seq, mono_us(), "NSDQ"), false); break;
                case Kind::Volume: put(volume_msg(seq), false); break;
            }
            ++sent_.messages;
        }
        return seq_ < n_;
    }

    SentReport report() {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    std::mutex mu_;
    std::uint64_t n_;
    bool streams_;
    int per_call_;
    DepthRing ring_;
    std::size_t index_ = SIZE_MAX;
    std::uint64_t seq_ = 0;
    std::uint64_t rng_ = 0;
    Mix mix_{0};
    SentReport sent_;
};

void relay_main(int fd, std::uint64_t n, double rate, bool streams, const test::TestPki& certs) {
    Source source(n, streams, rate > 0 ? 1 : 64);
    testing::RelayOptions o;
    o.cert_file = certs.server_cert;
    o.key_file = certs.server_key;
    o.source_rate = rate;
    o.source = [&source](std::size_t index, std::deque<std::string>& d, std::deque<std::string>& s) {
        return source.fill(index, d, s);
    };
    auto relay = testing::QuicRelay::start(o);
    if (!relay) std::_Exit(1);
    const unsigned short port = (*relay)->port();
    if (::write(fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    for (std::size_t run = 0;; ++run) {
        // A close the relay never sees (a lost packet) ends the connection by its idle timeout of 30 s.
        while ((*relay)->connections() <= run) std::this_thread::sleep_for(1ms);
        (void)(*relay)->wait_until([&] { return (*relay)->client_close(run).has_value(); }, 35s);
        const SentReport r = source.report();
        if (::write(fd, &r, sizeof r) != sizeof r) std::_Exit(1);
    }
}

// The floor's ends of the cycle's channels, on its one thread: depth rows into the book, trades into
// the list (the END trade sets the signal), volume only counted; each counts its records.
asio::awaitable<void> take_depth(runtime::Receiver<feed::DepthUpdate>& rx, book::OrderBook& book, Figures& f) {
    std::vector<feed::DepthUpdate> batch;
    while (co_await rx.recv_batch(batch)) {
        f.messages += batch.size();
        for (auto& d : batch) book.apply(std::move(d));
        batch.clear();
    }
}

asio::awaitable<void> take_trades(runtime::Receiver<feed::TradePrint>& rx, std::deque<feed::TradePrint>& trades,
                                  runtime::ShutdownSender& stop, Figures& f) {
    std::vector<feed::TradePrint> batch;
    while (co_await rx.recv_batch(batch)) {
        f.messages += batch.size();
        for (auto& t : batch)
            if (add_trade(std::move(t), trades)) stop.set(true);
        batch.clear();
    }
}

asio::awaitable<void> take_volume(runtime::Receiver<feed::VolumeUpdate>& rx, Figures& f) {
    std::vector<feed::VolumeUpdate> batch;
    while (co_await rx.recv_batch(batch)) {
        f.messages += batch.size();
        batch.clear();
    }
}

// f.messages counts records: a snapshot's rows are one message each until the caller takes them off.
Figures run_floor(const std::string& url) {
    return measure([&](Figures& f) {
        asio::io_context io;
        book::OrderBook book("ABAT");
        std::deque<feed::TradePrint> trades;
        auto [stop, shutdown] = runtime::make_shutdown();
        auto [senders, receivers] = relay::make_feed_channels();
        std::atomic<bool> connected{false};
        bool done = false;
        asio::steady_timer timer(io);
        std::uint64_t seen = 0;
        auto last = std::chrono::steady_clock::now();
        std::function<void()> watch = [&] {
            timer.expires_after(100ms);
            timer.async_wait([&](const boost::system::error_code& ec) {
                if (ec || done) return;
                const auto now = std::chrono::steady_clock::now();
                if (f.messages != seen) {
                    seen = f.messages;
                    last = now;
                } else if (seen > 0 && now - last >= 3s) {
                    f.idle_end = true;
                    stop.set(true);
                }
                watch();
            });
        };
        watch();
        asio::co_spawn(io, take_depth(receivers.depth, book, f), asio::detached);
        asio::co_spawn(io, take_trades(receivers.trades, trades, stop, f), asio::detached);
        asio::co_spawn(io, take_volume(receivers.volume, f), asio::detached);
        asio::co_spawn(io,
                       quic_client::quic_session(quic_client::SessionParams{url, "ABAT", std::nullopt, false, {}},
                                                 connected, shutdown, senders),
                       [&](const std::exception_ptr&, const Result<void>& r) {
                           if (!r) std::fprintf(stderr, "floor: %s\n", r.error().message.c_str());
                           done = true;
                           timer.cancel();
                           senders = relay::FeedSenders{};  // the channels end, and with them the takers
                       });
        io.run();
        f.rows_applied = book.updates();
    });
}

Figures run_cycle(const std::string& url, std::size_t workers) {
    return run_relay_bench_cycle(feed::Transport::Quic, url, workers,
                                 [](runtime::Executor ex, std::string url, std::string symbol,
                                    std::optional<std::string> key, bool luld, runtime::ShutdownReceiver shutdown) {
                                     quic_client::QuicFeedSettings settings;
                                     settings.reconnect_delay = std::chrono::hours(1);
                                     return quic_client::start_quic_feed(ex, std::move(url), std::move(symbol),
                                                                         std::move(key), luld, std::move(shutdown),
                                                                         settings);
                                 });
}

struct CertDir {
    std::string dir;
    ~CertDir() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

int run_quic(const Options& o, bool streams) {
    char tmpl[] = "/tmp/kestrune-feed-e2e-XXXXXX";
    CertDir dir{::mkdtemp(tmpl) != nullptr ? tmpl : ""};
    if (dir.dir.empty()) return 1;
    auto certs = test::make_test_pki(dir.dir);
    if (!certs) {
        std::fprintf(stderr, "%s\n", certs.error().message.c_str());
        return 1;
    }
    ::setenv("SSL_CERT_FILE", certs->ca_file.c_str(), 1);  // the client trusts the test CA only
    SenderProcess sender([&](int, int fd) { relay_main(fd, o.n, o.rate, streams, *certs); });
    if (!sender.ok()) return 1;
    sender.print_header(std::string("QUIC relay (") + (streams ? "streams" : "datagrams") + ")", o);
    const std::string url = "quic://127.0.0.1:" + std::to_string(sender.port());
    sender.for_each_cpu_count(o.cpus, [&](std::size_t k) {
        double floor_rate = 0;
        if (!o.cycle_only) {
            Figures floor = run_floor(url);
            const SentReport sent = sender.next_report();
            floor.sent = sent.messages;
            floor.messages -= std::min(floor.messages, sent.snapshots * static_cast<std::uint64_t>(kSnapshotRows - 1));
            floor_rate = static_cast<double>(floor.messages) / floor.seconds;
            print("floor", k, floor, floor_rate);
        }
        Figures cycle = run_cycle(url, o.workers);
        estimate_received(cycle, sender.next_report());
        print("cycle", k, cycle, floor_rate);
    });
    return 0;
}

}  // namespace kestrune::bench
