// Busy L2 relay for the soak run, in C++ so that 100,000 messages a second leave on time (the Python
// relay, soak_relay.py, tops out near 75,000). It speaks what soak_relay.py speaks: the same command
// line, the port on the first line of stdout, the same stats lines, SIGUSR1/SIGUSR2 to pause and
// resume, the same message mix and trade numbering (sizes 1, 2, 3, ... in send order).
//
//   soak_relay [--rate N] [--rows N] [--stats FILE] [--trade-times FILE] [--record FILE] [--seed N]
//              [--port N] [--luld-scenario refuse|...] [--exit-on-stdin-eof] [relay.py's other options, ignored]
//
// The market is written twice, here and in soak_relay.py's Market (Python cannot call this one fast
// enough, and this one cannot import Python): both stay small, and a change to one is made to the other.
// The sender paces itself in 1 ms turns, so each second's messages are spread over it; a turn is made
// only once the previous one has left for the kernel, and a backlog beyond 0.25 s is dropped, as in
// soak_relay.py. Stats lines add "queue_max_kb": the most bytes waiting in the socket's send queue and in
// the sender's own buffer during the second.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Length of one sending turn in seconds. At a rate of 20,000 messages a second a turn carries
// about 20 messages.
constexpr double kTurnS = 0.001;
// Largest backlog the sender will still owe, in seconds of messages. At 20,000 a second that is
// 5,000 messages; anything due beyond it is dropped rather than sent in a burst.
constexpr double kMaxBacklogS = 0.25;

// Seconds on the monotonic clock as a double. All pacing, blocked time and trade-time stamps use
// it, so wall-clock changes do not disturb them.
double mono_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Rounds to a number of decimal digits by scaling. For example, round_to(25.13 * 1.1, 2) scales
// 27.643 to 2764.3, rounds to 2764 and gives 27.64.
double round_to(double x, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(x * scale) / scale;
}

// ---- MessagePack, in the smallest forms Python's msgpack picks ----
class Mp {
public:
    // Writes into the caller's string, which must outlive this writer. Every method returns *this,
    // so one message is built as a single chain.
    explicit Mp(std::string& out) : out_(out) {}
    // Fixmap form: the count goes into the low four bits, so n must stay below 16. The messages
    // here use at most 9 entries.
    Mp& map(unsigned n) { return byte(0x80 | n); }
    // Fixarray below 16 entries, otherwise array16 with a two-byte count. The --rows limit of
    // 65535 keeps snapshot sides within that form.
    Mp& arr(std::size_t n) { return n < 16 ? byte(0x90 | static_cast<unsigned>(n)) : byte(0xdc).be(n, 2); }
    // Strings below 32 bytes get the one-byte fixstr header. Longer ones get 0xd9 followed by a
    // single length byte.
    Mp& str(std::string_view s) {
        if (s.size() < 32) byte(0xa0 | static_cast<unsigned>(s.size()));
        else byte(0xd9).be(s.size(), 1);
        out_.append(s);
        return *this;
    }
    // Picks the narrowest unsigned form. For example, 200 becomes 0xcc 0xc8 and 4900 becomes 0xcd
    // 0x13 0x24; values below 128 are a single byte.
    Mp& uint(std::uint64_t v) {
        if (v < 128) return byte(static_cast<unsigned>(v));
        if (v < 256) return byte(0xcc).be(v, 1);
        if (v < 65536) return byte(0xcd).be(v, 2);
        if (v < 4294967296ull) return byte(0xce).be(v, 4);
        return byte(0xcf).be(v, 8);
    }
    // Copies the double's bits unchanged and writes them big-endian after 0xcb, so prices go out
    // as 64-bit floats.
    Mp& f64(double d) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        return byte(0xcb).be(bits, 8);
    }
    Mp& nil() { return byte(0xc0); }
    // Starts a message map with the seq, type and symbol keys. `entries` must count these three
    // plus every key the caller appends. Depth messages, for example, pass 9 for 3 head keys and 6
    // more.
    Mp& head(unsigned entries, std::uint64_t seq, std::string_view type, std::string_view symbol) {
        return map(entries).str("seq").uint(seq).str("type").str(type).str("symbol").str(symbol);
    }

private:
    Mp& byte(unsigned b) {
        out_.push_back(static_cast<char>(b));
        return *this;
    }
    // Big-endian: the most significant of the `bytes` low bytes goes first.
    Mp& be(std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    std::string& out_;
};

// A server frame (unmasked) around payload.
void append_frame(std::string& out, unsigned opcode, std::string_view payload) {
    // 0x80 sets FIN, so each message is one unfragmented frame. There is no mask bit, since a
    // server never masks.
    out.push_back(static_cast<char>(0x80 | opcode));
    // The length takes one of three forms. For example, a 300-byte payload gives the header 0x82,
    // 126, 0x01, 0x2c. Payloads of 65536 bytes or more use 127 and eight length bytes.
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(126));
        for (int i = 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    out.append(payload);
}

