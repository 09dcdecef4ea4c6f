// The direct feed: the fake TWS in the sender process, writing smart-depth rows (a 300-row book per
// side, then updates), tick-by-tick trades and RT Volume ticks as fast as the socket takes them once the
// three subscriptions are in (or paced), and per CPU count
//   floor  one thread: the TWS handshake and the three requests, then FrameDecoder + decode_message +
//          DepthList + OrderBook::apply (trades into a list);
//   cycle  run_direct_cycle: start_direct_feed, the forwarders and the bench UI loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "app/direct_cycle.hpp"
#include "envelopes.hpp"
#include "fake_tws.hpp"
#include "ibkr/convert.hpp"
#include "ibkr/depth_list.hpp"
#include "ibkr_client/messages.hpp"
#include "ibkr_client/wire.hpp"
#include "modes.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace msg = fake_tws::msg;
// Server version that every fake frame from this file is built with.
constexpr int kServerVersion = 176;

// Bids step down a cent per position from 100.00 and asks step up from 100.01, so the two sides
// never cross: position 3 gives bid "99.97" and ask "100.04".
std::string price_text(bool bid, std::uint64_t pos) {
    return fmt::format("{:.2f}",
                       bid ? 100.0 - static_cast<double>(pos) * 0.01 : 100.01 + static_cast<double>(pos) * 0.01);
}

// One connection's stream, made on the server's thread as the socket drains.
struct Stream {
    // The 4096 ring frames come from a fixed seed, so every connection sends the same rows. Bit 0
    // of each random value picks the side, the bits above it taken mod kPositions pick the
    // position, and the bits from 9 up give a size of 100 to 999.
    Stream(std::uint64_t n, int depth, int trades, int volume) : n(n), mix(n), trades(trades), volume(volume) {
        std::uint64_t r = 88172645463325252ull;
        for (int i = 0; i < 4096; ++i) {
            const std::uint64_t x = next_random(r);
            const bool bid = x & 1;
            const auto pos = (x >> 1) % kPositions;
            ring.push_back(
                msg::frame(msg::depth_l2(kServerVersion, depth, static_cast<int>(pos), "NSDQ", 1, bid ? 1 : 0,
                                         price_text(bid, pos), std::to_string(100 + (x >> 9) % 900))));
        }
        // The opening book: kPositions rows for side 1, then for side 0, all size 100, sent once
        // as one burst.
        for (int side : {1, 0})
            for (std::uint64_t p = 0; p < kPositions; ++p)
                book.push_back(msg::frame(msg::depth_l2(kServerVersion, depth, static_cast<int>(p), "ARCA", 0, side,
                                                        price_text(side == 1, p), "100")));
    }

    // The trade's size field is mono_us() at the moment of making it; the receiver reads the
    // display lag from it.
    std::string trade(std::string_view exchange) const {
        return msg::frame(msg::tick_by_tick_all_last(trades, 1'700'000'000, "100.00", std::to_string(mono_us()), 0,
                                                     std::string(exchange), ""));
    }

    // Up to `most` messages (a 64 KiB write at the most).
    bool fill(std::string& out, SentReport& sent, std::uint64_t most) {
        // The size check runs before each message, so one write can pass 65536 by its last message
        // (the whole book, for the snapshot).
        for (std::uint64_t made = 0; out.size() < 65536 && seq < n && made < most; ++made) {
            const std::uint64_t s = ++seq;
            const std::uint64_t x = next_random(rng);
            Kind kind = mix.next(s);
            // Only sequence 1 sends the book; later snapshot slots of the mix become single depth
            // rows.
            if (kind == Kind::Snapshot && s != 1) kind = Kind::Depth;  // TWS sends the book once
            switch (kind) {
                case Kind::Snapshot:
                    for (const auto& row : book) out += row;
                    // Together with the increment at the end of the loop, the book counts as one
                    // message per row (600), equal to the depth rows it adds.
                    sent.messages += book.size() - 1;
                    sent.depth_rows += book.size();
                    break;
                case Kind::Depth:
                    // Picks one of the precomputed ring rows.
                    out += ring[x % ring.size()];
                    ++sent.depth_rows;
                    break;
                case Kind::Trade: out += trade("NSDQ"); break;
                case Kind::End: out += trade(kEndExchange); break;
                case Kind::Volume:
                    out += msg::frame(msg::tick_string(
                        volume, 48, fmt::format("100.00;100;{};{};100.0;true", 1'700'000'000'000LL, s * 100)));
                    break;
            }
            ++sent.messages;
        }
        // False once all n messages are made.
        return seq < n;
    }

