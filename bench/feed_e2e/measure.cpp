/*
 * Measures a receiver run and prints its figures. Wall time, CPU time and context switches come
 * from getrusage around a body, and the body fills in the counts it sees. SenderProcess forks the
 * sender pinned to the last allowed CPU, reads its port and per-run reports through a pipe, and
 * pins the receiver to a growing prefix of the other CPUs. bench_tui stands in for the UI: it
 * draws real frames into a backend that discards them, reads the display lag, and watches for the
 * END trade or a stall.
 */
#include "measure.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/relay_cycle.hpp"
#include "tui/ui/ui_loop.hpp"

namespace kestrune::bench {

// Microseconds of CLOCK_MONOTONIC, the clock the sender writes into trade sizes, so readings from
// the two processes on one machine are comparable.
std::int64_t mono_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// Seq n_ is the last message and is always END. Seq 1, and the first seq once 10 s have passed
// since the last snapshot, are snapshots. Otherwise seq % 50 gives 44 depth, 5 trade and 1 volume
// slots; seq 47, for example, is a trade.
Kind Mix::next(std::uint64_t seq) {
    if (seq == n_) return Kind::End;
    const auto now = std::chrono::steady_clock::now();
    if (seq == 1 || now - last_snapshot_ >= std::chrono::seconds(10)) {
        last_snapshot_ = now;
        return Kind::Snapshot;
    }
    const auto k = seq % 50;
    if (k < 44) return Kind::Depth;
    return k < 49 ? Kind::Trade : Kind::Volume;
}

namespace {

struct Usage {
    double cpu_us = 0;
    long nvcsw = 0;
    long nivcsw = 0;
    static Usage now() {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        Usage u;
        u.cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
        u.nvcsw = ru.ru_nvcsw;
        u.nivcsw = ru.ru_nivcsw;
        return u;
    }
};

// Works on a copy; for an even count it returns the upper of the two middle values.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reports a fixed 200 by 60 screen, drops all output and never has a key, so draw_frame does its
// full work without a terminal.
class NullBackend final : public tui::Backend {
public:
    Result<void> enable_raw_mode() override { return {}; }
    Result<void> disable_raw_mode() override { return {}; }
    Result<tui::Size> size() override { return tui::Size{200, 60}; }
    Result<void> write(std::string_view) override { return {}; }
    Result<void> flush() override { return {}; }
    Result<std::optional<tui::KeyEvent>> poll_event(std::chrono::milliseconds) override {
        return std::optional<tui::KeyEvent>();
    }
};

void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    // Pid 0 pins the calling thread, and threads it starts later inherit the set, so pinning must
    // come before each run starts its threads. A failure is only printed.
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

}  // namespace

long peak_rss_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void pin_to(int cpu) { pin({cpu}); }

Figures measure(const std::function<void(Figures&)>& body) {
    // The CPU readings are taken outside the wall-clock readings on both ends, so the CPU span
    // covers the whole timed span.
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

void estimate_received(Figures& f, const SentReport& sent) {
    f.sent = sent.messages;
    // Snapshot rows are counted among both the depth rows sent and those applied. Taking them out
    // of both lets only the depth updates set the received share.
    const auto snapshot_rows = sent.snapshots * static_cast<std::uint64_t>(kSnapshotRows);
    const auto depth_sent = sent.depth_rows - snapshot_rows;
    const auto depth_got = f.rows_applied > snapshot_rows ? f.rows_applied - snapshot_rows : 0;
    const double share =
        depth_sent > 0 ? std::min(1.0, static_cast<double>(depth_got) / static_cast<double>(depth_sent)) : 1.0;
    // For example, 836 depth rows applied of 880 sent gives a share of 0.95, so 1000 messages sent
    // are reported as 950 received and marked estimated.
    f.messages = static_cast<std::uint64_t>(static_cast<double>(sent.messages) * share + 0.5);
    f.estimated = share < 1.0;
}

void SenderProcess::print_header(const std::string& who, const Options& o) const {
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("%s on cpu %d; receiver on the first k of %zu other cpus; %" PRIu64
                " messages per run%s; cycle on %s%s; load average %.2f\n",
                who.c_str(), sender_cpu_, receiver_cpus_.size(), o.n,
                o.rate > 0 ? (", paced at " + std::to_string(static_cast<long>(o.rate)) + " msg/s").c_str() : "",
                o.workers == 1   ? "one thread"
                : o.workers == 0 ? "the default pool"
                                 : "a pool",
                o.busy ? "; the other receiver cpus spinning" : "", load[0]);
}

void print(const char* label, std::size_t cpus, const Figures& f, double floor_rate) {
    // "cpus used" is CPU seconds over wall seconds, so 1.5 s of CPU in 1 s reads 1.50. The
    // per-message figures divide by at least 1.
    const double rate = static_cast<double>(f.messages) / f.seconds;
    const double n = static_cast<double>(std::max<std::uint64_t>(f.messages, 1));
    std::printf(
        "%-7s cpus=%zu  %9.0f msg/s  ratio %.2f  cpu %.3f us/msg  vcsw %.4f/msg  ivcsw %.4f/msg  cpus used %.2f", label,
        cpus, rate, floor_rate > 0 ? rate / floor_rate : 0.0, f.cpu_us / n, static_cast<double>(f.vcsw) / n,
        static_cast<double>(f.ivcsw) / n, f.cpu_us / 1e6 / f.seconds);
    if (!f.lag_ms.empty()) {
        auto lags = f.lag_ms;
        std::sort(lags.begin(), lags.end());
        std::printf("  lag median %.1f ms max %.1f ms (%zu frames)", median(lags), lags.back(), lags.size());
    }
    if (f.sent > 0)
        std::printf("  recv %s%" PRIu64 "/%" PRIu64 " (loss %.2f%%)%s", f.estimated ? "~" : "", f.messages, f.sent,
                    100.0 * (1.0 - static_cast<double>(f.messages) / static_cast<double>(f.sent)),
                    f.idle_end ? " idle end" : "");
    std::printf("\n");
    std::fflush(stdout);
}

app::RunTui bench_tui(Figures& f, std::chrono::milliseconds idle) {
    // The lambda holds f by reference, so f must outlive the returned RunTui. finish records how
    // many book rows the feed applied.
    return [&f, idle](state::AppContext ctx) -> Result<state::UiAction> {
        NullBackend backend;
        auto terminal = tui::Terminal::create(backend);
        if (!terminal) std::abort();
        ui::FrameCache cache;
        const ui::UiMode mode = ui::NormalMode{};
        auto next_frame = std::chrono::steady_clock::now();
        std::int64_t last_newest = 0;
        std::uint64_t last_rows = 0;
        auto last_progress = next_frame;
        auto finish = [&] {
            f.rows_applied = ctx.cells.book->lock()->updates();
            return state::UiAction::quit();
        };
        // The real loop draws a frame, then waits up to kPollTimeout for a key. Nobody types here, so
        // that wait is a sleep, cut into 10 ms steps only to see the end of a run soon.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            bool ended = false;
            std::int64_t newest = 0;
            {
                auto list = ctx.cells.trades->lock();
                if (!list->empty()) {
                    ended = list->back().exchange == kEndExchange;
                    newest = list->back().size;
                }
            }
            if (ended) return finish();
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_frame) {
                // Adds the period to the schedule rather than to now, so a late frame is followed
                // by catch-up frames and the cadence does not drift.
                next_frame += ui::kPollTimeout;
                (void)ui::draw_frame(*terminal, ctx, cache, mode);
                // The newest trade's size is its send time in µs, so this is the delay from
                // sending it to this frame.
                if (newest > 0) f.lag_ms.push_back(static_cast<double>(mono_us() - newest) / 1000.0);
                const std::uint64_t rows = ctx.cells.book->lock()->updates();
                // Progress means any change in applied rows or in the newest trade. This check
                // runs only on frame ticks. Once data has arrived, a run that stops changing for
                // `idle` ends with idle_end set instead of waiting forever for the END trade.
                if (rows != last_rows || newest != last_newest) {
                    last_rows = rows;
                    last_newest = newest;
                    last_progress = now;
                } else if (rows > 0 && now - last_progress >= idle) {
                    f.idle_end = true;
                    return finish();
                }
            }
        }
    };
}