// ---- the market: soak_relay.py's Market, message for message ----
class Market {
public:
    // A position's exchange is kExchanges[position % 7], so the book rows cycle through these
    // seven.
    static constexpr std::array<std::string_view, 7> kExchanges = {"NSDQ", "ARCA", "BATS", "EDGX",
                                                                   "IEX",  "MEMX", "AMEX"};
    // The last sequence number used, shared by every message type. The first message sent is seq
    // 1.
    std::uint64_t seq = 0;
    // Count of trades made so far. Each trade's size equals its own number, which lets a reader
    // check order and loss from the sizes alone.
    std::uint64_t trades = 0;
    // Depth changes sent so far. Each snapshot counts as one change per row on both sides.
    std::uint64_t depth_updates = 0;

    // rows_ holds one slot per position for each side, all empty until the opening snapshot fills
    // them.
    Market(std::uint64_t seed, int positions, std::string symbol)
        : rng_(seed),
          positions_(positions),
          symbol_(std::move(symbol)),
          rows_{std::vector<std::optional<Row>>(static_cast<std::size_t>(positions)),
                std::vector<std::optional<Row>>(static_cast<std::size_t>(positions))} {}

    // Appends count messages in send order, at least the snapshot and the bands when due; returns how many.
    std::size_t batch(std::string& out, std::size_t count, bool snapshot_due, bool luld_due) {
        // The snapshot and the bands are added on top of the random mix and take part of `count`.
        // With count 5 and both due, 3 mixed messages are sent. With count 0 and a snapshot due, 1
        // message is still sent, so the return value can exceed count.
        const std::size_t fixed = (snapshot_due ? 1 : 0) + (luld_due ? 1 : 0);
        const std::size_t mixed = count > fixed ? count - fixed : 0;
        // The trade time text is refreshed once per batch, not per trade, so all trades in a turn
        // share the same second.
        if (mixed > 0) clock_text();
        for (std::size_t i = 0; i < mixed; ++i) {
            // Mix: 88% depth, 8% trades, 4% volume updates.
            const double r = uniform();
            if (r < 0.88) depth(out);
            else if (r < 0.96) trade(out);
            else rt_volume(out);
        }
        if (snapshot_due) snapshot(out);
        if (luld_due) luld(out);
        return mixed + fixed;
    }

    // First messages of a connection: contract info, an empty depth status, then a full snapshot.
    // Returns the 3 messages so the caller can add them to the sent counts.
    std::size_t opening(std::string& out) {
        {
            // Every message builder clears and reuses one scratch string, so a payload must be
            // framed before the next one is built.
            std::string& p = scratch();
            // 6 entries: the 3 head keys plus long_name, industry and category.
            Mp(p)
                .head(6, ++seq, "contract_info", symbol_)
                .str("long_name")
                .str(symbol_ + " Soak Holdings")
                .str("industry")
                .str("Technology")
                .str("category")
                .str("Test Data");
            append_frame(out, 2, p);
        }
        {
            std::string& p = scratch();
            Mp(p).head(4, ++seq, "depth_status", symbol_).str("message").str("");
            append_frame(out, 2, p);
        }
        snapshot(out);
        return 3;
    }

private:
    struct Row {
        std::string_view exchange;
        double price;
        std::uint64_t size;
    };

