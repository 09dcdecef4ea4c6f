// The relay cycle end to end, without a terminal, against a WebSocket sender at full speed on loopback:
//   bare    a Beast read loop that only counts messages;
//   direct  one thread: Beast read + decode_envelope + OrderBook::apply (trades into a list);
//   cycle   run_relay_cycle: start_ws_feed, the six forwarders and a UI loop drawing a frame every
//           100 ms on the real cells, on a terminal that writes nothing and is never typed on.
// The sender is a forked child pinned to the last CPU this process may use; the receiver pins itself
// (sched_setaffinity, inherited by every thread it starts) to 1, 2 and all the other CPUs in turn.
// It sends 88% depth over 300 positions per side, 10% trades whose size is the send time in µs of
// CLOCK_MONOTONIC (rising, and the display lag is read from it), 2% volume, a snapshot every 10 s.
//
//   bench_feed_e2e [--messages N] [--cpus 1,2,all] [--workers K] [--cycle-only 1] [--rate R]
// --rate R: the sender paces R messages a second (default 0: as fast as it can); "cpus used" is then
// the CPU fraction the receiver needs for that rate.
// --workers K: the threads of the runtime the cycle runs on (default 1, a single-thread context; 0: the
// runtime's default count).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/relay_cycle.hpp"
#include "l2/messages.hpp"
#include "relay/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "tui/ui/ui_loop.hpp"
#include "ws_client/ws_feed.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace kestrune;

constexpr int kPositions = 300;
constexpr std::string_view kEndExchange = "END";

std::int64_t mono_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// ---- MessagePack envelopes as the relay writes them ----
class Mp {
public:
    Mp& map(unsigned n) { return put(static_cast<char>(0x80 | n)); }
    Mp& map16(unsigned n) { return put('\xde').be(n, 2); }
    Mp& arr16(unsigned n) { return put('\xdc').be(n, 2); }
    Mp& str(std::string_view s) {
        put(static_cast<char>(0xa0 | s.size()));
        out.append(s);
        return *this;
    }
    Mp& u64(std::uint64_t v) { return put('\xcf').be(v, 8); }
    Mp& i64(std::int64_t v) { return put('\xd3').be(static_cast<std::uint64_t>(v), 8); }
    Mp& f64(double d) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        return put('\xcb').be(bits, 8);
    }
    Mp& fix(unsigned v) { return put(static_cast<char>(v & 0x7f)); }
    std::string out;

private:
    Mp& put(char c) {
        out.push_back(c);
        return *this;
    }
    Mp& be(std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
};

void envelope_head(Mp& m, unsigned entries, std::uint64_t seq, std::string_view type) {
    m.map(entries).str("seq").u64(seq).str("type").str(type).str("symbol").str("ABAT");
}

std::string depth_msg(std::uint64_t seq, std::uint64_t r) {
    Mp m;
    envelope_head(m, 9, seq, "depth");
    const bool bid = r & 1;
    const unsigned pos = static_cast<unsigned>((r >> 1) % kPositions);
    m.str("position").fix(pos).str("operation").fix(1).str("side").str(bid ? "bid" : "ask");
    m.str("price").f64(bid ? 100.0 - pos * 0.01 : 100.01 + pos * 0.01).str("size").u64(100 + (r >> 9) % 900);
    m.str("exchange").str("NSDQ");
    return std::move(m.out);
}

std::string trade_msg(std::uint64_t seq, std::int64_t size, std::string_view exchange) {
    Mp m;
    envelope_head(m, 7, seq, "trade");
    m.str("time").str("09:30:00").str("price").f64(100.0).str("size").i64(size).str("exchange").str(exchange);
    return std::move(m.out);
}

std::string volume_msg(std::uint64_t seq) {
    Mp m;
    envelope_head(m, 5, seq, "rtvolume");
    m.str("total_volume").f64(static_cast<double>(seq) * 100.0).str("vwap").f64(100.0);
    return std::move(m.out);
}

std::string snapshot_msg(std::uint64_t seq) {
    Mp m;
    envelope_head(m, 5, seq, "snapshot");
    for (const bool bid : {true, false}) {
        m.str(bid ? "bids" : "asks").arr16(kPositions);
        for (int p = 0; p < kPositions; ++p)
            m.map(5).str("position").fix(static_cast<unsigned>(p)).str("side").str(bid ? "bid" : "ask")
                .str("price").f64(bid ? 100.0 - p * 0.01 : 100.01 + p * 0.01).str("size").u64(100)
                .str("exchange").str("ARCA");
    }
    return std::move(m.out);
}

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

