// Throughput of the WebSocket relay feed: N depth messages from a local Beast server over loopback,
// through start_ws_feed (decode, gap check, dispatch) into the channels with a draining consumer,
// beside a bare Beast read loop on the same kind of connection that neither decodes nor dispatches.
// Prints messages/s of both, their ratio (goal >= 80%) and the resident memory over the run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "ws_client/connection.hpp"
#include "ws_client/ws_feed.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A depth envelope as the relay writes it (MessagePack map of nine entries).
std::string depth_message(std::uint64_t seq) {
    // str writes a one-byte MessagePack fixstr header (0xa0 ORed with the length), which holds
    // only for strings of at most 31 bytes; every key and value here is shorter.
    std::string m;
    auto str = [&](std::string_view s) {
        m.push_back(static_cast<char>(0xa0 | s.size()));
        m.append(s);
    };
    // u64 always uses the 0xcf marker and eight big-endian bytes, even for small values.
    auto u64 = [&](std::uint64_t v) {
        m.push_back(static_cast<char>(0xcf));
        for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // f64 copies the double's bit pattern through memcpy and writes it after the 0xcb marker in
    // big-endian order.
    auto f64 = [&](double d) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        m.push_back(static_cast<char>(0xcb));
        for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    };
    // The map header comes first and fixes the entry count, so adding or removing a key-value pair
    // below means changing this byte too.
    m.push_back(static_cast<char>(0x89));
    str("seq"), u64(seq);
    str("type"), str("depth");
    str("symbol"), str("ABAT");
    // position and operation are written as raw single bytes, valid positive fixints because seq %
    // 40 and 0 or 1 stay below 128; for seq 3 the entries are position 3, operation 0, side bid,
    // price 10.03, size 103.
    str("position"), m.push_back(static_cast<char>(seq % 40));
    str("operation"), m.push_back(static_cast<char>(seq % 3 == 0 ? 0 : 1));
    str("side"), str(seq % 2 ? "bid" : "ask");
    str("price"), f64(10.0 + static_cast<double>(seq % 40) * 0.01);
    str("size"), u64(100 + seq % 900);
    str("exchange"), str("NSDQ");
    return m;
}

// Serves one connection: reads the first text (the subscription), writes every message, closes.
class Server {
public:
    // Port 0 lets the system pick a free port, which is read back before the thread starts; io_ is
    // declared before acceptor_ so it exists when the acceptor is built. The thread keeps a
    // reference to messages, which must outlive the Server.
    explicit Server(const std::vector<std::string>& messages)
        : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, &messages] {
            beast::error_code ec;
            tcp::socket sock(io_);
            acceptor_.accept(sock, ec);
            if (ec) return;
            websocket::stream<tcp::socket> ws(std::move(sock));
            ws.accept(ec);
            beast::flat_buffer buf;
            // This one read consumes the client's subscription text without looking at it.
            ws.read(buf, ec);
            ws.binary(true);
            for (const auto& m : messages) {
                if (ec) break;
                ws.write(net::buffer(m), ec);
            }
            // Closing after the last write ends the stream for the client; the bare benchmark's
            // final read takes this Close.
            ws.close(websocket::close_code::normal, ec);
        });
    }
    // Joining here means a Server going out of scope at the end of an iteration waits for its
    // thread to finish writing and closing.
    ~Server() { thread_.join(); }
    unsigned short port() const { return port_; }

private:
    net::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// The second field of /proc/self/statm is the count of resident pages; for example 2500 pages of
// 4096 bytes gives 10000 KiB.
std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// getrusage reports the process's peak resident size so far, in kilobytes on Linux.
long peak_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Caches one vector per count so repeated runs and all three benchmarks reuse it; std::map keeps
// element references stable, so the returned reference stays valid for the servers' threads.
// Sequence numbers start at 1.
const std::vector<std::string>& messages(std::size_t n) {
    static std::map<std::size_t, std::vector<std::string>> cache;
    auto& v = cache[n];
    if (v.empty())
        for (std::size_t i = 1; i <= n; ++i) v.push_back(depth_message(i));
    return v;
}