    // splitmix64: any fair source does; the Python relay's stream differs and need not match.
    std::uint64_t next() {
        // Each call advances the state by a fixed odd constant, then mixes the bits; the same seed
        // gives the same message stream.
        std::uint64_t z = (rng_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // The top 53 bits scaled by 2^-53 give a double in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Modulo gives a value in [0, n); n must not be 0. The callers pass positions_ (at least 1),
    // 79, 49, 4 or 7.
    std::uint64_t below(std::uint64_t n) { return next() % n; }

    std::string& scratch() {
        scratch_.clear();
        return scratch_;
    }
    // UTC hh:mm:ss of the wall clock, written into clock_ for the trade messages.
    void clock_text() {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::strftime(clock_, sizeof clock_, "%H:%M:%S", &tm);
    }
    // Each group of 7 positions shares a price one cent further from mid. With mid 25.00, bid
    // positions 0 to 6 are at 24.99 and position 8 is at 24.98.
    double level_price(int side, int position) const {
        const double offset = 0.01 * (1 + position / static_cast<int>(kExchanges.size()));
        return round_to(side == 0 ? mid_ - offset : mid_ + offset, 2);
    }
    static std::string_view side_name(int side) { return side == 0 ? "bid" : "ask"; }

    void depth(std::string& out) {
        // Picks a random side and position. The slot's state then decides the operation sent.
        const int side = uniform() < 0.5 ? 0 : 1;
        const int position = static_cast<int>(below(static_cast<std::uint64_t>(positions_)));
        auto& row = rows_[side][static_cast<std::size_t>(position)];
        Row sent{kExchanges[static_cast<std::size_t>(position) % kExchanges.size()], 0.0, 0};
        unsigned op = 0;
        // An occupied slot is removed 15% of the time: op 2 with the old exchange and price and
        // size 0, and the slot is emptied.
        if (row && uniform() < 0.15) {
            sent = Row{row->exchange, row->price, 0};
            op = 2;
            row.reset();
        } else {
            // Otherwise op 0 if the slot was empty and 1 if it was occupied. The new size is 100
            // to 7900 in steps of 100, at the level's current price.
            op = row ? 1 : 0;
            sent.size = (1 + below(79)) * 100;
            sent.price = level_price(side, position);
            row = sent;
        }
        ++depth_updates;
        std::string& p = scratch();
        Mp(p)
            .head(9, ++seq, "depth", symbol_)
            .str("position")
            .uint(static_cast<std::uint64_t>(position))
            .str("operation")
            .uint(op)
            .str("side")
            .str(side_name(side))
            .str("price")
            .f64(sent.price)
            .str("size")
            .uint(sent.size)
            .str("exchange")
            .str(sent.exchange);
        append_frame(out, 2, p);
    }

    void trade(std::string& out) {
        // About one trade in 500 moves mid by one cent up or down, kept within 10.00 to 40.00.
        if (uniform() < 0.002) mid_ = std::min(40.0, std::max(10.0, round_to(mid_ + (below(2) ? 0.01 : -0.01), 2)));
        // Trade price offsets from mid: -1 cent a quarter of the time, 0 half of the time, +1 cent
        // a quarter of the time.
        static constexpr std::array<double, 4> kTicks = {-0.01, 0.0, 0.0, 0.01};
        const double price = round_to(mid_ + kTicks[below(4)], 2);
        const std::uint64_t size = ++trades;  // the check reads the send order from here
        // Running volume and notional feed the vwap in rt_volume.
        volume_ += static_cast<double>(size);
        notional_ += static_cast<double>(size) * price;
        std::string& p = scratch();
        Mp(p)
            .head(7, ++seq, "trade", symbol_)
            .str("time")
            .str(clock_)
            .str("price")
            .f64(price)
            .str("size")
            .uint(size)
            .str("exchange")
            .str(kExchanges[below(kExchanges.size())]);
        append_frame(out, 2, p);
    }

    // Total volume and vwap so far. volume_ starts at 1,000,000 with notional at 25.00 each, so
    // the vwap starts at 25 and is never a division by zero.
    void rt_volume(std::string& out) {
        std::string& p = scratch();
        Mp(p)
            .head(5, ++seq, "rt_volume", symbol_)
            .str("total_volume")
            .f64(volume_)
            .str("vwap")
            .f64(round_to(notional_ / volume_, 4));
        append_frame(out, 2, p);
    }

    void snapshot(std::string& out) {
        // A snapshot counts as one update for every row on both sides, e.g. 600 for the default
        // 300 rows.
        depth_updates += 2 * static_cast<std::uint64_t>(positions_);
        std::string& p = scratch();
        Mp m(p);
        // 5 entries: the 3 head keys plus the bids and asks arrays.
        m.head(5, ++seq, "snapshot", symbol_);
        for (int side = 0; side < 2; ++side) {
            m.str(side == 0 ? "bids" : "asks").arr(static_cast<std::size_t>(positions_));
            for (int position = 0; position < positions_; ++position) {
                // Every row is refilled at its level price with a size of 100 to 4900, replacing
                // whatever the depth messages had left. Later depth updates start from this book.
                const Row row{kExchanges[static_cast<std::size_t>(position) % kExchanges.size()],
                              level_price(side, position), (1 + below(49)) * 100};
                rows_[side][static_cast<std::size_t>(position)] = row;
                m.map(5)
                    .str("position")
                    .uint(static_cast<std::uint64_t>(position))
                    .str("side")
                    .str(side_name(side))
                    .str("price")
                    .f64(row.price)
                    .str("size")
                    .uint(row.size)
                    .str("exchange")
                    .str(row.exchange);
            }
        }
        append_frame(out, 2, p);
    }

    // Bands at 10% either side of the current mid, rounded to cents, with a nil indicator.
    void luld(std::string& out) {
        std::string& p = scratch();
        Mp(p)
            .head(6, ++seq, "luld", symbol_)
            .str("limit_up")
            .f64(round_to(mid_ * 1.1, 2))
            .str("limit_down")
            .f64(round_to(mid_ * 0.9, 2))
            .str("indicator")
            .nil();
        append_frame(out, 2, p);
    }

    // Market state persists across connections, because one Market is kept in the shared block.
    std::uint64_t rng_;
    int positions_;
    std::string symbol_;
    std::array<std::vector<std::optional<Row>>, 2> rows_;
    double mid_ = 25.0;
    double volume_ = 1'000'000.0;
    double notional_ = 1'000'000.0 * 25.0;
    char clock_[16] = "00:00:00";
    std::string scratch_;
};

// ---- options ----
struct Options {
    // Messages per second. It must be positive; parse rejects anything else.
    double rate = 20000;
    // Book positions per side, 1 to 65535.
    int rows = 300;
    std::uint64_t seed = 7;
    // 0 lets the kernel pick a free port. The port actually bound is printed on stdout's first
    // line.
    unsigned short port = 0;
    std::string stats, trade_times, record, luld_scenario = "normal";
    bool exit_on_stdin_eof = false;
};

// Every option except --exit-on-stdin-eof takes the next argument as its value, including the
// ignored ones, so their values are skipped too.
Options parse(int argc, char** argv) {
    Options o;
    // relay.py's options the soak run passes but that mean nothing for this one endpoint.
    static constexpr std::array<std::string_view, 4> kIgnored = {"--scenario", "--interval", "--count", "--script"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (opt == "--exit-on-stdin-eof") {
            o.exit_on_stdin_eof = true;
            continue;
        }
        // An option given as the last argument has no value, and the run stops with status 2.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "soak_relay: %s needs a value\n", argv[i]);
            std::exit(2);
        }
        const char* value = argv[++i];
        if (opt == "--rate") o.rate = std::stod(value);
        else if (opt == "--rows") o.rows = std::stoi(value);
        else if (opt == "--seed") o.seed = std::stoull(value);
        else if (opt == "--port") o.port = static_cast<unsigned short>(std::stoul(value));
        else if (opt == "--stats") o.stats = value;
        else if (opt == "--trade-times") o.trade_times = value;
        else if (opt == "--record") o.record = value;
        else if (opt == "--luld-scenario") o.luld_scenario = value;
        else if (std::find(kIgnored.begin(), kIgnored.end(), opt) == kIgnored.end()) {
            // argv[i - 1] is the option itself, because i was already advanced past its value.
            std::fprintf(stderr, "soak_relay: unknown option %s\n", argv[i - 1]);
            std::exit(2);
        }
    }
    // The upper row bound keeps a snapshot side within the two-byte array count of Mp::arr.
    if (o.rate <= 0 || o.rows < 1 || o.rows > 65535) {
        std::fprintf(stderr, "soak_relay: --rate must be positive and --rows in 1..65535\n");
        std::exit(2);
    }
    return o;
}

// ---- what the threads share, under one lock ----
struct Shared {
    // Guards every field below. Session, stats and signal threads all take it before touching
    // counters, the market or the output files.
    std::mutex mu;
    // Created by the first session to subscribe, using that session's symbol. Later sessions keep
    // it, so seq and trade numbering carry on across reconnects.
    std::optional<Market> market;
    // Cleared by SIGUSR1 and set by SIGUSR2. The send loops check it each turn.
    bool running = true;
    // Total messages sent over the whole run. sent_this_second is reset by each stats tick.
    std::uint64_t sent = 0;
    std::uint64_t sent_this_second = 0;
    // Seconds spent with output waiting for socket room during the current second.
    double blocked_this_second = 0;
    std::optional<double> blocked_since;  // start of the wait in progress, or of its part in this second
    // Largest send backlog seen this second: the kernel's send queue plus the session's unsent
    // buffer.
    std::size_t queue_max = 0;
    int connections = 0;
    // Numbers connections from 1 in accept order; the record file uses it.
    int conn_counter = 0;
    std::FILE* stats = nullptr;
    std::FILE* trade_times = nullptr;
    std::FILE* record = nullptr;