// ---- the sender process ----
// Per connection: the upgrade, one text (the subscription), then `n` messages written as raw frames in
// 64 KiB writes (the last one a trade from exchange END), then a Close.
// With `rate` > 0 the messages are paced at that many a second; what is due is written at once.
[[noreturn]] void sender_main(int port_fd, std::uint64_t n, int cpu, double rate) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(port_fd);
    for (;;) {
        beast::error_code ec;
        tcp::socket sock(io);
        acceptor.accept(sock, ec);
        if (ec) std::_Exit(1);
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.accept(ec);
        beast::flat_buffer buf;
        if (!ec) ws.read(buf, ec);
        if (ec) continue;
        std::string batch;
        std::uint64_t rng = 88172645463325252ull;
        // Depth messages come from a ring built once, their seq patched in: the sender must outrun
        // every receiver, the one-thread loop included.
        std::vector<std::string> ring;
        for (std::uint64_t r = 0; r < 4096; ++r) {
            rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
            ring.push_back(depth_msg(0, rng));
        }
        auto last_snapshot = std::chrono::steady_clock::now();
        const auto start = last_snapshot;
        for (std::uint64_t seq = 1; seq <= n && !ec; ++seq) {
            rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
            if (rate > 0) {
                const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(seq - 1) * 1e9 / rate));
                if (std::chrono::steady_clock::now() < due) {
                    if (!batch.empty()) net::write(ws.next_layer(), net::buffer(batch), ec);
                    batch.clear();
                    std::this_thread::sleep_until(due);
                }
            }
            if (seq == n) {
                append_frame(batch, trade_msg(seq, mono_us(), kEndExchange));
            } else if (seq == 1 || std::chrono::steady_clock::now() - last_snapshot >= std::chrono::seconds(10)) {
                last_snapshot = std::chrono::steady_clock::now();
                append_frame(batch, snapshot_msg(seq));
            } else {
                const auto k = seq % 50;
                if (k < 44) {
                    std::string& m = ring[rng % ring.size()];
                    for (int b = 0; b < 8; ++b) m[6 + b] = static_cast<char>((seq >> (8 * (7 - b))) & 0xff);
                    append_frame(batch, m);
                } else {
                    append_frame(batch, k < 49 ? trade_msg(seq, mono_us(), "NSDQ") : volume_msg(seq));
                }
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

// ---- measurements ----
struct Usage {
    double cpu_us = 0;
    long nvcsw = 0;
    long nivcsw = 0;
    long maxrss_kib = 0;
    static Usage now() {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        Usage u;
        u.cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
        u.nvcsw = ru.ru_nvcsw;
        u.nivcsw = ru.ru_nivcsw;
        u.maxrss_kib = ru.ru_maxrss;
        return u;
    }
};

struct Figures {
    std::uint64_t messages = 0;
    double seconds = 0;
    double cpu_us = 0;
    long vcsw = 0;
    long ivcsw = 0;
    std::vector<double> lag_ms;  // one per frame
};

template <class F>
Figures measure(F&& body) {
    const Usage u0 = Usage::now();
    const auto t0 = std::chrono::steady_clock::now();
    Figures f;
    body(f);
    const auto t1 = std::chrono::steady_clock::now();
    const Usage u1 = Usage::now();
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.cpu_us = u1.cpu_us - u0.cpu_us;
    f.vcsw = u1.nvcsw - u0.nvcsw;
    f.ivcsw = u1.nivcsw - u0.nivcsw;
    return f;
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

Figures run_direct(unsigned short port) {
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
            if (!env) continue;
            if (auto* d = std::get_if<l2::Depth>(&env->message)) {
                book.apply(DepthUpdate{std::move(d->exchange), d->price, d->size, d->position, relay::side_of(d->side),
                                       relay::operation_of(d->operation)});
            } else if (auto* s = std::get_if<l2::Snapshot>(&env->message)) {
                for (auto* list : {&s->bids, &s->asks})
                    for (auto& e : *list)
                        book.apply(DepthUpdate{std::move(e.exchange), e.price, e.size, e.position, relay::side_of(e.side),
                                               DepthOperation::Insert});
            } else if (auto* t = std::get_if<l2::Trade>(&env->message)) {
                trades.push_back(TradePrint{std::move(t->time), std::move(t->exchange), t->price, t->size});
                if (trades.size() > kMaxTrades) trades.pop_front();
            }
        }
    });
}

class NullBackend final : public tui::Backend {
public:
    Result<void> enable_raw_mode() override { return {}; }
    Result<void> disable_raw_mode() override { return {}; }
    Result<tui::Size> size() override { return tui::Size{200, 60}; }
    Result<void> write(std::string_view) override { return {}; }
    Result<void> flush() override { return {}; }
    // A terminal nobody types on: the wait runs out.
    Result<std::optional<tui::KeyEvent>> poll_event(std::chrono::milliseconds timeout) override {
        std::this_thread::sleep_for(timeout);
        return std::optional<tui::KeyEvent>();
    }
};

