#pragma once
// What every transport of the end-to-end bench shares: the options, the message mix, the figures and
// how they are taken and printed, the UI loop of the cycle, and the sender process with the CPU pinning.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cycle.hpp"
#include "app/main_loop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace kestrune::bench {

inline constexpr int kPositions = 300;                   // per side
inline constexpr std::string_view kEndExchange = "END";  // the exchange of the last trade of a run
inline constexpr std::int64_t kSnapshotRows = 2 * kPositions;

struct Options {
    std::string transport = "ws";
    std::uint64_t n = 2'000'000;
    std::string cpus = "1,2,all";
    std::size_t workers = 1;
    bool cycle_only = false;
    double rate = 0;
    bool tls = false;    // ws transport: wss:// with a test CA
    bool busy = false;   // spin on every CPU neither the sender nor this run's receiver uses
    std::string binary;  // the real program, run in a terminal at a paced rate (ws transport)
};

// Spinning processes pinned one to each of `cpus` for as long as this lives: the machine's other
// cores busy, as a trader's machine runs the trading platform beside the viewer.
class BusyCores {
public:
    explicit BusyCores(const std::vector<int>& cpus);
    ~BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::vector<int> pids_;
};

// CLOCK_MONOTONIC in µs: trade sizes carry it, and the display lag is read from it across processes.
std::int64_t mono_us();

// The message mix, by sequence number from 1: 88% depth, 10% trades, 2% volume, a snapshot first and
// then every 10 s, and the last message a trade from kEndExchange.
enum class Kind { Snapshot, Depth, Trade, Volume, End };
class Mix {
public:
    explicit Mix(std::uint64_t n) : n_(n) {}
    Kind next(std::uint64_t seq);

private:
    std::uint64_t n_;
    std::chrono::steady_clock::time_point last_snapshot_{};
};

// What the sender says after each connection, for the runs where the receiver cannot know it.
struct SentReport {
    std::uint64_t messages = 0;
    std::uint64_t depth_rows = 0;  // depth messages plus the rows of every snapshot
    std::uint64_t snapshots = 0;
};

struct Figures {
    std::uint64_t messages = 0;  // received
    double seconds = 0;
    double cpu_us = 0;
    long vcsw = 0;
    long ivcsw = 0;
    std::vector<double> lag_ms;      // one per frame
    std::uint64_t rows_applied = 0;  // the book's updates at the end
    std::uint64_t sent = 0;          // 0: as many as received, not printed
    bool estimated = false;          // messages estimated from the depth rows applied
    bool idle_end = false;           // ended without the END trade
};

// Runs body(figures) and adds the wall time, CPU time and context switches it took.
Figures measure(const std::function<void(Figures&)>& body);

// Received against sent from the depth rows (the only messages the cycle's cells count): snapshots are
// taken as all received.
void estimate_received(Figures& f, const SentReport& sent);

void print(const char* label, std::size_t cpus, const Figures& f, double floor_rate);

// The cycle's UI loop: a frame every 100 ms on a terminal that writes nothing, the display lag at each
// frame, quitting at the END trade or after `idle` without a new depth row or trade once data came.
app::RunTui bench_tui(Figures& f, std::chrono::milliseconds idle = std::chrono::seconds(3));

// The feed start of one relay transport, on the given executor.
using StartRelayFeed = std::function<relay::FeedReceivers(runtime::Executor ex, std::string url, std::string symbol,
                                                          std::optional<std::string> api_key, bool luld,
                                                          runtime::ShutdownReceiver shutdown)>;

// The real relay cycle (the feed `start` gives, the six forwarders, bench_tui as its UI loop) on a
// runtime of `workers` threads (1: one thread; 0: the default count), measured.
Figures run_relay_bench_cycle(feed::Transport transport, const std::string& url, std::size_t workers,
                              const StartRelayFeed& start);

// A sender process pinned to the last CPU this process may use; this process then pins itself to the
// first 1, 2, ... of the others in turn (every thread it starts inherits that).
class SenderProcess {
public:
    // serve(cpu, fd) runs in the child: it writes its port (uint16) to fd, then a SentReport per
    // connection if it has any, and never returns.
    explicit SenderProcess(const std::function<void(int cpu, int fd)>& serve);
    ~SenderProcess();
    SenderProcess(const SenderProcess&) = delete;
    SenderProcess& operator=(const SenderProcess&) = delete;

    bool ok() const { return port_ != 0; }
    unsigned short port() const { return port_; }
    int sender_cpu() const { return sender_cpu_; }
    const std::vector<int>& receiver_cpus() const { return receiver_cpus_; }
    // The first k receiver CPUs, and the receiver CPUs after them.
    std::vector<int> cpus_for(std::size_t k) const;
    std::vector<int> other_cpus(std::size_t k) const;
    SentReport next_report();  // blocks until the sender has written one

    // The run's first line: `who` (e.g. "fake TWS") on its CPU, the receiver CPUs, messages, pace.
    void print_header(const std::string& who, const Options& o) const;

    // For each entry of the list ("1,2,all"): pins this process to that many receiver CPUs, runs(k).
    void for_each_cpu_count(const std::string& list, const std::function<void(std::size_t k)>& runs) const;

private:
    int pid_ = -1;
    int fd_ = -1;
    unsigned short port_ = 0;
    int sender_cpu_ = -1;
    std::vector<int> receiver_cpus_;
};

void pin_to(int cpu);
long peak_rss_kib();

}  // namespace kestrune::bench