    // Caller holds mu. second < 0 writes null.
    void write_stats(long second, std::uint64_t sent_now, double blocked, const char* flag) {
        if (stats == nullptr) return;
        char sec[24] = "null";
        if (second >= 0) std::snprintf(sec, sizeof sec, "%ld", second);
        std::fprintf(stats,
                     "{\"second\": %s, \"sent\": %llu, \"blocked_ms\": %lld, \"total\": %llu, \"depth_updates\": %llu, "
                     "\"trades\": %llu, \"connections\": %d, \"queue_max_kb\": %.1f%s}\n",
                     sec, static_cast<unsigned long long>(sent_now),
                     static_cast<long long>(std::llround(blocked * 1000)), static_cast<unsigned long long>(sent),
                     static_cast<unsigned long long>(market ? market->depth_updates : 0),
                     static_cast<unsigned long long>(market ? market->trades : 0), connections,
                     static_cast<double>(queue_max) / 1024.0, flag);
        std::fflush(stats);
    }

    // Caller holds mu.
    void write_record(int conn, std::string_view event, const nlohmann::json& fields = nlohmann::json::object()) {
        if (record == nullptr) return;
        nlohmann::json line = {{"conn", conn}, {"event", event}};
        line.update(fields);
        const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), record);
        std::fflush(record);
    }
};