Figures run_cycle(unsigned short port, std::size_t workers, std::uint64_t n) {
    auto rt = runtime::Runtime::create(workers);
    if (!rt) std::abort();
    auto& exec = *rt.value();
    Figures out = measure([&](Figures& f) {
        // The real cycle runner; its UI loop is a frame every 100 ms on a terminal that draws nothing.
        RelayCycleDeps deps;
        deps.executor = exec.executor();
        deps.start_feed = [ex = exec.executor()](Transport, std::string url, std::string symbol,
                                                 std::optional<std::string> key, bool luld,
                                                 runtime::ShutdownReceiver shutdown) {
            ws_client::WsFeedSettings settings;
            settings.reconnect_delay = std::chrono::hours(1);
            return ws_client::start_ws_feed(ex, std::move(url), std::move(symbol), std::move(key), luld,
                                            std::move(shutdown), settings);
        };
        deps.run_tui = [&f](AppContext ctx) -> Result<UiAction> {
            NullBackend backend;
            auto terminal = tui::Terminal::create(backend);
            if (!terminal) std::abort();
            ui::FrameCache cache;
            const ui::UiMode mode = ui::NormalMode{};
            // As the real UI loop: a frame, then a wait for input of kPollTimeout. The end is seen at
            // the next frame, so a run's time includes at most one such wait.
            for (;;) {
                (void)ui::draw_frame(*terminal, ctx, cache, mode);
                bool ended = false;
                std::int64_t newest = 0;
                {
                    auto list = ctx.cells.trades->lock();
                    if (!list->empty()) {
                        ended = list->back().exchange == kEndExchange;
                        newest = list->back().size;
                    }
                }
                if (newest > 0) f.lag_ms.push_back(static_cast<double>(mono_us() - newest) / 1000.0);
                if (ended) return UiAction::quit();
                (void)backend.poll_event(ui::kPollTimeout);
            }
        };
        Args args;
        args.depth = 15;
        args.luld_enabled = false;
        args.chart = true;
        const auto url = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
        if (!run_relay_cycle(Transport::WebSocket, url, "ABAT", args, deps)) std::abort();
        f.messages = n;
    });
    // The feed closes the connection on the signal; give the sender time to see it before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return out;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print(const char* label, std::size_t cpus, const Figures& f, double direct_rate) {
    const double rate = static_cast<double>(f.messages) / f.seconds;
    const double n = static_cast<double>(f.messages);
    std::printf("%-7s cpus=%zu  %9.0f msg/s  ratio %.2f  cpu %.3f us/msg  vcsw %.4f/msg  ivcsw %.4f/msg  cpus used %.2f",
                label, cpus, rate, direct_rate > 0 ? rate / direct_rate : 0.0, f.cpu_us / n,
                static_cast<double>(f.vcsw) / n, static_cast<double>(f.ivcsw) / n, f.cpu_us / 1e6 / f.seconds);
    if (!f.lag_ms.empty()) {
        auto lags = f.lag_ms;
        std::sort(lags.begin(), lags.end());
        std::printf("  lag median %.1f ms max %.1f ms (%zu frames)", median(lags), lags.back(), lags.size());
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t n = 2'000'000;
    std::string cpu_list = "1,2,all";
    std::size_t workers = 1;
    bool cycle_only = false;  // for profiling: skips the two reference loops
    double rate = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (opt == "--messages") n = std::stoull(argv[i + 1]);
        else if (opt == "--cpus") cpu_list = argv[i + 1];
        else if (opt == "--workers") workers = std::stoul(argv[i + 1]);
        else if (opt == "--rate") rate = std::stod(argv[i + 1]);
        else if (opt == "--cycle-only") cycle_only = std::string_view(argv[i + 1]) == "1";
    }
    const auto cpus = allowed_cpus();
    if (cpus.size() < 2) {
        std::fprintf(stderr, "needs at least two CPUs (one for the sender)\n");
        return 1;
    }
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::close(fds[0]);
        sender_main(fds[1], n, cpus.back(), rate);
    }
    ::close(fds[1]);
    unsigned short port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) return 1;
    ::close(fds[0]);
    const std::vector<int> receiver_cpus(cpus.begin(), cpus.end() - 1);
    std::printf("sender on cpu %d; receiver on the first k of %zu other cpus; %" PRIu64 " messages per run%s; cycle on %s\n",
                cpus.back(), receiver_cpus.size(), n, rate > 0 ? (", paced at " + std::to_string(static_cast<long>(rate)) + " msg/s").c_str() : "",
                workers == 1 ? "one thread" : workers == 0 ? "the default pool" : "a pool");

    std::size_t start = 0;
    while (start <= cpu_list.size()) {
        const auto comma = cpu_list.find(',', start);
        const std::string item = cpu_list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? cpu_list.size() + 1 : comma + 1;
        const std::size_t k = item == "all" ? receiver_cpus.size() : std::min<std::size_t>(std::stoul(item), receiver_cpus.size());
        pin(std::vector<int>(receiver_cpus.begin(), receiver_cpus.begin() + static_cast<std::ptrdiff_t>(k)));
        double direct_rate = 0;
        if (!cycle_only) {
            const Figures bare = run_bare(port);
            const Figures direct = run_direct(port);
            direct_rate = static_cast<double>(direct.messages) / direct.seconds;
            print("bare", k, bare, direct_rate);
            print("direct", k, direct, direct_rate);
        }
        print("cycle", k, run_cycle(port, workers, n), direct_rate);
    }
    std::printf("peak RSS %ld KiB\n", Usage::now().maxrss_kib);
    ::kill(sender, SIGTERM);
    ::waitpid(sender, nullptr, 0);
    return 0;
}