SenderProcess::SenderProcess(const std::function<void(int cpu, int fd)>& serve) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    if (cpus.size() < 2) {
        std::fprintf(stderr, "needs at least two CPUs (one for the sender)\n");
        return;
    }
    sender_cpu_ = cpus.back();
    receiver_cpus_.assign(cpus.begin(), cpus.end() - 1);
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Flushes before fork so that buffered output is not copied into the child.
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        pin_to(sender_cpu_);
        serve(sender_cpu_, fds[1]);
        // _Exit skips the destructors and atexit handlers of the state the child inherited from
        // the parent.
        std::_Exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    // A failed fork or a short read of the port leaves port_ at 0.
    if (pid_ < 0 || ::read(fd_, &port_, sizeof port_) != sizeof port_) port_ = 0;
}

SenderProcess::~SenderProcess() {
    if (fd_ >= 0) ::close(fd_);
    // SIGTERM is followed by waitpid, so the child is reaped before this object is gone.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::vector<int> SenderProcess::cpus_for(std::size_t k) const {
    k = std::min(k, receiver_cpus_.size());
    return std::vector<int>(receiver_cpus_.begin(), receiver_cpus_.begin() + static_cast<std::ptrdiff_t>(k));
}

std::vector<int> SenderProcess::other_cpus(std::size_t k) const {
    k = std::min(k, receiver_cpus_.size());
    return std::vector<int>(receiver_cpus_.begin() + static_cast<std::ptrdiff_t>(k), receiver_cpus_.end());
}