// The single shared block for all threads; every access holds g.mu.
Shared g;
// Written once by main before any thread starts, then only read.
Options g_opt;

// Opens for append so several runs can share a file. An empty path means the output is off; a file
// that cannot be opened stops the process with status 2.
std::FILE* open_append(const std::string& path) {
    if (path.empty()) return nullptr;
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(2);
    }
    return f;
}

// Ticks once a second on a fixed schedule; next_tick moves on by one second each time, so a late
// wake does not shift later seconds. Until a market exists no line is written and the second
// counter does not advance.
void stats_loop() {
    long second = 0;
    auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        std::this_thread::sleep_until(next_tick);
        next_tick += std::chrono::seconds(1);
        std::lock_guard lock(g.mu);
        if (!g.market) continue;
        ++second;
        const std::uint64_t sent = g.sent_this_second;
        g.sent_this_second = 0;
        // For example, a wait that started 0.3 s before the tick adds 0.3 s to this second.
        // blocked_since moves to now, so the next second gets only its own share.
        if (g.blocked_since) {  // a wait spanning seconds counts in each of them
            const double now = mono_s();
            g.blocked_this_second += now - *g.blocked_since;
            g.blocked_since = now;
        }
        const double blocked = g.blocked_this_second;
        g.blocked_this_second = 0;
        g.write_stats(second, sent, blocked, "");
        // The queue peak restarts each second, so each line reports only its own second.
        g.queue_max = 0;
    }
}

// Signals are handled here synchronously because main blocked them in every thread. The handlers
// therefore run as ordinary code and can take the lock.
void signal_loop(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::lock_guard lock(g.mu);
        // Pausing writes a line with second null and the counts so far. A repeated SIGUSR1 while
        // paused, or SIGUSR2 while running, does nothing.
        if (sig == SIGUSR1 && g.running) {
            g.running = false;
            g.write_stats(-1, g.sent_this_second, g.blocked_this_second, ", \"paused\": true");
        } else if (sig == SIGUSR2 && !g.running) {
            g.running = true;
            g.write_stats(-1, 0, 0.0, ", \"resumed\": true");
        } else if (sig == SIGTERM || sig == SIGINT) {
            // Quits at once without flushing or closing the sockets; the output files were flushed
            // line by line.
            std::_Exit(0);
        }
    }
}

// ---- one client connection after the upgrade, on its raw socket ----
// The client's frames are masked; what it sends is recorded, pings are answered, a Close ends the sending.
class Session {
public:
    // `leftover` holds bytes the HTTP reader took past the upgrade request, such as a subscription
    // sent right behind it. They are parsed first.
    Session(int fd, int conn, std::string leftover) : fd_(fd), conn_(conn), in_(std::move(leftover)) {}

    // Nothing is sent until the client's first text message arrives; until then input is checked
    // every 0.1 s.
    void run() {
        parse_input();
        while (!gone_ && !subscribed_) wait_io(0.1);
        if (!gone_) send_loop();
        finish();
    }

private:
    // Waits at most timeout_s for input or, with output pending, room to write; handles both.
    void wait_io(double timeout_s) {
        // POLLOUT is asked for only while output is pending, so an idle writable socket does not
        // wake the loop.
        pollfd p{fd_, static_cast<short>(POLLIN | (pending() ? POLLOUT : 0)), 0};
        // The timeout is rounded up to whole ms and never negative. For example, 0.0004 s becomes
        // 1 ms, so a near-due turn still sleeps briefly.
        const int n = ::poll(&p, 1, std::max(0, static_cast<int>(std::ceil(timeout_s * 1000))));
        if (n < 0) {
            // An interrupted poll just returns and the caller loops; any other error ends the
            // session.
            if (errno != EINTR) gone_ = true;
            return;
        }
        // Hangup and error go through read_input too, where recv returns 0 or fails and marks the
        // session gone.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_input();
        if (!gone_ && pending()) flush();
    }