    std::uint64_t n;
    Mix mix;
    int trades;
    int volume;
    std::uint64_t seq = 0;
    std::uint64_t rng = 88172645463325252ull;
    std::vector<std::string> ring;
    std::vector<std::string> book;
};

// Runs in the sender child. Requests are tracked per connection; a connection's stream starts once
// its depth, tick-by-tick and market-data request ids are all known. reports is shared between the
// server's thread (the source callback) and this loop, hence mu.
void tws_main(int fd, std::uint64_t n, double rate) {
    fake_tws::Server server;
    struct Requests {
        int depth = -1, trades = -1, volume = -1;
        bool started = false;
    };
    std::map<int, Requests> requests;  // the server's thread only
    std::mutex mu;
    std::map<int, SentReport> reports;
    server.on_request([&](fake_tws::Server& s, int conn, const std::vector<std::string>& f) {
        auto field = [&](std::size_t i) { return i < f.size() ? std::atoi(f[i].c_str()) : 0; };
        auto& r = requests[conn];
        // The first field is the request's message id. The request id sits in field 2, or in field
        // 1 for the "97" message. The "9" message is answered at once with contract data for the
        // symbol in field 4 (ABAT if absent) and its end marker.
        if (f[0] == "9") {
            msg::ContractFields c;
            c.symbol = f.size() > 4 ? f[4] : "ABAT";
            s.push(msg::contract_data(kServerVersion, field(2), c), conn);
            s.push(msg::contract_data_end(field(2)), conn);
        } else if (f[0] == "10") {
            r.depth = field(2);
        } else if (f[0] == "97") {
            r.trades = field(1);
        } else if (f[0] == "1") {
            r.volume = field(2);
        }
        // A stream starts once per connection; requests after that change nothing.
        if (r.started || r.depth < 0 || r.trades < 0 || r.volume < 0) return;
        r.started = true;
        // Shared so the callback, which the server keeps, holds the stream for as long as it keeps
        // calling.
        auto stream = std::make_shared<Stream>(n, r.depth, r.trades, r.volume);
        s.push_source(
            [stream, conn, &mu, &reports, rate](std::string& out) {
                std::lock_guard lock(mu);
                // When paced, each call makes one message, so the server's rate is the message
                // rate; otherwise a call fills up to 64 KiB.
                return stream->fill(out, reports[conn], rate > 0 ? 1 : UINT64_MAX);
            },
            conn, rate);
    });
    const unsigned short port = server.port();
    if (::write(fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    // One report per closed connection, read as reports[run], so connection ids are taken to run
    // 0, 1, 2, … in step with the runs. The 60 s wait simply repeats until the close comes. A
    // connection that never started a stream reports all zeros.
    for (int run = 0;; ++run) {
        while (!server.wait_closed(run, 60'000)) {
        }
        SentReport r;
        {
            std::lock_guard lock(mu);
            r = reports[run];
        }
        if (::write(fd, &r, sizeof r) != sizeof r) std::_Exit(1);
    }
}

// The client's side of the wire, blocking, on this thread.
class Wire {
public:
    explicit Wire(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
    void request(Result<std::string> payload) {
        if (!payload) std::abort();
        write(ibkr_client::frame(*payload));
    }
    // The next payload, valid until the next call; nothing at the end of the stream.
    std::optional<std::string_view> next() {
        for (;;) {
            auto p = decoder_.next();
            if (!p) return std::nullopt;
            if (*p) return **p;
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(asio::buffer(buf_), ec);
            if (ec) return std::nullopt;
            decoder_.feed(std::string_view(buf_.data(), got));
        }
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    ibkr_client::FrameDecoder decoder_;
    std::array<char, 65536> buf_{};
};

// Handshake first: the hello gives the server version every later encode and decode uses. Requests
// wait for NextValidId after start-API, then use ids 1, 2 and 3. The loop stops at the END trade
// or the end of the stream.
Figures run_floor(unsigned short port) {
    return measure([&](Figures& f) {
        namespace ic = ibkr_client;
        Wire wire(port);
        wire.write(ic::handshake_prefix());
        auto hello_payload = wire.next();
        auto hello =
            hello_payload ? ic::decode_server_hello(*hello_payload) : Result<ic::ServerHello>(Error("no hello"));
        if (!hello) std::abort();
        const int sv = hello->server_version;
        // Client id 1201, apart from the cycle's 1202.
        wire.request(ic::encode_start_api(1201));
        for (;;) {
            auto p = wire.next();
            if (!p) std::abort();
            auto m = ic::decode_message(sv, *p);
            if (m && std::holds_alternative<ic::NextValidId>(*m)) break;
        }
        const auto contract = ibkr::stock_contract("ABAT");
        wire.request(ic::encode_req_mkt_depth(sv, 1, contract, kPositions, true));
        wire.request(ic::encode_req_tick_by_tick(sv, 2, contract, "AllLast", 0, false));
        wire.request(ic::encode_req_mkt_data(sv, 3, contract, "233", false, false));
        book::OrderBook book("ABAT");
        ibkr::DepthList list(kPositions);
        std::vector<feed::DepthUpdate> changes;
        std::deque<feed::TradePrint> trades;
        double vwap = 0;
        for (bool end = false; !end;) {
            auto p = wire.next();
            if (!p) break;
            auto m = ic::decode_message(sv, *p);
            if (!m) continue;
            // The stream's messages only, not the notices of the handshake.
            if (!std::holds_alternative<ic::ErrorMessage>(*m)) ++f.messages;
            if (auto* d = std::get_if<ic::DepthMessage>(&*m)) {
                // DepthList turns one row into zero or more book changes; changes is cleared so
                // each row applies only its own.
                changes.clear();
                list.apply(d->row, changes);
                for (auto& c : changes) book.apply(std::move(c));
            } else if (auto* t = std::get_if<ic::TickByTickMessage>(&*m); t && t->trade) {
                trades.push_back(ibkr::trade_print_from_tick(std::move(*t->trade)));
                end = trades.back().exchange == kEndExchange;
                // Capped at state::kMaxTrades, oldest first out.
                if (trades.size() > state::kMaxTrades) trades.pop_front();
            } else if (auto* md = std::get_if<ic::MarketDataMessage>(&*m)) {
                // A VWAP that fails to parse keeps the previous value.
                if (auto* s = std::get_if<ic::TickString>(&md->tick); s && s->tick_type == 48)
                    vwap = ibkr::parse_rt_volume_vwap(s->value).value_or(vwap);
            }
        }
        f.rows_applied = book.updates();
    });
}

// The runtime is created outside measure, so starting its threads is not timed. LULD is off and
// its start returns an empty receiver, leaving the broker feed as the only source. Any cycle error
// aborts the bench.
Figures run_cycle(unsigned short port, std::size_t workers) {
    auto rt = runtime::Runtime::create(workers);
    if (!rt) std::abort();
    auto& exec = *rt.value();
    return measure([&](Figures& f) {
        app::DirectCycleDeps deps;
        deps.executor = exec.executor();
        deps.run_tui = bench_tui(f);
        deps.start_luld = [](std::string, std::string, state::SharedFlag, state::SharedFlag,
                             std::optional<std::string>) {
            return runtime::Receiver<feed::LuldBands>();  // no LULD feed: nothing but the broker
        };
        config::Args args;
        args.depth = 15;
        args.luld_enabled = false;
        args.chart = true;
        args.host = "127.0.0.1";
        args.port = port;
        args.client_id = 1202;
        args.ibkr_rows = kPositions;
        auto r = app::run_direct_cycle("ABAT", args, deps);
        if (!r) {
            std::fprintf(stderr, "direct cycle: %s\n", r.error().message.c_str());
            std::abort();
        }
    });
}

}  // namespace

// For each CPU count the floor and then the cycle each open one connection, and next_report is
// read after each, so the reports arrive in the same order. The floor counts its messages
// directly; the cycle's received count is estimated from the depth rows applied.
int run_tws(const Options& o) {
    SenderProcess sender([&](int, int fd) { tws_main(fd, o.n, o.rate); });
    if (!sender.ok()) return 1;
    sender.print_header("fake TWS", o);
    sender.for_each_cpu_count(o.cpus, [&](std::size_t k) {
        double floor_rate = 0;
        if (!o.cycle_only) {
            Figures floor = run_floor(sender.port());
            floor.sent = sender.next_report().messages;
            floor_rate = static_cast<double>(floor.messages) / floor.seconds;
            print("floor", k, floor, floor_rate);
        }
        Figures cycle = run_cycle(sender.port(), o.workers);
        estimate_received(cycle, sender.next_report());
        print("cycle", k, cycle, floor_rate);
    });
    return 0;
}

}  // namespace kestrune::bench
