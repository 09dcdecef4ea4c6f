/*
 * Starts a program inside a private tmux server, pinned with taskset to given CPUs, and measures
 * what it costs per second over a window. CPU time and voluntary switches come from the /proc task
 * files, sampled before and after the window. Calls to epoll_wait and the read family come from a
 * `perf stat` child attached for the window. run_binary_in_terminal runs these steps in order:
 * start tmux, find the pane's pid, warm up, take the first sample, let a SyscallCount live for the
 * window, take the second sample, then SIGTERM and kill-server. print_rates writes one line per
 * run.
 */
#include "process_run.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrune::bench {

namespace {

// Runs argv and waits; its exit status.
int run(const std::vector<std::string>& argv) {
    // In the child, a failed exec leaves through _Exit(127), so the child never runs the parent's
    // atexit handlers or flushes its stdio buffers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // tmux's complaints (a server that has gone already) are not the bench's output.
        if (std::FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), 2);
        std::vector<char*> a;
        // execvp takes char* const*, hence the const_cast; the array needs the trailing nullptr
        // added below.
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        std::_Exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all give -1; a failed exec shows
    // as 127.
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects the command's whole stdout; if popen fails the result is empty.
std::string output_of(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// Wraps s in single quotes for sh, turning each embedded quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// mkstemp only reserves a unique name for perf's -o file; the fd is closed because perf opens the
// file by name. If mkstemp or fork fails, perf_ stays non-positive and stop reports -1 for both
// counts.
SyscallCount::SyscallCount(pid_t pid) {
    char tmpl[] = "/tmp/kestrune-bench-perf-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    out_ = tmpl;
    perf_ = ::fork();
    if (perf_ == 0) {
        const std::string p = std::to_string(pid);
        ::execlp("perf", "perf", "stat", "-x", ",", "-o", out_.c_str(), "-e",
                 "syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvmsg,syscalls:sys_enter_recvfrom,"
                 "syscalls:sys_enter_read",
                 "-p", p.c_str(), nullptr);
        std::_Exit(127);
    }
    // perf needs a moment to attach; counting starts then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Stopping here kills perf and deletes the file even when the owner never called stop; a second
// stop returns at once because perf_ is -1 by then.
SyscallCount::~SyscallCount() {
    double a = 0, b = 0;
    stop(a, b);
}

// Both outputs start at -1, so a missing perf, a failed exec (empty file) or an event absent from
// the file reads as "not counted". SIGINT makes perf stat write its totals and exit; the waitpid
// ensures the file is complete before it is read.
void SyscallCount::stop(double& epoll_waits, double& reads) {
    epoll_waits = reads = -1;
    if (perf_ <= 0) return;
    ::kill(perf_, SIGINT);
    ::waitpid(perf_, nullptr, 0);
    perf_ = -1;
    std::ifstream in(out_);
    std::string line;
    // With -x, each line is count,unit,event; a line whose first field does not parse as a number
    // is skipped.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string count, unit, event;
        std::getline(fields, count, ',');
        std::getline(fields, unit, ',');
        std::getline(fields, event, ',');
        double n = -1;
        try {
            n = std::stod(count);
        } catch (...) {
            continue;
        }
        if (event.find("epoll_wait") != std::string::npos) epoll_waits = n;
        // Reads: recvmsg for several buffers, recvfrom (recv) for one, read for a terminal or a file.
        if (event.find("recvmsg") != std::string::npos || event.find("recvfrom") != std::string::npos ||
            event.find("sys_enter_read") != std::string::npos)
            reads = (reads < 0 ? 0 : reads) + n;
    }
    std::remove(out_.c_str());
}

// Sums over every thread directory under /proc/pid/task: the first field of schedstat (time on CPU
// in ns) and the voluntary_ctxt_switches count from status. Returns false when the task directory
// cannot be opened, for example once the process has gone.
bool sample_process(pid_t pid, double& cpu_ns, double& vcsw) {
    cpu_ns = vcsw = 0;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return false;
    while (dirent* e = ::readdir(d)) {
        // Skips the . and .. entries.
        if (e->d_name[0] == '.') continue;
        std::ifstream sched(base + "/" + e->d_name + "/schedstat");
        double run_ns = 0;
        if (sched >> run_ns) cpu_ns += run_ns;
        std::ifstream status(base + "/" + e->d_name + "/status");
        std::string line;
        // substr(24) skips exactly the 24 characters of "voluntary_ctxt_switches:".
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) vcsw += std::stod(line.substr(24));
    }
    ::closedir(d);
    return true;
}

RateFigures run_binary_in_terminal(const std::string& binary, const std::vector<std::string>& args,
                                   const std::vector<int>& cpus, const std::vector<std::string>& env, double warmup_s,
                                   double window_s) {
    RateFigures r;
    // HOME points at a fresh temporary directory so the program reads no user configuration and
    // its log lands where it is removed at the end.
    char tmpl[] = "/tmp/kestrune-bench-home-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return r;
    const std::string home = tmpl;
    // The socket name carries this process's pid, so concurrent benches each get their own tmux
    // server.
    const std::string sock = "kestrune-bench-" + std::to_string(::getpid());
    std::string cpu_list;
    // CPUs {3,5} give the list "3,5".
    for (int c : cpus) cpu_list += (cpu_list.empty() ? "" : ",") + std::to_string(c);
    // Each of exec, env and taskset replaces the process before it, so the pane's pid ends up
    // being the binary's own pid, which is what gets sampled.
    std::string cmd = "exec env HOME=" + quoted(home) + " TERM=xterm-256color";
    for (const auto& e : env) cmd += " " + quoted(e);
    cmd += " taskset -c " + cpu_list + " " + quoted(binary);
    for (const auto& a : args) cmd += " " + quoted(a);
    cmd += " --log-file " + quoted(home + "/kestrune-tui.log");
    // -f /dev/null loads no tmux configuration; -d starts the session detached.
    if (run({"tmux", "-L", sock, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "60", cmd}) != 0) {
        std::fprintf(stderr, "tmux did not start the program\n");
        return r;
    }
    // Empty output makes atol return 0, which skips the measurement but still reaches kill-server.
    const pid_t pid =
        static_cast<pid_t>(std::atol(output_of("tmux -L " + sock + " list-panes -F '#{pane_pid}'").c_str()));
    if (pid > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup_s));
        double cpu0 = 0, v0 = 0, cpu1 = 0, v1 = 0;
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = sample_process(pid, cpu0, v0);
        {
            SyscallCount count(pid);
            std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
            count.stop(r.epoll_waits, r.reads);
        }
        ok = ok && sample_process(pid, cpu1, v1);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (ok) {
            r.seconds = secs;
            // CPU ns over the span: 0.5e9 ns over 10 s gives 0.05 CPU seconds per second.
            r.cpu = (cpu1 - cpu0) / 1e9 / secs;
            r.vcsw = (v1 - v0) / secs;
            // perf counted for most of the window only: its own span.
            const double counted = secs - 0.3;
            // A 10.4 s span gives 10.1 s counted.
            if (r.epoll_waits >= 0) r.epoll_waits /= counted;
            if (r.reads >= 0) r.reads /= counted;
        }
        ::kill(pid, SIGTERM);
        // Waits up to 100 × 50 ms = 5 s for exit; kill with signal 0 only tests that the pid still
        // exists.
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Runs on every path after tmux started, so the server never outlives the run; remove_all with
    // an error_code does not throw.
    run({"tmux", "-L", sock, "kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return r;
}

// The ratio to bare is printed only for a positive bare_cpu, the perf columns only when counted,
// and vcsw per read only for a positive read count, so no division by zero is printed.
void print_rates(const char* label, std::size_t cpus, const RateFigures& r, double bare_cpu) {
    std::printf("%-7s cpus=%zu  cpu/s %.4f", label, cpus, r.cpu);
    if (bare_cpu > 0) std::printf(" (%.2fx bare)", r.cpu / bare_cpu);
    std::printf("  vcsw/s %.0f", r.vcsw);
    if (r.epoll_waits >= 0) std::printf("  epoll_wait/s %.0f", r.epoll_waits);
    if (r.reads >= 0) std::printf("  reads/s %.0f", r.reads);
    if (r.reads > 0) std::printf("  vcsw/read %.2f", r.vcsw / r.reads);
    std::printf("  over %.1f s\n", r.seconds);
    std::fflush(stdout);
}

}  // namespace kestrune::bench