    // The socket is non-blocking, so this drains everything available until EAGAIN, then parses
    // it.
    void read_input() {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                in_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            // recv returning 0 (peer closed) or a hard error ends the session.
            gone_ = true;
            break;
        }
        parse_input();
    }

    // Parses as many complete frames as in_ holds and keeps an incomplete tail for the next read.
    // The loop stops whenever fewer bytes are present than the header or payload needs.
    void parse_input() {
        std::size_t off = 0;
        for (;;) {
            if (in_.size() - off < 2) break;
            const auto b0 = static_cast<unsigned char>(in_[off]);
            const auto b1 = static_cast<unsigned char>(in_[off + 1]);
            std::size_t head = 2;
            std::uint64_t len = b1 & 0x7f;
            // Length 126 means a 2-byte length follows and 127 an 8-byte one, both big-endian.
            if (len >= 126) {
                const std::size_t width = len == 126 ? 2 : 8;
                if (in_.size() - off < 2 + width) break;
                len = 0;
                for (std::size_t i = 0; i < width; ++i) len = (len << 8) | static_cast<unsigned char>(in_[off + 2 + i]);
                head += width;
            }
            if (len > (1u << 24)) {  // no client of ours sends this: treat it as a broken connection
                gone_ = true;
                return;
            }
            const bool masked = (b1 & 0x80) != 0;
            const std::size_t mask_at = off + head;
            // A masked frame carries a 4-byte key after the length. For example, a masked 5-byte
            // text needs 2 + 4 + 5 = 11 bytes before it is taken.
            if (masked) head += 4;
            if (in_.size() - off < head + len) break;
            std::string payload = in_.substr(off + head, static_cast<std::size_t>(len));
            // Unmasks by XOR with the key bytes in turn.
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i)
                    payload[i] = static_cast<char>(payload[i] ^ in_[mask_at + i % 4]);
            off += head + static_cast<std::size_t>(len);
            on_frame(b0 & 0x0f, (b0 & 0x80) != 0, std::move(payload));
        }
        // Consumed frames are dropped at once, after the loop, rather than one by one.
        in_.erase(0, off);
    }

    // Lowercase hex, two digits a byte, so binary payloads fit in a JSON line.
    static std::string hex(std::string_view s) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (const char c : s) {
            out.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
            out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
        }
        return out;
    }

    void on_frame(unsigned op, bool fin, std::string payload) {
        // Control frames (opcode 8 and up) are never fragmented and are handled whole. Ping is
        // answered with a pong carrying the same payload; close is answered once with the first
        // two bytes of its payload, the status code.
        if (op >= 8) {
            std::lock_guard lock(g.mu);
            if (op == 9) {
                g.write_record(conn_, "ping", {{"hex", hex(payload)}});
                append_frame(out_, 10, payload);
            } else if (op == 10) {
                g.write_record(conn_, "pong", {{"hex", hex(payload)}});
            } else if (op == 8) {
                g.write_record(conn_, "close", {{"hex", hex(payload)}});
                if (!closing_) append_frame(out_, 8, payload.substr(0, 2));
                // closing_ stops send_loop; finish then sends the queued answer and waits for the
                // client.
                closing_ = true;
            }
            return;
        }
        // Continuation frames (op 0) keep the opcode of the first fragment; payloads gather in
        // message_ until a frame with FIN.
        if (op != 0) message_op_ = op;
        message_ += payload;
        if (!fin) return;
        std::string message = std::move(message_);
        message_.clear();
        std::lock_guard lock(g.mu);
        if (message_op_ == 1) {
            g.write_record(conn_, "text", {{"data", message}});
            // Parsing does not throw. Text that is not JSON, or has no subscribe action or symbol,
            // still counts as the subscription; only a string symbol replaces the default.
            const auto obj = nlohmann::json::parse(message, nullptr, false);
            if (obj.is_object() && obj.value("action", std::string()).starts_with("subscribe")) {
                if (obj.contains("symbol") && obj["symbol"].is_string()) symbol_ = obj["symbol"].get<std::string>();
            }
            subscribed_ = true;  // the first text, as relay.py's await_subscribe
        } else {
            g.write_record(conn_, "binary", {{"hex", hex(message)}});
        }
    }

    // out_ is sent from out_off_ onward; the whole buffer is reset only once it has all gone.
    bool pending() const { return out_off_ < out_.size(); }

    // Writes what the kernel takes; the time the rest waits counts as blocked.
    void flush() {
        // Sends until the kernel refuses more (EAGAIN). A send error other than EINTR marks the
        // session gone.
        while (pending()) {
            const ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
            if (n > 0) {
                out_off_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            gone_ = true;
            return;
        }
        // SIOCOUTQ reports bytes still in the socket's send queue. If the call fails, queued stays
        // 0.
        int queued = 0;
        (void)::ioctl(fd_, SIOCOUTQ, &queued);
        std::lock_guard lock(g.mu);
        g.queue_max = std::max(g.queue_max, static_cast<std::size_t>(std::max(queued, 0)) + (out_.size() - out_off_));
        // The blocked clock starts the first time output is left over and stops when the buffer
        // empties. The time in between goes into this second's blocked total, with stats_loop
        // splitting it at second ticks.
        if (pending()) {
            if (!g.blocked_since) g.blocked_since = mono_s();
        } else {
            out_.clear();
            out_off_ = 0;
            if (g.blocked_since) {
                g.blocked_this_second += mono_s() - *g.blocked_since;
                g.blocked_since.reset();
            }
        }
    }

    // Writes a timestamped line only when the trade count has changed since the last line written
    // by this session.
    void record_trades(double now, std::uint64_t trades) {
        if (g.trade_times == nullptr || trades == last_trades_) return;
        last_trades_ = trades;
        std::fprintf(g.trade_times, "%.6f %llu\n", now, static_cast<unsigned long long>(trades));
        std::fflush(g.trade_times);
    }

    // Turn loop. Each pass waits for pending output to leave, then for the next 1 ms turn, then
    // computes how many messages are owed since start and appends them in one batch.
    void send_loop() {
        const double rate = g_opt.rate;
        double start = 0, last_snapshot = 0, last_luld = 0;
        std::uint64_t scheduled = 0;
        bool paused = false;
        {
            std::lock_guard lock(g.mu);
            ++g.connections;
            // The first session creates the market with its subscribed symbol; later ones reuse it
            // whatever symbol they asked for.
            if (!g.market) g.market.emplace(g_opt.seed, g_opt.rows, symbol_);
            const std::size_t n = g.market->opening(out_);
            g.sent += n;
            g.sent_this_second += n;
            // Snapshot and bands timers start at connection time, so each connection gets its
            // first periodic snapshot 10 s in.
            start = last_snapshot = last_luld = mono_s();
        }
        flush();
        double next_turn = start;
        while (!gone_ && !closing_) {
            // No new turn is built while the previous one is still waiting, so out_ never grows
            // beyond one turn plus control answers.
            if (pending()) {
                wait_io(kTurnS);
                continue;
            }
            const double now = mono_s();
            if (now < next_turn) {
                wait_io(next_turn - now);
                continue;
            }
            // If the loop has fallen behind, the next turn starts from now, so turns do not run
            // back to back to catch up; the owed count below still covers the lost time.
            next_turn = std::max(next_turn + kTurnS, now);
            {
                std::lock_guard lock(g.mu);
                // While paused, no messages are made, but the turn clock keeps running.
                if (!g.running) {
                    paused = true;
                    continue;
                }
                // On resume, the count restarts from now, so the paused time is not owed.
                if (paused) {
                    paused = false;
                    start = now;
                    scheduled = 0;
                }
                // Messages owed: elapsed time times rate, minus those already scheduled. For
                // example, 0.0105 s into a 20,000/s run with 200 scheduled gives 210 - 200 = 10.
                auto due = static_cast<std::int64_t>((now - start) * rate) - static_cast<std::int64_t>(scheduled);
                // A backlog over 0.25 s of messages is written off except one turn's worth. For
                // example, after a 0.5 s stall at 20,000/s, due is 10,000 > 5,000, so 9,980 are
                // skipped and 20 are sent.
                if (due > rate * kMaxBacklogS) {
                    const auto turn = static_cast<std::int64_t>(rate * kTurnS);
                    scheduled += static_cast<std::uint64_t>(due - turn);
                    due = turn;
                }
                // A snapshot every 10 s and bands every 5 s; both go into this turn's batch on top
                // of the owed count.
                const bool snapshot_due = now - last_snapshot >= 10.0;
                const bool luld_due = now - last_luld >= 5.0;
                if (snapshot_due) last_snapshot = now;
                if (luld_due) last_luld = now;
                const std::size_t n = g.market->batch(out_, static_cast<std::size_t>(std::max<std::int64_t>(due, 0)),
                                                      snapshot_due, luld_due);
                // scheduled counts what batch returned, including the fixed messages, so the extra
                // snapshot or bands message is offset in later turns.
                scheduled += n;
                g.sent += n;
                g.sent_this_second += n;
                record_trades(now, g.market->trades);
            }
            flush();
        }
    }

    // Gives pending output up to 2 s to leave. After a client Close, the write side is shut down
    // and the session waits, within the same 2 s, for the client to close its side.
    void finish() {
        // A Close from the client: the answer goes out, then the socket is closed once the client is done.
        const double end = mono_s() + 2.0;
        while (!gone_ && pending() && mono_s() < end) wait_io(0.05);
        if (closing_ && !gone_) {
            ::shutdown(fd_, SHUT_WR);
            while (!gone_ && mono_s() < end) wait_io(0.05);
        }
        // A wait still open when the session ends is closed out here, so the blocked total stays
        // correct.
        std::lock_guard lock(g.mu);
        if (g.blocked_since) {
            g.blocked_this_second += mono_s() - *g.blocked_since;
            g.blocked_since.reset();
        }
        g.write_record(conn_, "gone");
    }

    int fd_;
    int conn_;
    std::string in_;
    // Outgoing bytes built by the market and by control answers, sent from out_off_.
    std::string out_;
    std::size_t out_off_ = 0;
    std::string message_;
    unsigned message_op_ = 0;
    std::string symbol_ = "ABAT";
    std::uint64_t last_trades_ = 0;
    bool subscribed_ = false;
    bool closing_ = false;
    bool gone_ = false;
};