void BM_FeedIntoChannels(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& msgs = messages(n);
    // range(0) is the message count and range(1) the runtime's worker threads.
    auto rt = kestrune::runtime::Runtime::create(static_cast<std::size_t>(state.range(1)));
    if (!rt) {
        state.SkipWithError("runtime");
        return;
    }
    const std::size_t rss_before = resident_kib();
    for (auto _ : state) {
        // A new server per iteration, so each pass opens its own connection and receives all n
        // messages.
        Server server(msgs);
        auto [tx, rx] = kestrune::runtime::make_shutdown();
        auto feed = kestrune::ws_client::start_ws_feed((*rt)->executor(),
                                                       "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/l2",
                                                       "ABAT", std::nullopt, false, std::move(rx));
        // A forwarder-like coroutine on the runtime drains the depth channel, as the shell's does.
        auto drained = boost::asio::co_spawn((*rt)->executor(),
                                             [](kestrune::runtime::Receiver<kestrune::feed::DepthUpdate>& depth,
                                                std::size_t want) -> kestrune::runtime::Task<std::size_t> {
                                                 std::size_t got = 0;
                                                 while (got < want) {
                                                     auto item = co_await depth.recv();
                                                     if (!item) break;
                                                     benchmark::DoNotOptimize(item->price);
                                                     ++got;
                                                 }
                                                 co_return got;
                                             }(feed.depth, n),
                                             boost::asio::use_future);
        // Blocks the benchmark thread until the coroutine on the runtime has counted n updates or
        // the channel has ended.
        const std::size_t got = drained.get();
        // Signals shutdown to the feed through the pair made above, then closes the sender.
        tx.set(true);
        tx.close();
        // Fewer arrivals mean the channel ended early, and the run is marked as failed rather than
        // timed.
        if (got != n) state.SkipWithError("not every message arrived");
        // What is left, until the task's end.
        boost::asio::co_spawn(
            (*rt)->executor(),
            [](kestrune::runtime::Receiver<kestrune::feed::DepthUpdate>& depth) -> kestrune::runtime::Task<void> {
                while (co_await depth.recv()) {
                }
            }(feed.depth),
            boost::asio::use_future)
            .get();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
    // Growth is the resident size after all iterations minus the size before the first.
    state.counters["rss_growth_kib"] = static_cast<double>(resident_kib()) - static_cast<double>(rss_before);
    state.counters["peak_rss_kib"] = static_cast<double>(peak_kib());
    (*rt)->shutdown();
}

void BM_BareBeastRead(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& msgs = messages(n);
    for (auto _ : state) {
        Server server(msgs);
        net::io_context io;
        tcp::socket sock(io);
        sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
        websocket::stream<tcp::socket> ws(std::move(sock));
        // Allows messages of up to one million bytes each.
        ws.read_message_max(1'000'000);
        ws.handshake("127.0.0.1", "/api/ws/l2");
        ws.write(net::buffer(std::string(R"({"action":"subscribe","symbol":"ABAT"})")));
        beast::flat_buffer buf;
        std::size_t got = 0;
        beast::error_code ec;
        while (got < n) {
            // Cleared before each read so the buffer holds one message at a time instead of
            // growing.
            buf.clear();
            ws.read(buf, ec);
            if (ec) break;
            benchmark::DoNotOptimize(buf.size());
            ++got;
        }
        if (got != n) state.SkipWithError("not every message arrived");
        ws.read(buf, ec);  // the server's Close
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// Args: messages, runtime worker threads.
BENCHMARK(BM_FeedIntoChannels)->Args({200000, 1})->Args({200000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
// The middle step: the connection's reader and hand-over alone, without decoding or dispatch.
void BM_ConnectionReaderOnly(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& msgs = messages(n);
    auto rt = kestrune::runtime::Runtime::create(static_cast<std::size_t>(state.range(1)));
    if (!rt) {
        state.SkipWithError("runtime");
        return;
    }
    using kestrune::ws_client::WsConnection;
    using kestrune::ws_client::WsEvent;
    for (auto _ : state) {
        Server server(msgs);
        // The coroutine is spawned on this strand and also opens the connection on it.
        auto strand = kestrune::runtime::make_strand((*rt)->executor());
        const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/l2";
        auto read_all = [](kestrune::runtime::Executor ex, std::string u,
                           std::size_t want) -> kestrune::runtime::Task<std::size_t> {
            kestrune::ws_client::WsConnectionHandle c(WsConnection::open(ex, std::move(u), {}));
            // A failed open returns 0, which the check below reports as missing messages.
            if (!(co_await c->wait_open()).ok()) co_return 0;
            (void)co_await c->send_text(R"({"action":"subscribe","symbol":"ABAT"})");
            std::size_t got = 0;
            std::vector<WsEvent> batch;
            while (got < want) {
                batch.clear();
                (void)co_await c->next_batch(batch, nullptr);
                for (const auto& ev : batch) {
                    // Any non-binary event, such as the close, ends the count there and returns
                    // what arrived so far.
                    if (ev.kind != WsEvent::Kind::Binary) co_return got;
                    benchmark::DoNotOptimize(ev.data.data());
                    ++got;
                }
            }
            co_return got;
        };
        auto fut = boost::asio::co_spawn(strand, read_all(strand, url, n), boost::asio::use_future);
        if (fut.get() != n) state.SkipWithError("not every message arrived");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
    (*rt)->shutdown();
}
// UseRealTime because the work runs on the runtime's and the server's threads, so wall time, not
// the main thread's CPU time, is what counts.
BENCHMARK(BM_ConnectionReaderOnly)->Args({200000, 1})->Args({200000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
// Registered last, so its rate is recorded after the rates of the feed benchmarks.
BENCHMARK(BM_BareBeastRead)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects items/s of both benchmarks to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Picks items_per_second from each run as it is reported; feed runs are kept by name, while
    // each bare run overwrites bare_, and then the console output is printed as usual.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            if (r.benchmark_name().starts_with("BM_FeedIntoChannels") ||
                r.benchmark_name().starts_with("BM_ConnectionReaderOnly"))
                feeds_.emplace_back(r.benchmark_name(), it->second.value);
            if (r.benchmark_name().starts_with("BM_BareBeastRead")) bare_ = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<std::pair<std::string, double>> feeds_;
    double bare_ = 0;
};

}  // namespace

// Ratios are printed only after every benchmark has run and only when the bare benchmark reported
// a rate; a feed at 1.6 million msg/s against a bare 2 million msg/s gives 80.0%.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, rate] : reporter.feeds_)
        if (reporter.bare_ > 0)
            std::printf("%s: %.0f msg/s, bare Beast read %.0f msg/s, ratio %.1f%% (goal >= 80%%)\n", name.c_str(), rate,
                        reporter.bare_, 100.0 * rate / reporter.bare_);
    std::printf("peak RSS over the run: %ld KiB\n", peak_kib());
    benchmark::Shutdown();
    return 0;
}