BusyCores::BusyCores(const std::vector<int>& cpus) {
    std::fflush(stdout);
    for (int cpu : cpus) {
        const int pid = ::fork();
        if (pid == 0) {
            pin_to(cpu);
            // volatile keeps the increment from being removed. The child spins until it is killed
            // and never returns into the parent's code.
            volatile std::uint64_t x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) pids_.push_back(pid);
    }
}

BusyCores::~BusyCores() {
    for (int pid : pids_) ::kill(pid, SIGKILL);
    for (int pid : pids_) ::waitpid(pid, nullptr, 0);
}

SentReport SenderProcess::next_report() {
    SentReport r;
    // Blocks until the sender writes its report for the run; a short read leaves r default-built.
    if (::read(fd_, &r, sizeof r) != sizeof r) std::fprintf(stderr, "no report from the sender\n");
    return r;
}

void SenderProcess::for_each_cpu_count(const std::string& list, const std::function<void(std::size_t)>& runs) const {
    std::size_t start = 0;
    // Items are parsed one per comma, and the loop stops once start passes the end. "all" and any
    // larger count clamp to the receiver CPUs, so "1,2,all" with 7 receiver CPUs runs k = 1, 2 and
    // 7.
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        const std::size_t k =
            item == "all" ? receiver_cpus_.size() : std::min<std::size_t>(std::stoul(item), receiver_cpus_.size());
        pin(std::vector<int>(receiver_cpus_.begin(), receiver_cpus_.begin() + static_cast<std::ptrdiff_t>(k)));
        runs(k);
    }
}

Figures run_relay_bench_cycle(feed::Transport transport, const std::string& url, std::size_t workers,
                              const StartRelayFeed& start) {
    auto rt = runtime::Runtime::create(workers);
    if (!rt) std::abort();
    auto& exec = *rt.value();
    return measure([&](Figures& f) {
        app::RelayCycleDeps deps;
        deps.executor = exec.executor();
        // The adapter drops the transport argument and binds the runtime's executor into the
        // caller's start function.
        deps.start_feed = [&start, ex = exec.executor()](feed::Transport, std::string url, std::string symbol,
                                                         std::optional<std::string> key, bool luld,
                                                         runtime::ShutdownReceiver shutdown) {
            return start(ex, std::move(url), std::move(symbol), std::move(key), luld, std::move(shutdown));
        };
        deps.run_tui = bench_tui(f);
        config::Args args;
        args.depth = 15;
        args.luld_enabled = false;
        args.chart = true;
        if (transport == feed::Transport::Quic) args.protocol = "quic";
        if (!app::run_relay_cycle(transport, url, "ABAT", args, deps)) std::abort();
    });
}

}  // namespace kestrune::bench