// Answers a refused upgrade with a plain HTTP response, then shuts the socket both ways. Errors
// are ignored because the connection is being dropped anyway.
void refuse(tcp::socket& sock, const http::request<http::string_body>& req, http::status status, const char* body) {
    http::response<http::string_body> res{status, req.version()};
    res.body() = body;
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
}

// Runs on its own detached thread for each accepted socket. The connection number is taken before
// reading, so numbers follow accept order.
void serve_connection(tcp::socket sock) {
    int conn = 0;
    {
        std::lock_guard lock(g.mu);
        conn = ++g.conn_counter;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    const std::string target(req.target());
    // The query string is cut off for matching, but the full target is recorded.
    const std::string path = target.substr(0, target.find('?'));
    {
        std::lock_guard lock(g.mu);
        g.write_record(conn, "request", {{"path", target}});
    }
    const bool l2 = path == "/api/ws/l2";
    // Only the depth path and the bands path are served; any other gets 404. The bands path gets
    // 403 under --luld-scenario refuse.
    if (!l2 && path != "/api/ws/luld") return refuse(sock, req, http::status::not_found, "no such endpoint\n");
    if (!l2 && g_opt.luld_scenario == "refuse") return refuse(sock, req, http::status::forbidden, "refused\n");
    websocket::stream<tcp::socket> ws(std::move(sock));
    // The upgrade uses the request already read, so the handshake is answered here.
    ws.accept(req, ec);
    if (ec) return;
    {
        std::lock_guard lock(g.mu);
        g.write_record(conn, "open");
    }
    const auto data = buf.data();
    std::string leftover(static_cast<const char*>(data.data()), data.size());
    // From here on the raw socket is used directly. Beast's stream is kept only to hold it open
    // until this function returns.
    const int fd = ws.next_layer().native_handle();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Non-blocking mode lets read_input and flush stop at EAGAIN instead of stalling the turn
    // loop.
    ws.next_layer().non_blocking(true, ec);
    if (!l2) {
        // The bands endpoint when not refused: holds the connection, answering nothing.
        std::array<char, 4096> scratch{};
        pollfd p{fd, POLLIN, 0};
        // Reads and discards until recv returns 0 (the peer closed). A non-blocking recv with
        // nothing to read returns -1 and the loop polls again.
        while (::poll(&p, 1, -1) >= 0 && ::recv(fd, scratch.data(), scratch.size(), 0) != 0) {
        }
        std::lock_guard lock(g.mu);
        g.write_record(conn, "gone");
        return;
    }
    // The session runs on this thread and returns only when the connection is over.
    Session(fd, conn, std::move(leftover)).run();
}

}  // namespace

int main(int argc, char** argv) {
    g_opt = parse(argc, argv);
    // Each output file is opened before any thread starts, so the threads see its pointer already
    // set.
    g.stats = open_append(g_opt.stats);
    g.trade_times = open_append(g_opt.trade_times);
    g.record = open_append(g_opt.record);

    // Every thread inherits the mask: the signals arrive at signal_loop only.
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&set, sig);
    // Blocked before any thread is made, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a closed peer then fails with EPIPE instead of killing the process; the sessions
    // also pass MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);

    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), g_opt.port));
    // The bound port goes out as stdout's first line and is flushed at once, so a parent reading
    // the pipe learns it before any connection.
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    std::thread(signal_loop, set).detach();
    std::thread(stats_loop).detach();
    // With this flag, end of stdin (the parent closing the pipe or exiting) ends the relay.
    if (g_opt.exit_on_stdin_eof) {
        std::thread([] {
            char buf[4096];
            while (::read(0, buf, sizeof buf) > 0) {
            }
            std::_Exit(0);
        }).detach();
    }
    for (;;) {
        beast::error_code ec;
        tcp::socket sock(io);
        acceptor.accept(sock, ec);
        // A failed accept is skipped and the loop keeps accepting.
        if (ec) continue;
        // Each connection gets its own detached thread; nothing waits for them, and the process
        // ends only by signal, stdin end or exit.
        std::thread(serve_connection, std::move(sock)).detach();
    }
}
